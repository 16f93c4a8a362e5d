"""The window's benchmarks, run under a virtual display:

    xvfb-run -a /usr/bin/python3 bench/window_bench.py [build-dir] [runs]

1. Start-up to the first painted page: WebDriver starts the program (with the
   test switch) `runs` times; the time from the process's start to the page's
   first contentful paint, and to the end of its load.
2. Resident memory, idle: the program (normal start, no session) beside the
   smallest WebKitGTK window (build/bench/webkit_floor) in the same run; each
   one's whole process tree (the UI process and WebKit's web and network
   processes), as RSS and PSS.
"""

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


def start_up_once():
    home = harness.Home()
    app = harness.App(home)
    try:
        pid = harness.wait_for(app.pid)
        harness.wait_for(lambda: app.driver.execute_script(
            "return performance.getEntriesByType('paint').length > 0 && document.readyState === 'complete'"))
        paint, loaded = app.driver.execute_script(
            "const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')"
            "  || performance.getEntriesByType('paint')[0];"
            "const n = performance.getEntriesByType('navigation')[0];"
            "return [performance.timeOrigin + p.startTime, performance.timeOrigin + n.loadEventEnd];")
        started = process_start(pid)
        return paint / 1000 - started, loaded / 1000 - started
    finally:
        app.stop()
        home.remove()


def memory(pid):
    """(name, RSS kB, PSS kB) for each process of the tree."""
    rows = []
    for p in harness.process_tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                values = dict(line.split(":", 1) for line in f if line.startswith(("Rss", "Pss:")))
        except OSError:
            continue
        rows.append((name, int(values["Rss"].split()[0]), int(values["Pss"].split()[0])))
    return rows


def report_memory(label, rows):
    for name, rss, pss in rows:
        print(f"  {label:<14} {name:<18} RSS {rss / 1024:7.1f} MB   PSS {pss / 1024:7.1f} MB")
    rss, pss = sum(r[1] for r in rows), sum(r[2] for r in rows)
    print(f"  {label:<14} {'total':<18} RSS {rss / 1024:7.1f} MB   PSS {pss / 1024:7.1f} MB")
    return rss, pss


def idle_memory(settle=8.0):
    home = harness.Home()
    env = home.env(TOLVASKE_TEST_AUTOMATION=None)
    program = subprocess.Popen([harness.APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    floor = subprocess.Popen([os.path.join(build, "bench", "webkit_floor")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        program_rows, floor_rows = memory(program.pid), memory(floor.pid)
    finally:
        tree = harness.process_tree(program.pid) + harness.process_tree(floor.pid)
        for p in (program, floor):
            p.kill()
            p.wait()
        harness.wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in tree))
        home.remove()
    print("Resident memory, idle:")
    rss, pss = report_memory("tolvaske_admin", program_rows)
    floor_rss, floor_pss = report_memory("webkit_floor", floor_rows)
    print(f"  above the floor: RSS {(rss - floor_rss) / 1024:+.1f} MB, PSS {(pss - floor_pss) / 1024:+.1f} MB"
          f" (goal: at most +30 MB)")


def main():
    times = [start_up_once() for _ in range(runs)]
    paints = [t[0] * 1000 for t in times]
    loads = [t[1] * 1000 for t in times]
    print(f"Start-up to the first painted page ({runs} runs, process start to first contentful paint):")
    print(f"  median {statistics.median(paints):.0f} ms, min {min(paints):.0f} ms, max {max(paints):.0f} ms"
          f" (page loaded: median {statistics.median(loads):.0f} ms)")
    idle_memory()


if __name__ == "__main__":
    main()
