"""The window's benchmarks, run under a virtual display:

    xvfb-run -a /usr/bin/python3 bench/window_bench.py [build-dir] [runs]

(runs 0: the idle part alone)

1. Start-up to the login card painted: WebDriver starts the program (with the
   test switch, no session) `runs` times. The page's first contentful paint
   is the login card (nothing with text paints before it). Timed from the
   process's start (set-up, the window's creation, WebKit's web process
   started), and from the page's navigation start (the window asks for the
   page right after it is created; WebKit counts from when its web process
   takes the request).
2. Resident memory and CPU, idle: the program (normal start) on its login
   screen and, signed in, on its dashboard with the agent running, beside the
   smallest WebKitGTK window (build/bench/webkit_floor) in the same run, the
   floor taken with WebKit's defaults and without GL compositing (as the
   program runs its web view); each one's whole process tree (the UI process
   and WebKit's web and network processes), as RSS and PSS, and the CPU the
   tree uses over 10 s once settled, also by process: the UI process draws
   what the web process paints, so a page that keeps changing (an animation)
   costs in both.
"""

import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ["TOLVASKE_APP"] = os.path.join(build, "tolvaske_admin")
import harness  # noqa: E402  (reads TOLVASKE_APP)

TICKS = os.sysconf("SC_CLK_TCK")


def boot_time():
    with open("/proc/stat") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("btime"))


def process_start(pid):
    """Seconds since the epoch when `pid` started (to 1/CLK_TCK)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return boot_time() + int(fields[19]) / TICKS


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def cpu_by_name(pids, before, window):
    """The % of one core each process named so used since `before` (ticks by pid)."""
    cpu = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        cpu[name] = cpu.get(name, 0.0) + (cpu_ticks([p]) - before[p]) / TICKS / window * 100
    return cpu


def start_up_once():
    home = harness.Home()
    app = harness.App(home)
    try:
        pid = harness.wait_for(app.pid)
        app.wait_text("System Login")
        harness.wait_for(lambda: app.driver.execute_script(
            "return performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint')"))
        paint = app.driver.execute_script(
            "return performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint').startTime")
        origin = app.driver.execute_script("return performance.timeOrigin")
        started = process_start(pid)
        return (origin + paint) / 1000 - started, paint / 1000
    finally:
        app.stop()
        home.remove()


def report_memory(label, rows, cpu):
    """`cpu`: the % of one core the tree's processes used, by name."""
    for name, rss, pss, uss in rows:
        print(f"  {label:<22} {name:<16} RSS {rss / 1024:6.1f}  PSS {pss / 1024:6.1f}  USS {uss / 1024:6.1f} MB"
              f"   CPU {cpu.get(name, 0.0):5.1f} %")
    total = [sum(r[i] for r in rows) / 1024 for i in (1, 2, 3)]
    print(f"  {label:<22} {'total':<16} RSS {total[0]:6.1f}  PSS {total[1]:6.1f}  USS {total[2]:6.1f} MB"
          f"   CPU {sum(cpu.values()):5.1f} %")
    return total


def signed_in_home():
    home = harness.Home()
    home.store_session(harness.SIGNED_IN)
    port = harness.closed_port()
    with open(os.path.join(home.app_data, "server_settings.json"), "w") as f:
        json.dump({"configured": True, "relay_url": f"http://127.0.0.1:{port}",
                   "central_url": f"http://127.0.0.1:{port}", "central_secret": "", "machine_key": ""}, f)
    return home


def idle_memory(settle=10.0, window=10.0):
    """All four side by side, so that they share what they share alike."""
    floor = [os.path.join(build, "bench", "webkit_floor")]
    cases = [
        ("tolvaske_admin login", [harness.APP], harness.Home, {}),
        ("tolvaske_admin signed", [harness.APP], signed_in_home, {}),
        ("webkit_floor", floor, harness.Home, {}),
        ("webkit_floor no GL", floor, harness.Home, {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
    ]
    started = []
    try:
        for label, command, make_home, env in cases:
            home = make_home()
            program = subprocess.Popen(command, env=home.env(TOLVASKE_TEST_AUTOMATION=None, **env),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started.append((label, home, program))
        time.sleep(settle)
        trees = {label: harness.process_tree(program.pid) for label, _, program in started}
        before = {p: cpu_ticks([p]) for tree in trees.values() for p in tree}
        time.sleep(window)
        cpu = {label: cpu_by_name(tree, before, window) for label, tree in trees.items()}
        print("Resident memory (MB) and CPU (% of one core), idle: the login screen; signed in, the dashboard"
              " with the agent running:")
        totals = {label: report_memory(label, harness.process_memory(program.pid), cpu[label])
                  for label, _, program in started}
    finally:
        for _, home, program in started:
            tree = harness.process_tree(program.pid)
            program.kill()
            program.wait()
            harness.wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in tree))
            home.remove()
    for label in ("tolvaske_admin login", "tolvaske_admin signed"):
        for floor_label in ("webkit_floor", "webkit_floor no GL"):
            difference = [a - b for a, b in zip(totals[label], totals[floor_label])]
            print(f"  {label} above {floor_label}: RSS {difference[0]:+.1f}, PSS {difference[1]:+.1f},"
                  f" USS {difference[2]:+.1f} MB (goal: at most +30 MB)")


def main():
    if runs > 0:
        start_up()
    idle_memory()


def start_up():
    times = [start_up_once() for _ in range(runs)]
    from_start = [t[0] * 1000 for t in times]
    from_window = [t[1] * 1000 for t in times]
    print(f"Start-up to the login card painted ({runs} runs, first contentful paint):")
    print(f"  from the process's start: median {statistics.median(from_start):.0f} ms,"
          f" min {min(from_start):.0f} ms, max {max(from_start):.0f} ms")
    print(f"  from the page's navigation start: median {statistics.median(from_window):.0f} ms,"
          f" min {min(from_window):.0f} ms, max {max(from_window):.0f} ms")


if __name__ == "__main__":
    main()
