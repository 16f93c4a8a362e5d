"""The copies field of the test print in the real window, typed into as an
operator does: what is typed after the field was cleared replaces the 1 it
then shows, and the print_file call carries the copies the field shows. Run
by ctest under xvfb-run (tests/window/run)."""

import os
import unittest

import harness
from harness import App, Home, printer_profile, wait_for
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select
from test_window_load import signed_in

# Keeps the arguments of every print_file call the page hands to the program.
RECORD_PRINTS = """
window.__testPrints = [];
document.addEventListener('tolvaske-call', (event) => {
  const message = JSON.parse(event.detail.message);
  if (message.cmd === 'print_file') window.__testPrints.push(message.args);
});
"""

# Each a key or a chord, as one send_keys each (a modifier is held to the end of its send_keys).
SELECT_ALL = ((Keys.CONTROL, "a"),)
CLEAR = (*SELECT_ALL, (Keys.BACKSPACE,))


class Copies(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)
        signed_in(self.home)
        # A printer on a closed port: the print fails there, after the page has sent its call.
        self.home.store_printers(printer_profile("Desk", f"ipp://127.0.0.1:{harness.closed_port()}/ipp/print"))
        document = os.path.join(self.home.root, "page.pdf")
        with open(document, "w") as f:
            f.write("%PDF-1.4\n")
        self.app = App(self.home, TOLVASKE_TEST_OPEN_FILE=document)
        self.addCleanup(self.app.stop)
        self.app.resize(1280, 900)
        self.app.wait_text("AGENT ONLINE")
        self.app.open_tab("MACHINES")
        self.panel = self.app.driver.find_element(By.CSS_SELECTOR, 'section[aria-label="Test Print"]')
        Select(self.panel.find_element(By.CSS_SELECTOR, 'select[aria-label="Printer"]')).select_by_visible_text("Desk")
        self.press(self.app.wait_text("Browse", within=self.panel))
        chosen = self.panel.find_element(By.CSS_SELECTOR, 'input[aria-label="File"]')
        wait_for(lambda: chosen.get_attribute("value") == document)
        self.app.driver.execute_script(RECORD_PRINTS)

    def press(self, element):
        self.app.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
        element.click()

    def printed_copies(self):
        """Prints; the copies of the print_file call the page made."""
        before = self.app.driver.execute_script("return window.__testPrints.length")
        self.press(self.panel.find_element(By.CSS_SELECTOR, 'button[aria-label="Print"]'))
        prints = wait_for(lambda: self.app.driver.execute_script(
            "return window.__testPrints.length > arguments[0] && window.__testPrints", before))
        # The next print waits until this one has failed at the closed port.
        button = self.panel.find_element(By.CSS_SELECTOR, 'button[aria-label="Print"]')
        wait_for(lambda: button.is_enabled())
        return prints[-1]["copies"]

    def test_typing_after_the_field_was_cleared_replaces_its_1(self):
        field = self.panel.find_element(By.CSS_SELECTOR, 'input[aria-label="Copies"]')
        self.press(field)
        for name, keys, shown, copies in (
            ("cleared", CLEAR, "1", 1),
            ("cleared, then 3", (*CLEAR, "3"), "3", 3),
            ("cleared, then 12", (*CLEAR, "12"), "12", 12),
            ("3, then 5 after it", (*SELECT_ALL, "3", "5"), "35", 35),
            ("cleared, then 0", (*CLEAR, "0"), "1", 1),
            ("cleared, then 0 and 4", (*CLEAR, "0", "4"), "4", 4),
            ("a minus sign, kept as typed", (*SELECT_ALL, "-"), "", 1),
            ("a negative number", (*SELECT_ALL, "-2"), "1", 1),
            ("a negative number, then 7", (*SELECT_ALL, "-2", "7"), "7", 7),
        ):
            with self.subTest(name):
                for chord in keys:
                    field.send_keys(*chord)
                self.assertEqual(field.get_attribute("value"), shown)
                self.assertEqual(self.printed_copies(), copies)


if __name__ == "__main__":
    unittest.main()
