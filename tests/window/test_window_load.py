"""What the window costs while it is open for long: the status dot pulses only
while a person can see it, and the jobs queue draws only the rows that show,
however long the history. Run by ctest under xvfb-run (tests/window/run)."""

import json
import os
import shutil
import time
import unittest

import harness
from harness import SIGNED_IN, App, Home, wait_for

# The status dot's opacity, sampled every 50 ms for `ms`: the values seen.
DOT_OPACITIES = """
const [ms, done] = arguments;
const dot = document.querySelector('[data-testid="status-dot"]');
const seen = new Set();
const sample = setInterval(() => seen.add(getComputedStyle(dot).opacity), 50);
setTimeout(() => { clearInterval(sample); done([...seen]); }, ms);
"""


def signed_in(home, orders=0):
    """A stored session and settings (relay and central on a closed port),
    and `orders` finished orders in the agent's store."""
    home.store_session(SIGNED_IN)
    port = harness.closed_port()
    with open(os.path.join(home.app_data, "server_settings.json"), "w") as f:
        json.dump({"configured": True, "relay_url": f"http://127.0.0.1:{port}",
                   "central_url": f"http://127.0.0.1:{port}", "central_secret": "", "machine_key": ""}, f)
    agent = os.path.join(home.app_data, "agent")
    os.makedirs(agent, mode=0o700, exist_ok=True)
    stored = {}
    for i in range(orders):
        order_id = f"H{i:05}"
        stored[f"order:{order_id}"] = {
            "order_id": order_id, "location_id": "L1", "pay_status": "paid", "configuration": {},
            "files": [{"done": True, "file_id": "f0", "file_index": 0, "key": None, "name": "a.pdf",
                       "page_count": 1, "tmp_file_id": None, "type": "application/pdf"}],
            "status": "completed", "claimed_at": None, "accepted_at": None, "started_at": None,
            "finished_at": None, "job_refs": [], "reported_status": "completed", "needs_report": None,
            # A long reason: the row keeps its one line and its height.
            "fail_reason": "a reason long enough to fill the line several times over " * 3 if i % 7 == 0 else None,
            "last_printer": "lab-KEEP", "created_at": 1_700_000_000_000 + i * 60_000,
            "updated_at": 1_700_000_000_000 + i * 60_000}
    with open(os.path.join(agent, "orders.json"), "w") as f:
        json.dump(stored, f)


class WindowLoad(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        self.home.remove()

    def test_the_status_dot_pulses_only_while_the_window_has_the_focus(self):
        if not shutil.which("xdotool") or not shutil.which("xev"):
            self.skipTest("xdotool or xev is missing")
        signed_in(self.home)
        self.app = App(self.home)
        self.app.wait_text("AGENT ONLINE")
        window = harness.x_windows("tolvaske_admin")[0]
        harness.x_focus(window)
        self.assertTrue(wait_for(lambda: self.app.driver.execute_script("return document.hasFocus()")))
        # Over a 1.6 s cycle the dot takes many opacities between half and whole.
        seen = [float(v) for v in self.app.driver.execute_async_script(DOT_OPACITIES, 1600)]
        self.assertGreater(len(seen), 5)
        self.assertLess(min(seen), 0.6)
        self.assertGreater(max(seen), 0.9)

        harness.x_focus(harness.other_window())
        self.assertTrue(wait_for(lambda: not self.app.driver.execute_script("return document.hasFocus()")))
        self.assertEqual(self.app.driver.execute_async_script(DOT_OPACITIES, 1600), ["1"])

        harness.x_focus(window)
        self.assertTrue(wait_for(lambda: self.app.driver.execute_script("return document.hasFocus()")))
        self.assertGreater(len(self.app.driver.execute_async_script(DOT_OPACITIES, 1600)), 5)

    def test_the_jobs_queue_draws_only_the_rows_that_show(self):
        signed_in(self.home, orders=3000)
        self.app = App(self.home)
        self.app.wait_text("AGENT ONLINE")
        self.app.open_tab("JOBS QUEUE")
        self.app.wait_text("Print Pipeline (3000)", timeout=60)
        rows = """
            const list = [...document.querySelectorAll('[role="list"]')][0];
            const items = [...list.querySelectorAll('[role="listitem"]')];
            return [items.map((i) => i.firstElementChild?.firstElementChild?.textContent ?? ''),
                    items.map((i) => i.getBoundingClientRect().height),
                    list.scrollHeight];
        """
        ids, heights, height = self.app.driver.execute_script(rows)
        self.assertEqual(ids, [f"H{i:05}" for i in range(len(ids))])
        self.assertLess(len(ids), 20)
        # Rows of one height in the real engine too, long reasons included: the
        # scroll bar stands for the whole list.
        self.assertEqual(set(heights), {60})
        self.assertEqual(height, 3000 * 68 - 8)

        self.app.driver.execute_script(
            "document.querySelector('[role=\"list\"]').scrollTop = 1e9;")
        self.assertTrue(wait_for(lambda: self.app.driver.execute_script(rows)[0][-1:] == ["H02999"], timeout=20))
        ids, heights, _ = self.app.driver.execute_script(rows)
        self.assertLess(len(ids), 20)
        self.assertEqual(set(heights), {60})


if __name__ == "__main__":
    unittest.main()
