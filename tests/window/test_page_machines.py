"""The MACHINES and REVENUE & TXN tabs in the real window against real peers,
inside the printer lab: a network scan finds the lab's printers and their cards
show the states the printers report; "Refresh States" follows a printer into
and out of a held job; a test print of a file chosen through the open-file
dialog reaches a lab printer with the options chosen on the panel (the job as
the printer recorded it); a card's settings and page count reach the agent's
machines.json; the revenue figures and rows from the fake central service's
order search. Run by tests/window/run-lab (ctest window_lab)."""

import datetime
import json
import os
import re
import shutil
import time
import unittest

import harness
from harness import App, lab, printer_profile, wait_for
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

# The page's clock and calendar: a zone without summer time, so a day is
# always 24 hours and the test can reckon local midnight itself.
ZONE = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
ZONE_NAME = "Asia/Kolkata"
SCAN_WITHIN = 60  # the scan listens 6 s, then waits for the slowest status query


def setUpModule():
    harness.require_lab()


def job_record(printer, job_id, kind="env", timeout=20):
    """What the lab printer's print command recorded for a job: the IPP_*
    environment (kind "env", as a dict) or the document's size and magic
    (kind "doc", as lines)."""
    path = os.path.join(lab("JOBS"), printer, f"job-{job_id}.{kind}")
    wait_for(lambda: os.path.exists(path), timeout, 0.1, what=f"{path} to come")
    with open(path) as f:
        text = f.read()
    if kind == "doc":
        return text.splitlines()
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def iso_z(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def millis(moment):
    return int(moment.timestamp() * 1000)


class MachinesAndRevenue(unittest.TestCase):
    def setUp(self):
        harness.use_lab_peers(self)
        # Registered before the scan (the hold printer is not announced); never queried yet.
        self.home.store_printers(printer_profile("Lab Hold", lab("HOLD_URI"), enabled=False, pages=0))
        # The file the open-file dialog answers with.
        self.flyer = os.path.join(self.home.root, "flyer.pdf")
        shutil.copyfile(lab("PDF"), self.flyer)
        self.app = App(self.home, TOLVASKE_AUTH_URL=self.auth.url, TOLVASKE_TEST_OPEN_FILE=self.flyer,
                       TZ=ZONE_NAME, LANG="C.UTF-8")
        self.addCleanup(self.app.stop)
        self.app.resize(1280, 900)

    # ---- the page, scoped to one card or the test print panel ----

    def card(self, name):
        return self.app.driver.find_element(By.CSS_SELECTOR, f'article[aria-label="{name}"]')

    def card_names(self):
        return self.app.driver.execute_script(
            "return [...document.querySelectorAll('article')].map((a) => a.getAttribute('aria-label'))")

    def card_shows(self, name, *texts):
        card = self.card(name)
        missing = [t for t in texts if not self.app.find_text(t, within=card)]
        self.assertFalse(missing, f"card {name!r} lacks {missing}; it reads:\n{self.text_of(card)}")

    def text_of(self, element):
        return self.app.driver.execute_script("return arguments[0].innerText.trim()", element)

    def stored(self):
        with open(os.path.join(self.home.app_data, "agent", "machines.json")) as f:
            return json.load(f)

    def notice(self):
        """The text of the shell's toast, or None."""
        return self.app.driver.execute_script(
            "const t = document.querySelector('[role=status][aria-label=notice]'); return t && t.textContent")

    def dismiss_notice(self):
        """Clicks the toast away (it stays until clicked), so the next one is
        known to be new."""
        if self.notice() is not None:
            self.app.driver.find_element(By.CSS_SELECTOR, "[role=status][aria-label=notice]").click()
            wait_for(lambda: self.notice() is None, detail=self.notice)

    def toast(self, pattern, timeout=20):
        """Waits for a toast whose whole text matches `pattern`; its match."""
        return wait_for(lambda: re.fullmatch(pattern, self.notice() or ""), timeout, 0.1,
                        what=f"a toast {pattern!r}",
                        detail=lambda: f"the toast is {self.notice()!r}; the page reads:\n{self.app.page_text()}")

    def press(self, element):
        """Clicks an element once scrolled to the middle of the window, clear
        of the tab bar that stays at the top."""
        self.app.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
        element.click()
        return element

    def press_text(self, text, within=None):
        return self.press(self.app.wait_text(text, within=within))

    def assertSpinButtonsDark(self, field):
        """A number field's spin buttons, at the right end of the field, are
        drawn for the dark page: the engine's light default stands out as a
        pale square."""
        rect = self.app.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return {x: r.right - 24, y: r.y, width: 24, height: r.height};", field)
        pale = [p for p in harness.Png(self.app.driver.get_screenshot_as_png()).pixels(rect) if min(p) > 170]
        self.assertLess(len(pale), 10, f"{len(pale)} pale pixels at the spin buttons")

    def refresh_states(self):
        """Presses "Refresh States" and waits for its answer."""
        self.dismiss_notice()
        self.press_text("Refresh States")
        self.toast("Live printer states refreshed", 60)

    def print_on_panel(self, printer, copies, sides, colour):
        """Fills in the test print panel and prints; the job number of the toast."""
        app = self.app
        panel = app.driver.find_element(By.CSS_SELECTOR, 'section[aria-label="Test Print"]')
        Select(panel.find_element(By.CSS_SELECTOR, 'select[aria-label="Printer"]')).select_by_visible_text(printer)
        self.press_text("Browse", within=panel)
        chosen = panel.find_element(By.CSS_SELECTOR, 'input[aria-label="File"]')
        wait_for(lambda: chosen.get_attribute("value") == self.flyer)
        self.assertEqual(chosen.get_attribute("value"), self.flyer)
        field = panel.find_element(By.CSS_SELECTOR, 'input[aria-label="Copies"]')
        self.press(field)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(str(copies))
        self.assertEqual(field.get_attribute("value"), str(copies))
        self.assertSpinButtonsDark(field)
        self.press_text(sides, within=panel)
        self.press_text(colour, within=panel)
        app.screenshot(f"test-print-{copies}-{sides}-{colour}".lower())
        self.dismiss_notice()
        self.press(panel.find_element(By.CSS_SELECTOR, 'button[aria-label="Print"]'))
        return int(self.toast(rf"Job (\d+) submitted \({copies} copies, sent as-is\)").group(1))

    def set_slider(self, card, label, steps_from_min):
        """Moves a price slider with the keyboard, as a user may: to its
        lowest value, then up by its step."""
        slider = card.find_element(By.CSS_SELECTOR, f'input[aria-label="{label}"]')
        self.app.driver.execute_script("arguments[0].focus()", slider)
        keys = ActionChains(self.app.driver).send_keys(Keys.HOME)
        for _ in range(steps_from_min):
            keys.send_keys(Keys.ARROW_RIGHT)
        keys.perform()

    # ---- the test ----

    def test_machines_test_print_and_revenue(self):
        app, services = self.app, self.services
        app.sign_in()
        app.wait_text("Server Configuration")
        app.configure_servers(services.relay_url, services.central_url, secret="central-secret", key="machine-1")
        app.wait_text("AGENT ONLINE")
        app.open_tab("MACHINES")
        app.wait_text("1 Units")
        self.check_refresh_with_a_held_job()
        self.check_scan_and_states()
        self.check_test_print_options()
        self.check_card_editing()
        self.check_revenue()

    def check_scan_and_states(self):
        app = self.app
        self.dismiss_notice()
        self.press_text("Scan Network")
        self.toast("Profile sync complete \u2014 8 printer\\(s\\) known", SCAN_WITHIN)

        # The announced lab printers answer their status query and are named by their URIs;
        # the ghost announcement points at a closed port and keeps its service name.
        answering = [lab(n) for n in ("PDF_URI", "RASTER_URI", "PS_URI", "FAIL_URI", "SLOW_URI")]
        silent = [lab("GHOST_NAME"), lab("QUIET_NAME")]
        self.assertEqual(set(self.stored()), {"Lab Hold", *answering, *silent})
        self.assertEqual(self.card_names(), ["Lab Hold", *sorted(answering), *sorted(silent)])  # online first
        app.wait_text("8 Units")
        self.assertIsNotNone(app.find_text("/ 8 online"))
        for name in answering:  # new printers: disabled, no pages yet
            self.card_shows(name, "printer", "IDLE \u00b7 NEEDS CALIBRATION", "OUT OF PAPER", "DISABLED")
        for name in silent:
            self.card_shows(name, "UNKNOWN", "OUT OF PAPER", "NOT ACCEPTING JOBS", "OFFLINE")
        app.screenshot("machines-scanned", whole_page=True)

    def check_refresh_with_a_held_job(self):
        """"Refresh States" follows the hold printer into a held test print and
        out of it again (before the scan: a silent printer registered by it
        holds every refresh for its status query's time-out)."""
        job = self.print_on_panel("Lab Hold", 1, "SIMPLEX", "B&W")
        seen = job_record("hold", job)
        self.assertEqual((seen.get("IPP_COPIES"), seen.get("IPP_SIDES"), seen.get("IPP_PRINT_COLOR_MODE")),
                         ("1", None, "monochrome"))
        self.refresh_states()
        self.card_shows("Lab Hold", "PROCESSING \u00b7 NEEDS CALIBRATION")
        self.assertEqual(self.stored()["Lab Hold"]["state"]["printer_state"], "processing")
        self.app.screenshot("machines-held-job", whole_page=True)
        with open(os.path.join(lab("HOLD_RELEASE"), f"job-{job}"), "w"):
            pass

        def idle_again():
            self.refresh_states()
            return self.app.find_text("IDLE \u00b7 NEEDS CALIBRATION", within=self.card("Lab Hold"))
        wait_for(idle_again, 30, 0.5, detail=lambda: self.text_of(self.card("Lab Hold")))

    def check_test_print_options(self):
        """To the PDF printer found by the scan, two copies, two-sided, in
        colour: the job as the printer took it, and the file chosen."""
        job = self.print_on_panel(lab("PDF_URI"), 2, "DUPLEX", "COLOR")
        seen = job_record("pdf", job)
        self.assertEqual(
            {k: seen.get(k) for k in ("IPP_COPIES", "IPP_SIDES", "IPP_PRINT_COLOR_MODE", "IPP_ORIENTATION_REQUESTED",
                                      "IPP_JOB_NAME", "CONTENT_TYPE")},
            {"IPP_COPIES": "2", "IPP_SIDES": "two-sided-long-edge", "IPP_PRINT_COLOR_MODE": "color",
             "IPP_ORIENTATION_REQUESTED": None, "IPP_JOB_NAME": "Manual Test", "CONTENT_TYPE": "application/pdf"})
        self.assertEqual(job_record("pdf", job, "doc"), [str(os.path.getsize(self.flyer)), "%PDF"])
        self.app.screenshot("test-print-sent")

    def check_card_editing(self):
        app = self.app
        name = lab("PDF_URI")
        card = self.card(name)
        self.press_text("ENABLED", within=card)
        nickname = card.find_element(By.CSS_SELECTOR, 'input[placeholder="Set nickname"]')
        self.press(nickname)
        nickname.send_keys(Keys.CONTROL, "a")
        nickname.send_keys("Front Desk")
        self.set_slider(card, "Single Black", 15)  # 1 + 15 steps of 0.1
        self.assertIsNotNone(app.find_text("\u20b92.5", within=card))
        self.dismiss_notice()
        self.press_text("Save Configuration", within=card)
        self.toast(f"Configuration applied on {re.escape(name)}")
        config = wait_for(lambda: self.stored()[name]["config"]["nickname"] == "Front Desk" and self.stored()[name]["config"])
        self.assertEqual({k: config[k] for k in ("enabled", "nickname", "single_black", "double_black", "page_count")},
                         {"enabled": True, "nickname": "Front Desk", "single_black": 2.5, "double_black": 3.0,
                          "page_count": 0})

        # The page count, apart from the settings; once set, the printer is ready for orders.
        pages = card.find_element(By.CSS_SELECTOR, 'input[placeholder="Enter new page count"]')
        self.press(pages)
        pages.send_keys("250")
        self.dismiss_notice()
        self.press(card.find_element(By.CSS_SELECTOR, 'button[aria-label="Update"]'))
        self.toast(f"Page count set to 250 on {re.escape(name)}")
        self.assertEqual(self.stored()[name]["config"]["page_count"], 250)
        self.assertEqual(self.stored()[name]["config"]["nickname"], "Front Desk")
        app.wait_text("Front Desk", within=self.card(name))
        self.card_shows(name, "IDLE", "ENABLED", "\u20b92.5")
        self.assertIsNone(app.find_text("OUT OF PAPER", within=self.card(name)))
        self.assertEqual(pages.get_attribute("value"), "")
        app.driver.execute_script("window.scrollTo(0, 0)")
        app.screenshot("machines-configured", whole_page=True)

    def check_revenue(self):
        app, services = self.app, self.services
        now = datetime.datetime.now(ZONE)
        to_midnight = (now.replace(hour=0, minute=0, second=0, microsecond=0) + datetime.timedelta(days=1) - now)
        if to_midnight.total_seconds() < 120:  # the page's day must be the one reckoned here
            time.sleep(to_midnight.total_seconds() + 1)
            now = datetime.datetime.now(ZONE)
        midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
        weekday = midnight.weekday()  # 0 on Monday
        three_days_ago = midnight - datetime.timedelta(days=3) + datetime.timedelta(hours=12)
        month_ago = midnight - datetime.timedelta(days=30)

        def order(order_id, name, pay, cost, created, status="completed"):
            row = {"order_id": order_id, "location_id": "L1", "name": name, "pay_status": pay,
                   "job_status": status, "createdAt": created}
            if cost is not None:
                row["cost"] = cost
            return row
        rows = [
            order("R-1", "Asha Rao", "paid", 120.5, (midnight + datetime.timedelta(minutes=1)).isoformat()),  # +05:30
            order("R-2", "Ravi K", "refunded", 30, iso_z(midnight + datetime.timedelta(minutes=2)), "cancelled"),
            order("R-3", "Meera S", "paid", None, iso_z(midnight + datetime.timedelta(minutes=3)), "printing"),
            order("R-4", "Old Week", "paid", 200, iso_z(three_days_ago)),
            order("R-5", "Last Month", "paid", 1000, iso_z(month_ago)),
            order("R-6", "Loose Date", "paid", 5, "2024/01/02 10:00"),
            order("R-7", "Not Paid", "unpaid", 999, iso_z(midnight + datetime.timedelta(minutes=4))),
            order("R-8", "Wrong Case", "Paid", 999, iso_z(midnight + datetime.timedelta(minutes=5))),
        ]
        self.assertRegex(rows[0]["createdAt"], r"T00:01:00\+05:30$")
        services.reply("central", "POST", "/order/search", 200, json.dumps({"data": rows}), times=-1)

        app.open_tab("REVENUE & TXN")
        app.wait_text("Transactions (6)")
        search = services.requests("central", "/order/search")[-1]["body"]
        self.assertEqual((search["location_id"], search["secret"]), ("L1", "central-secret"))

        def card(caption):
            return self.text_of(app.driver.find_element(By.CSS_SELECTOR, f'section[aria-label="{caption}"]')).split("\n")
        self.assertEqual(card("TODAY"), ["TODAY", "\u20b9150.50", "3 orders collected"])
        self.assertEqual(card("LAST 7 DAYS"), ["LAST 7 DAYS", "\u20b9350.50", "3 orders collected"])
        self.assertEqual(card("ALL TIME"), ["ALL TIME", "\u20b91355.50", "5 orders collected"])

        # The week, Monday first: today holds; R-4 falls in this week from Thursday on.
        days = app.driver.execute_script(
            "return [...document.querySelectorAll('[data-testid=week-day]')].map("
            "  (d) => [d.innerText.trim().split('\\n'), d.getAttribute('aria-current')])")
        expected = [[name, "\u20b90", "0 orders"] for name in ("MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN")]
        expected[weekday][1:] = ["\u20b9151", "2 orders"]
        if weekday >= 3:
            expected[weekday - 3][1:] = ["\u20b9200", "1 orders"]
        self.assertEqual([d[0] for d in days], expected)
        self.assertEqual([d[1] for d in days], ["date" if i == weekday else None for i in range(7)])

        # The rows, newest first, the one without a readable time last; each time as the page's locale writes it.
        shown = app.driver.execute_script(
            "return [...document.querySelectorAll('[data-testid=transaction]')].map((r) => r.innerText.trim().split('\\n'))")
        def local(moment):
            return app.driver.execute_script("return new Date(arguments[0]).toLocaleString()", millis(moment))
        self.assertEqual(shown, [
            ["Meera S", "R-3", "PRINTING", local(midnight + datetime.timedelta(minutes=3)), "\u2014"],
            ["Ravi K", "R-2", "CANCELLED", local(midnight + datetime.timedelta(minutes=2)), "\u20b930.00"],
            ["Asha Rao", "R-1", "COMPLETED", local(midnight + datetime.timedelta(minutes=1)), "\u20b9120.50"],
            ["Old Week", "R-4", "COMPLETED", local(three_days_ago), "\u20b9200.00"],
            ["Last Month", "R-5", "COMPLETED", local(month_ago), "\u20b91000.00"],
            ["Loose Date", "R-6", "COMPLETED", "\u20b95.00"],
        ])
        app.screenshot("revenue", whole_page=True)


if __name__ == "__main__":
    unittest.main()
