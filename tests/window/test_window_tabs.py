"""The admin shell's tabs in the real window: each tab opens at its top,
whatever the tab before it was scrolled to. Run by ctest under xvfb-run
(tests/window/run)."""

import unittest

import harness
from harness import App, Home, printer_profile, wait_for
from test_window_load import signed_in

# The page's scroll offset, and where the top of the view's first heading
# shows beneath the tab strip (0: right under it; negative: under the bars).
PLACE = """
const nav = document.querySelector('nav').getBoundingClientRect();
const heading = document.querySelector('main h2');
return [document.scrollingElement.scrollTop,
        heading ? heading.getBoundingClientRect().top - nav.bottom : null];
"""


class Tabs(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)
        signed_in(self.home)
        # Printers on a closed port: the machines tab, a card each, is many screens long.
        port = harness.closed_port()
        self.home.store_printers(*(printer_profile(f"Printer {n}", f"ipp://127.0.0.1:{port}/ipp/print{n}")
                                   for n in range(1, 4)))
        self.app = App(self.home)
        self.addCleanup(self.app.stop)
        self.app.resize(800, 600)
        self.app.wait_text("AGENT ONLINE")

    def scroll_machines_down(self):
        self.app.open_tab("MACHINES")
        self.app.wait_text("Printer 3")
        self.app.driver.execute_script("document.scrollingElement.scrollTop = 1e6")
        self.assertGreater(self.app.driver.execute_script("return document.scrollingElement.scrollTop"), 600)

    def test_each_tab_opens_at_its_top(self):
        for tab, title in (("JOBS QUEUE", "Jobs Queue"), ("DASHBOARD", "Dashboard"),
                           ("REVENUE & TXN", "Revenue & Transactions"), ("SYSTEM LOGS", "System Logs"),
                           ("SETTINGS", "Relay URL")):
            with self.subTest(tab=tab):
                self.scroll_machines_down()
                self.app.open_tab(tab)
                self.app.wait_text(title)
                top, heading = self.app.driver.execute_script(PLACE)
                self.assertEqual(top, 0)
                if tab != "SETTINGS":
                    self.assertGreaterEqual(heading, 0)

        # And the machines tab itself, after a long one scrolled down.
        self.app.open_tab("JOBS QUEUE")
        self.app.wait_text("Jobs Queue")
        self.app.driver.execute_script("document.scrollingElement.scrollTop = 1e6")
        self.assertGreater(self.app.driver.execute_script(PLACE)[0], 0)
        self.app.open_tab("MACHINES")
        self.app.wait_text("Printer 3")
        self.assertEqual(wait_for(lambda: self.app.driver.execute_script(PLACE))[0], 0)


if __name__ == "__main__":
    unittest.main()
