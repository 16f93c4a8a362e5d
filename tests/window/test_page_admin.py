"""The administration page in the real window against the real agent, inside
the printer lab: sign in, point the agent at the fake relay and central
services through the page, watch an order go through the lab's PDF printer in
the jobs queue, pause and resume the pipeline, follow the system log live.
Run by tests/window/run-lab (ctest window_lab)."""

import datetime
import unittest

import harness
from harness import App, lab, printer_profile, wait_for

# The agent's own pauses: a relay sync every ~7 s, a worker round every ~5 s,
# a printer job followed every 3 s.
ORDER_DONE_WITHIN = 90


def setUpModule():
    harness.require_lab()


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class AdminPage(unittest.TestCase):
    def setUp(self):
        harness.use_lab_peers(self)
        # Three lab printers known to the agent; only the PDF printer is enabled with pages left.
        self.home.store_printers(
            printer_profile("Lab PDF", lab("PDF_URI"), pages=500, priority=1),
            printer_profile("Lab Raster", lab("RASTER_URI"), enabled=False, pages=0),
            printer_profile("Lab PostScript", lab("PS_URI"), enabled=False, pages=0))
        self.app = App(self.home, TOLVASKE_AUTH_URL=self.auth.url)
        self.addCleanup(self.app.stop)
        self.app.resize(1280, 800)

    def pipeline_status(self, order_id):
        """The status chip of the order's row in the jobs queue's local panel, or None."""
        return self.app.driver.execute_script(
            "const [id] = arguments;"
            "const panel = [...document.querySelectorAll('section')].find("
            "  (s) => s.textContent.startsWith('Print Pipeline'));"
            "const row = panel && [...panel.querySelectorAll('[role=listitem]')].find("
            "  (r) => r.textContent.startsWith(id));"
            "return row ? row.querySelector('.MuiChip-label').textContent : null;", order_id)

    def pill(self):
        """The app bar's agent pill, or None while there is no app bar."""
        found = self.app.driver.find_elements(harness.By.CSS_SELECTOR, "[role=status][aria-label=agent]")
        return found[0].text if found else None

    def local_status(self, order_id):
        orders = self.app.call("local_orders")["ok"]
        return next((o["status"] for o in orders if o["order_id"] == order_id), None)

    def test_the_agent_through_the_page(self):
        app, services = self.app, self.services

        # Sign in, then point the agent at the fake services through the settings gate.
        app.sign_in()
        app.wait_text("Server Configuration")
        app.configure_servers(services.relay_url, services.central_url, secret="central-secret",
                              key="machine-1")

        # The dashboard: the agent online, the relay synced, the lab printers counted.
        wait_for(lambda: self.pill() == "AGENT ONLINE")
        app.wait_text("SYNCED", timeout=30)
        app.wait_text("1/3", timeout=30)  # operational / total
        self.assertIsNotNone(app.find_text("Accepting orders"))
        self.assertIsNotNone(app.find_text("L1"))
        sync = services.requests("relay", "/machine_order_sync")[-1]["body"]
        self.assertEqual(sync["machine_key"], "machine-1")
        app.screenshot("dashboard", whole_page=True)

        # An order placed at the relay goes through the lab's PDF printer, live in the jobs queue.
        services.add_order("W-1001", pages=3, name="Asha Rao", cost=12.5, createdAt=now_iso())
        app.open_tab("JOBS QUEUE")
        app.wait_text("W-1001", timeout=30)
        wait_for(lambda: self.pipeline_status("W-1001") == "COMPLETED", ORDER_DONE_WITHIN, 0.5,
                 detail=lambda: f"the order is {self.pipeline_status('W-1001')}")
        self.assertEqual(services.state()["W-1001"], {"accepted": 1, "job_status": "completed"})
        self.assertIsNotNone(app.find_text("1/1 files \u00b7 Lab PDF"))
        app.click_text("Refresh", within=app.wait_text("Server Orders (", exact=False).find_element(
            harness.By.XPATH, "ancestor::section"))
        app.wait_text("Asha Rao \u00b7 paid")
        self.assertIsNotNone(app.find_text("\u20b912.50"))
        app.screenshot("jobs", whole_page=True)

        # Paused, the agent takes no order; resumed, it prints what waited.
        app.open_tab("DASHBOARD")
        app.click_text("Pause Pipeline")
        app.wait_text("Pipeline paused")
        app.wait_text("Resume Pipeline")
        self.assertEqual(self.pill(), "PAUSED")
        self.assertEqual(app.call("get_agent_state")["ok"]["paused"], True)
        app.screenshot("dashboard-paused", whole_page=True)
        services.add_order("W-1002", pages=3, name="Ravi K", cost=4, createdAt=now_iso())
        wait_for(lambda: self.local_status("W-1002") == "queued", 30, 0.5)
        # Each relay sync names the order while it waits: three of them span
        # two syncs (~14 s), so the worker (~5 s) has had its rounds.
        synced = lambda: sum("new/resumed order(s): W-1002" in e["message"] for e in app.call("get_logs")["ok"])
        wait_for(lambda: synced() >= 3, 60, 0.5, detail=lambda: app.call("get_logs")["ok"][-12:])
        self.assertEqual(self.local_status("W-1002"), "queued")
        self.assertEqual(services.state()["W-1002"]["accepted"], 0)
        app.click_text("Resume Pipeline")
        app.wait_text("Pipeline resumed")
        wait_for(lambda: self.pill() == "AGENT ONLINE")
        wait_for(lambda: services.state()["W-1002"]["job_status"] == "completed", ORDER_DONE_WITHIN, 0.5,
                 detail=services.state)

        # The worker logs the order's end after reporting it: that line first, so the saved line below is the newest.
        wait_for(lambda: any(e["message"] == "[PRINT_PROCESSOR] W-1002 COMPLETED" for e in app.call("get_logs")["ok"]),
                 30, 0.5, what="the order's end line in the agent log")

        # The system log shows the agent's lines, newest first, and takes new ones live.
        app.open_tab("SYSTEM LOGS")
        # The view's first fetch answers the log whole, replacing what events
        # brought before it: wait for it in the view itself (the shell's
        # banner may show the same line).
        log_text = lambda: app.driver.execute_script(
            "const log = document.querySelector('[role=log]'); return log ? log.textContent : '';")
        wait_for(lambda: "[AGENT] started \u2014 relay sync + print worker online" in log_text(), 30, 0.2,
                 what="the fetched agent log in the SYSTEM LOGS view", detail=log_text)
        settings = app.call("get_server_settings")["ok"]
        self.assertEqual(app.call("save_server_settings", {"settings": settings})["ok"]["configured"], True)
        saved = (f"[SETTINGS] saved \u2014 relay: {services.relay_url} \u00b7 central: {services.central_url}")
        app.wait_text(saved)
        first_row = lambda: app.driver.execute_script(
            "return document.querySelector('[role=log]').firstChild.textContent")
        wait_for(lambda: first_row().endswith("OK " + saved), 20, 0.2, what="the saved line on top of the log",
                 detail=first_row)
        app.screenshot("logs")

        # The other views, for the record.
        app.open_tab("MACHINES")
        app.wait_text("Lab PDF", exact=False)
        app.screenshot("machines", whole_page=True)
        app.open_tab("REVENUE & TXN")
        app.wait_text("Asha Rao", exact=False)
        app.screenshot("revenue", whole_page=True)
        app.open_tab("SETTINGS")
        self.assertEqual(app.field("Relay URL").get_attribute("value"), services.relay_url)
        app.screenshot("settings", whole_page=True)


if __name__ == "__main__":
    unittest.main()
