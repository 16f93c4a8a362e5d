"""scripts/try as the README has a newcomer use it, inside the printer lab
(whose avahi-daemon stands in for a desktop's): the window it opens signs in
against the try's fake authentication service, saves the settings form as it
comes, finds the try's printer in a scan, takes it into service, and an order
put in with `scripts/try order` is printed there; closing the window stops
the try's peers. Run by tests/window/run-lab (ctest window_lab)."""

import os
import signal
import subprocess
import unittest

import harness
from harness import App, wait_for
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

PROJECT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TRY = os.path.join(PROJECT, "scripts", "try")
ORDER_DONE_WITHIN = 120  # a relay sync (~7 s), a worker round (~5 s), the job followed every 3 s


def setUpModule():
    harness.require_lab()


def try_printer_uri():
    """The try's printer as the lab's avahi-daemon resolves it, or None."""
    listing = subprocess.run(["avahi-browse", "-tpr", "_ipp._tcp"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        fields = line.split(";")
        if fields[0] == "=" and fields[3].startswith("Tolvaske\\032Try"):
            return f"http://{fields[7]}:{fields[8]}/ipp/print"
    return None


class TryIt(unittest.TestCase):
    def setUp(self):
        self.home = harness.Home()
        self.addCleanup(self.home.remove)
        self.build = os.path.dirname(os.path.abspath(harness.APP))
        self.try_dir = os.path.join(self.build, "try")
        self.app = App(self.home, TOLVASKE_APP=TRY, BUILD_DIR=self.build)
        self.addCleanup(self.app.stop)
        self.addCleanup(self.end_try)
        self.app.resize(1280, 900)

    def end_try(self):
        """Ends the program as a closed window would, if it still runs."""
        for pid in harness.process_tree(self.app.pid() or 0)[1:]:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "tolvaske_admin":
                        os.kill(pid, signal.SIGTERM)
            except OSError:
                pass

    def card(self, name):
        return self.app.driver.find_element(By.CSS_SELECTOR, f'article[aria-label="{name}"]')

    def press(self, element):
        self.app.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
        element.click()
        return element

    def notice(self):
        return self.app.driver.execute_script(
            "const t = document.querySelector('[role=status][aria-label=notice]'); return t && t.textContent")

    def test_the_road_of_the_readme(self):
        app = self.app

        # 1. Signed in as the README says, against the try's own authentication service.
        app.sign_in("operator", "correct horse")

        # 2. The settings form comes filled in with the try's relay and central services.
        app.wait_text("Server Configuration")
        self.assertEqual(app.field("Relay URL").get_attribute("value"), "http://localhost:8003")
        self.assertEqual(app.field("Central URL").get_attribute("value"), "http://localhost:8000")
        app.click_text("SAVE & CONNECT")
        app.wait_text("AGENT ONLINE")

        # 3. The scan finds the try's printer once; enabled, with pages, it takes orders.
        uri = wait_for(try_printer_uri, 20, 0.5, what="the try's printer announced")
        app.open_tab("MACHINES")
        self.press(app.wait_text("Scan Network"))
        wait_for(lambda: app.driver.find_elements(By.CSS_SELECTOR, f'article[aria-label="{uri}"]'), 60, 0.5,
                 what=f"a card of {uri}", detail=app.page_text)
        port = uri.split(":")[2].split("/")[0]
        self.assertEqual(app.driver.execute_script(
            "return [...document.querySelectorAll('article')].filter("
            "  (a) => a.getAttribute('aria-label').includes(arguments[0])).length", f":{port}/"), 1)
        card = self.card(uri)
        self.press(app.wait_text("ENABLED", within=card))
        self.press(app.wait_text("Save Configuration", within=card))
        wait_for(lambda: "Configuration applied" in (self.notice() or ""), 20, 0.2, detail=self.notice)
        pages = card.find_element(By.CSS_SELECTOR, 'input[placeholder="Enter new page count"]')
        self.press(pages)
        pages.send_keys("100")
        self.press(card.find_element(By.CSS_SELECTOR, 'button[aria-label="Update"]'))
        wait_for(lambda: "Page count set to 100" in (self.notice() or ""), 20, 0.2, detail=self.notice)
        app.screenshot("try-machines", whole_page=True)

        # 4. An order put in beside the window is printed, and the printer keeps it.
        order = subprocess.run([TRY, "order"], env=dict(os.environ, BUILD_DIR=self.build), capture_output=True,
                               text=True, timeout=ORDER_DONE_WITHIN)
        self.assertEqual(order.returncode, 0, order.stdout + order.stderr)
        self.assertIn("try: TRY-1 reported completed", order.stdout)
        kept = [line.strip() for line in order.stdout.splitlines() if line.strip().endswith(".pdf")]
        self.assertEqual(len(kept), 1, order.stdout)
        self.assertTrue(kept[0].startswith(os.path.join(self.try_dir, "printer") + "/"), kept[0])
        pages_printed = subprocess.run(["qpdf", "--show-npages", kept[0]], capture_output=True, text=True)
        self.assertEqual(pages_printed.stdout.strip(), "2")
        app.open_tab("JOBS QUEUE")
        app.wait_text("TRY-1", exact=False)
        app.screenshot("try-jobs", whole_page=True)

        # Closing the window ends the try and its peers.
        peers = [p for p in harness.process_tree(app.pid()) if p != app.pid()]
        self.assertEqual(app.close_window(), 0)
        wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in peers), 20, 0.2,
                 what="the try's peers to end")


if __name__ == "__main__":
    unittest.main()
