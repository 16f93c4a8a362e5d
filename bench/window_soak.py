"""The window's memory over long use, run under a virtual display:

    xvfb-run -a /usr/bin/python3 bench/window_soak.py [build-dir] [hours]

The program runs signed in with its agent (relay and central on a closed
port, so every relay sync logs a failure line) and its window on the admin
shell. Each hour-equivalent is driven through the page's bridge, sped up:
720 get_agent_state calls (the shell's 5 s polling for an hour) and 1,800
agent-log lines (one every 2 s), made by saving the server settings, which
logs a "[SETTINGS]" line each time. The hours alternate between the SYSTEM
LOGS view (which appends every line, keeping 300) and the JOBS QUEUE view
(which asks for the local orders on every line); the shell's banner takes
every line too. After each hour the memory of the program's processes (the
UI process, WebKit's web and network processes) is sampled: RSS, PSS and
USS (the memory no other process shares). USS moves by several MB from one
sample to the next as library pages come to be shared between the processes
or not, and each view holds its own: growth is read from RSS, between hours
on the same view.
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
hours = int(sys.argv[2]) if len(sys.argv) > 2 else 8
os.environ["TOLVASKE_APP"] = os.path.join(build, "tolvaske_admin")
import harness  # noqa: E402  (reads TOLVASKE_APP)

POLLS_PER_HOUR = 720
LINES_PER_HOUR = 1800

# Sends the calls from inside the page, as the page's bridge does, each
# waiting for its answer; a save logs one line, which the program pushes to
# the page as an "agent-log" event.
DRIVE = harness.POST + """
const [polls, lines, settings, done] = arguments;
const send = (cmd, args) => post(JSON.stringify({ cmd, args }));
(async () => {
  for (let i = 0; i < Math.max(polls, lines); i++) {
    if (i < polls) await send('get_agent_state', {});
    if (i < lines) await send('save_server_settings', { settings });
  }
})().then(() => done(null), (e) => done(String(e)));
"""


def totals(rows):
    return {name: (rss / 1024, pss / 1024, uss / 1024) for name, rss, pss, uss in rows}


def main():
    home = harness.Home()
    home.store_session(harness.SIGNED_IN)
    port = harness.closed_port()
    settings = {"configured": True, "relay_url": f"http://127.0.0.1:{port}",
                "central_url": f"http://127.0.0.1:{port}", "central_secret": "", "machine_key": ""}
    with open(os.path.join(home.app_data, "server_settings.json"), "w") as f:
        json.dump(settings, f)
    app = harness.App(home)
    try:
        app.resize(1280, 800)
        app.wait_text("AGENT ONLINE")
        app.driver.set_script_timeout(3600)
        time.sleep(3)
        print(f"Window memory over {hours} hour-equivalents ({POLLS_PER_HOUR} get_agent_state calls and "
              f"{LINES_PER_HOUR} agent-log lines each), MB:")
        header = None
        samples = []
        for hour in range(hours + 1):
            if hour > 0:
                view = "SYSTEM LOGS" if hour % 2 else "JOBS QUEUE"
                app.open_tab(view)
                started = time.monotonic()
                failed = app.driver.execute_async_script(DRIVE, POLLS_PER_HOUR, LINES_PER_HOUR, settings)
                assert failed is None, failed
                took = time.monotonic() - started
                time.sleep(2)
            else:
                view, took = "DASHBOARD (start)", 0.0
            rows = totals(harness.process_memory(app.pid()))
            nodes = app.driver.execute_script("return document.getElementsByTagName('*').length")
            if header is None:
                header = sorted(rows)
                print("  hour  view              " + "".join(f"{n[:15] + ' RSS/USS':>24}" for n in header)
                      + "   total RSS/PSS/USS     DOM nodes  driven in")
            total = tuple(sum(v[i] for v in rows.values()) for i in range(3))
            samples.append(total)
            cells = "".join(f"{rows[n][0]:15.1f}/{rows[n][2]:5.1f}   " for n in header if n in rows)
            print(f"  {hour:4}  {view:<17}{cells}{total[0]:7.1f}/{total[1]:5.1f}/{total[2]:5.1f}"
                  f"  {nodes:10}  {took:6.1f} s", flush=True)
        def growth(start):
            first, last = samples[start], samples[-1]
            print(f"  from hour {start} to hour {hours}: RSS {last[0] - first[0]:+.1f} MB, PSS {last[1] - first[1]:+.1f} MB,"
                  f" USS {last[2] - first[2]:+.1f} MB")

        growth(1)
        # The second half between hours on the same view: a leak keeps climbing
        # there, memory that levels off does not.
        middle = hours // 2 + (hours - hours // 2) % 2
        if 0 < middle < hours:
            growth(middle)
    finally:
        app.stop()
        home.remove()


if __name__ == "__main__":
    main()
