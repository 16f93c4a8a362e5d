"""How the page looks in the real window where only the engine can tell: the
window's colour at start, the admin shell's bars over content scrolled beneath
them, a long log line in the banner, the dashboard's stat cards. Run by ctest
under xvfb-run (tests/window/run)."""

import json
import os
import unittest

import harness
from harness import SIGNED_IN, App, FakeServices, Home, Png, WindowColours, wait_for

NAVY = (2, 6, 23)  # the window's own colour, and the login card's page


def near(colour, wanted, within=3):
    return all(abs(a - b) <= within for a, b in zip(colour, wanted))


def grey(colour):
    """A dark neutral grey such as the signed-in page's background (#1b1b1b)."""
    return 16 <= min(colour) and max(colour) <= 64 and max(colour) - min(colour) <= 4


def store_settings(home, relay, central):
    with open(os.path.join(home.app_data, "server_settings.json"), "w") as f:
        json.dump({"configured": True, "relay_url": relay, "central_url": central, "central_secret": "",
                   "machine_key": ""}, f)


class StartUp(unittest.TestCase):
    def test_the_window_stays_navy_until_the_login_card_paints(self):
        home = Home()
        self.addCleanup(home.remove)
        wait_for(lambda: not harness.x_windows("tolvaske_admin"), what="the windows of earlier tests to go")
        # Page background on every screen up to the login card (the top-left
        # corner may be under the small window of harness.other_window).
        colours = WindowColours("tolvaske_admin", [(3, 300), (796, 596)])
        colours.start()
        app = App(home)
        self.addCleanup(app.stop)
        app.wait_text("System Login")
        app.settle()
        changes = colours.stop()
        self.assertTrue(changes and all(near(c, NAVY) for c in changes[-1][1]), changes)
        self.assertFalse([change for change in changes if any(grey(c) for c in change[1])], changes)


class ShellTest(unittest.TestCase):
    """The admin shell of a stored session, with the server settings saved."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)
        self.home.store_session(SIGNED_IN)

    def start(self, width, height):
        self.app = App(self.home)
        self.addCleanup(self.app.stop)
        self.app.resize(width, height)
        self.app.wait_text("VERIFIED JOBS")  # the dashboard
        return self.app


class SignedIn(ShellTest):
    """The relay and central services on a closed port."""

    def setUp(self):
        super().setUp()
        closed = f"http://127.0.0.1:{harness.closed_port()}"
        store_settings(self.home, closed, closed)

    def bars(self):
        """The app bar and the tab strip, less the pulsing status dot and the
        overlay scroll bar that shows at the right edge while scrolling."""
        app = self.app
        header = app.viewport_rect(app.driver.find_element(harness.By.TAG_NAME, "header"))
        strip = app.viewport_rect(app.driver.find_element(harness.By.TAG_NAME, "nav"))
        dot = app.viewport_rect(app.driver.find_element(harness.By.CSS_SELECTOR, "[data-testid=status-dot]"))
        right_of_dot = dot["x"] + dot["width"] + 14  # its glow
        return [dict(header, x=right_of_dot, width=header["width"] - right_of_dot - 16),
                dict(strip, width=strip["width"] - 16)]

    def test_the_bars_stay_opaque_over_content_scrolled_beneath_them(self):
        app = self.start(800, 600)
        for tab, scroll in (("DASHBOARD", 180), ("MACHINES", 200)):
            app.open_tab(tab)
            app.settle()
            rects = self.bars()
            still = Png(app.screenshot(f"bars-{tab.lower()}"))
            app.driver.execute_script("window.scrollTo(0, arguments[0])", scroll)
            wait_for(lambda: app.driver.execute_script("return scrollY") == scroll, what=f"{tab} scrolled")
            scrolled = Png(app.screenshot(f"bars-{tab.lower()}-scrolled"))
            for rect in rects:
                changed = [(a, b) for a, b in zip(still.pixels(rect), scrolled.pixels(rect))
                           if sum(abs(x - y) for x, y in zip(a, b)) > 12]
                self.assertEqual(len(changed), 0, f"{tab}: content shows through {rect}: {changed[:5]}")
            app.driver.execute_script("window.scrollTo(0, 0)")

    def test_the_stat_cards_end_level(self):
        app = self.start(1440, 900)
        cards = ["AGENT", "PRINTERS", "ORDERS", "VERIFIED JOBS"]
        bottoms = lambda: app.driver.execute_script(
            "return arguments[0].map((n) => Math.round("
            "  document.querySelector(`section[aria-label='${n}']`).getBoundingClientRect().bottom))", cards)
        self.assertEqual(len(set(bottoms())), 1, bottoms())  # one row of four
        app.resize(800, 600)
        app.settle()
        two_rows = bottoms()
        self.assertEqual(two_rows[0], two_rows[1], two_rows)  # two by two
        self.assertEqual(two_rows[2], two_rows[3], two_rows)


class LongBanner(ShellTest):
    """A hundred and one orders waiting at the relay: every sync names them
    all in one "ok" line, which the banner shows."""

    ORDERS = [f"7f3a9c2e-{i:04}" for i in range(101)]

    def setUp(self):
        super().setUp()
        self.services = FakeServices()
        self.addCleanup(self.services.stop)
        pdf = os.path.join(self.home.root, "order.pdf")
        with open(pdf, "wb") as f:
            f.write(b"%PDF-1.4\n%%EOF\n")
        for order_id in self.ORDERS:
            self.services.add_order(order_id, pdf=pdf, createdAt="2025-03-04T05:06:07Z")
        store_settings(self.home, self.services.relay_url, self.services.central_url)

    def test_the_banner_shows_a_few_lines_of_a_long_line(self):
        line = f"[SYNC] 101 new/resumed order(s): {', '.join(self.ORDERS)}"
        app = self.start(800, 600)
        banner = app.wait_text(line, timeout=60)
        for width, height in ((800, 600), (1440, 900)):
            app.resize(width, height)
            app.settle()
            box = app.viewport_rect(app.driver.find_element(harness.By.CSS_SELECTOR, "[role=alert]"))
            # Three lines of 11 px text, the padding and the border.
            self.assertTrue(40 <= box["height"] <= 75, (width, box))
            self.assertGreater(app.ink_of(line), 0)
        self.assertEqual(banner.get_attribute("textContent"), line)
        app.open_tab("SYSTEM LOGS")
        app.wait_text(f"OK {line}", exact=False)


if __name__ == "__main__":
    unittest.main()
