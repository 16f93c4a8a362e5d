"""The window's benchmarks, run under a virtual display:

    xvfb-run -a /usr/bin/python3 bench/window_bench.py [build-dir] [runs] [part ...]

Parts: startup, idle, screens, jobs, logs (all five unless named; runs 0
leaves out the start-up). TOLVASKE_BENCH_JOBS_SECONDS (300),
TOLVASKE_BENCH_JOBS_ORDERS ("0,10000,100000") and TOLVASKE_BENCH_JOBS_RUNS (1)
shape the jobs part; TOLVASKE_BENCH_LOG_LINES (400), TOLVASKE_BENCH_LOGS_RUNS
(3), TOLVASKE_BENCH_SWITCH_ROUNDS (10) and TOLVASKE_BENCH_BUSY (0) the logs
part.

1. Start-up to the login card painted, beside the smallest WebKitGTK window
   (build/bench/webkit_floor) drawn without GL compositing (as the program
   draws) and with WebKit's defaults, `runs` times each, in turns. All three
   are started without WebDriver (the program with no session) and timed
   the same way, by the GTK module bench/first_paint_module.cpp loaded into
   them through GTK_MODULES, which reads their page's first contentful paint
   (the program's is the login card: nothing with text paints before it):
   from the process's start (libraries, set-up, the window's creation,
   WebKit's web process started), both ends on the wall clock (read just
   before the spawn, and the page's time origin), and from the page's
   navigation start. Then how many times the floor's median the program's
   median is.
2. Resident memory and CPU, idle: the program (normal start) on its login
   screen and, signed in, on its dashboard with the agent running, beside the
   smallest WebKitGTK window (build/bench/webkit_floor) in the same run, the
   floor taken with WebKit's defaults and without GL compositing (as the
   program runs its web view); each one's whole process tree (the UI process
   and WebKit's web and network processes), as RSS and PSS, and the CPU the
   tree uses over 10 s once settled, also by process: the UI process draws
   what the web process paints, so a page that keeps changing (an animation)
   costs in both.
3. CPU by screen and window state: the window filling the screen (xdotool;
   no window manager runs under Xvfb), on the login screen and on each tab of
   the signed-in shell (driven through WebDriver), focused, unfocused (the
   focus given to the root window) and hidden (unmapped), each 10 s after
   settling, over 10 s, beside the smallest WebKitGTK window drawn without
   GL compositing in the same states.
4. The JOBS QUEUE tab with 0, 10,000 and 100,000 stored orders (finished ones
   of two files, written before the start) and an agent log line a second
   (a settings save, from inside the page) for 5 minutes, the window focused
   and filling the screen, after a minute on the DASHBOARD with the same
   lines (what the agent's own work with that store costs): the CPU all the
   program's processes used (the UI process, WebKit's web and network
   processes, and any started meanwhile), in all and by process, and the
   first 30 s after the tab's list showed apart from the later 30 s spans
   (the tab's first drawing falls in the first, and WebKit's overlay scroll
   bars, shown and faded out at the display's rate when the page or the list
   becomes taller than its box); their memory at the end and at its highest
   (sampled every 5 s), the local_orders calls a second, and how long tab
   switches take to answer at the end (from the click, as the page received
   it, to the first frame drawn with the other tab's view), through the six
   tabs in turn five times, each opened from the one before it (DASHBOARD
   from SETTINGS). A case whose processes pass 8 GB
   (TOLVASKE_BENCH_MEMORY_CAP_MB) is stopped there. With several runs, the
   sizes take turns, and the JOBS QUEUE's CPU of each size ends the part as
   a range.
5. The tab switches with the agent log full: the program signed in with no
   stored orders, its log filled on the DASHBOARD by 400 settings saves in a
   row (a line each; the agent keeps its newest 400, and SYSTEM LOGS shows
   all it fetches), then the six tabs in turn, 10 rounds, timed as in the
   jobs part, and for SYSTEM LOGS also the first frames drawn with its first
   lines and with all of them (they come with the answer to its fetch). 3 program starts; each one's
   medians and maxima by tab, then those of all of them. With
   TOLVASKE_BENCH_BUSY=N, N processes spin beside the program on the CPUs
   this one may use (run it under taskset to share two cores with them).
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


# The program's processes by kind: the UI process is the one not named so.
KINDS = (("web", "WebKitWebProces"), ("network", "WebKitNetwork"))


def process_kind(name):
    return next((kind for kind, prefix in KINDS if name.startswith(prefix)), "UI")


class TreeCpu:
    """The CPU time the process tree of `pid` uses from now on, by kind (UI,
    web, network): the tree is walked again at every reading, so a process
    that starts meanwhile counts from its start and one that ends keeps its
    last reading."""

    def __init__(self, pid):
        self.pid = pid
        self.first = {p: ticks for p, (_, ticks) in self.processes().items()}
        self.last = {}

    def processes(self):
        """(kind, ticks used so far) of each process of the tree, by pid."""
        found = {}
        for p in harness.process_tree(self.pid):
            try:
                with open(f"/proc/{p}/comm") as f:
                    found[p] = (process_kind(f.read().strip()), cpu_ticks([p]))
            except OSError:
                pass
        return found

    def read(self):
        """The ticks used since the start, by kind."""
        self.last.update(self.processes())
        used = {kind: 0 for kind in ("UI", "web", "network")}
        for p, (kind, ticks) in self.last.items():
            used[kind] += ticks - self.first.get(p, 0)
        return used


def end_program(program, home):
    """Ends a program started without WebDriver, waits for its WebKit
    processes to go, and removes its home."""
    tree = harness.process_tree(program.pid)
    program.kill()
    program.wait()
    harness.wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in tree))
    home.remove()


FLOOR = os.path.join(build, "bench", "webkit_floor")
PAINT_MODULE = os.path.join(build, "bench", "libfirst_paint_module.so")
NO_GL = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}


def start_up_once(command, env):
    """The seconds from the process's start to its page's first contentful
    paint, and from the page's navigation start to it, as the GTK module
    bench/first_paint_module.cpp reports them."""
    home = harness.Home()
    painted = os.path.join(home.root, "painted")
    env = home.env(TOLVASKE_TEST_AUTOMATION=None, GTK_MODULES=PAINT_MODULE, TOLVASKE_BENCH_PAINT_FILE=painted, **env)
    # Both ends on the wall clock, which the page's time origin is given in: the
    # kernel's start time counts from the boot, known only to the whole second.
    started = time.time()
    program = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        def report():
            try:
                with open(painted) as f:
                    return f.read().split()
            except OSError:
                return None
        origin, paint = map(float, harness.wait_for(report, timeout=60, what=f"{command[0]}'s first paint"))
        return (origin + paint) / 1000 - started, paint / 1000
    finally:
        end_program(program, home)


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
    floor = [FLOOR]
    cases = [
        ("tolvaske_admin login", [harness.APP], harness.Home, {}),
        ("tolvaske_admin signed", [harness.APP], signed_in_home, {}),
        ("webkit_floor", floor, harness.Home, {}),
        ("webkit_floor no GL", floor, harness.Home, NO_GL),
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
            end_program(program, home)
    for label in ("tolvaske_admin login", "tolvaske_admin signed"):
        for floor_label in ("webkit_floor", "webkit_floor no GL"):
            difference = [a - b for a, b in zip(totals[label], totals[floor_label])]
            print(f"  {label} above {floor_label}: RSS {difference[0]:+.1f}, PSS {difference[1]:+.1f},"
                  f" USS {difference[2]:+.1f} MB (goal: at most +30 MB)")


# ---- CPU by screen and window state ----

SCREENS = ("DASHBOARD", "MACHINES", "JOBS QUEUE", "REVENUE & TXN", "SYSTEM LOGS", "SETTINGS")
STATES = ("focused", "unfocused", "hidden")


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True)


def x_root():
    """The screen's width and height."""
    info = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout
    fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
    return int(fields["Width"]), int(fields["Height"])


class Window:
    """A top-level window, put in a state with xdotool: focused, unfocused
    (another program's window holds the focus) or hidden (unmapped)."""

    def __init__(self, title):
        found = harness.wait_for(lambda: harness.x_windows(title), timeout=30)
        if not found:
            raise RuntimeError(f"no window {title!r}")
        self.id = found[0]
        self.elsewhere = harness.other_window()
        width, height = x_root()
        self.mapped = True
        xdotool("windowmove", "--sync", self.id, 0, 0)
        xdotool("windowsize", "--sync", self.id, width, height)

    def put(self, state):
        if state == "hidden":
            if self.mapped:
                xdotool("windowunmap", "--sync", self.id)
                self.mapped = False
            return
        if not self.mapped:
            xdotool("windowmap", "--sync", self.id)
            self.mapped = True
        harness.x_focus(self.id if state == "focused" else self.elsewhere)


def cpu_over(pid, settle, window):
    """The % of one core the process tree of `pid` used over `window` s after
    `settle` s: (UI process, WebKit's web process, all)."""
    time.sleep(settle)
    meter = TreeCpu(pid)
    time.sleep(window)
    used = {kind: ticks / TICKS / window * 100 for kind, ticks in meter.read().items()}
    return used["UI"], used["web"], sum(used.values())


def screens(settle=10.0, window=10.0):
    print("CPU (% of one core) by screen and window state, the window filling the screen, 10 s after settling:")
    print(f"  {'screen':<28}{'state':<11}{'UI':>6}{'web':>7}{'total':>8}{'above floor':>13}")
    floor = {}

    def report(label, state, ui, web, total):
        above = f"{total - floor[state]:+13.1f}" if label != "webkit_floor no GL" else ""
        print(f"  {label:<28}{state:<11}{ui:6.1f}{web:7.1f}{total:8.1f}{above}", flush=True)

    home = harness.Home()
    program = subprocess.Popen([FLOOR], env=home.env(TOLVASKE_TEST_AUTOMATION=None, **NO_GL),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shown = Window("webkit_floor")
        for state in STATES:
            shown.put(state)
            ui, web, total = cpu_over(program.pid, settle, window)
            floor[state] = total
            report("webkit_floor no GL", state, ui, web, total)
    finally:
        end_program(program, home)

    for signed_in in (False, True):
        home = signed_in_home() if signed_in else harness.Home()
        app = harness.App(home)
        try:
            app.wait_text("AGENT ONLINE" if signed_in else "System Login")
            shown = Window("tolvaske_admin")
            for screen in SCREENS if signed_in else ("login",):
                if signed_in:
                    shown.put("focused")
                    app.open_tab(screen)
                for state in STATES:
                    shown.put(state)
                    ui, web, total = cpu_over(app.pid(), settle, window)
                    report(screen if signed_in else "login screen", state, ui, web, total)
        finally:
            app.stop()
            home.remove()


# ---- the jobs queue with a long history ----

def stored_orders(count):
    """`count` finished orders of two files each, as the agent stores them."""
    now = int(time.time() * 1000)
    orders = {}
    for i in range(count):
        order_id = f"H{i:06}"
        created = now - (count - i) * 60_000
        status = "failed" if i % 10 == 0 else "completed"
        orders[f"order:{order_id}"] = {
            "order_id": order_id, "location_id": "L1", "pay_status": "paid",
            "configuration": {"advance_config": {"t0": {"fileName": "a.pdf", "pageMode": "custom", "pageRange": "1-3"}},
                              "basic_config": {"color": False, "copies": 1, "double_sided": True}},
            "files": [{"done": True, "file_id": f"{order_id}-f{f}", "file_index": f, "key": None,
                       "name": "ab"[f] + ".pdf", "page_count": 4, "tmp_file_id": None, "type": "application/pdf"}
                      for f in range(2)],
            "status": status, "claimed_at": created + 1000, "accepted_at": created + 1000,
            "started_at": created + 1000, "finished_at": created + 30_000,
            "job_refs": [str(i * 2 + 1), str(i * 2 + 2)],
            "fail_reason": "stuck_or_unverified_in_printing (job 3)" if status == "failed" else None,
            "reported_status": status, "needs_report": None, "last_printer": "lab-KEEP",
            "created_at": created, "updated_at": created + 30_000}
    return orders


# One agent log line a second: a settings save logs one, which the program
# pushes to the page as an "agent-log" event.
LOG_LINES = harness.POST + """
const [settings] = arguments;
window.__benchFetches = 0;
document.addEventListener('tolvaske-call', (e) => {
  try { if (JSON.parse(e.detail.message).cmd === 'local_orders') window.__benchFetches++; } catch (_) {}
}, true);
const line = () => post(JSON.stringify({ cmd: 'save_server_settings', args: { settings } })).catch(() => {});
window.__benchLines = setInterval(line, 1000);
"""

# The tab buttons' clicks as the page receives them (the time the input
# event was made, before any wait for the page's thread).
RECORD_CLICKS = """
window.__benchClicks = [];
document.addEventListener('click', (e) => { if (e.target.closest('nav')) window.__benchClicks.push(e.timeStamp); }, true);
"""

# Resolves, once the view titled arguments[0] shows and a frame has been
# drawn with it, with the ms from the last tab click to that frame; given
# selectors as arguments[1], with those ms and the ms to the first frame drawn
# with an element each selects (the view's content, which may come later;
# null for one not drawn within 5 s of the click).
ANSWERED = """
const [title, contents, done] = arguments;
const clicked = window.__benchClicks.at(-1);
const shown = [() => [...document.querySelectorAll('h2')].some((h) => h.textContent === title),
               ...contents.map((selector) => () => document.querySelector(selector) !== null)];
const seen = new Set();
const took = new Map();
// What a frame's callback saw has been drawn once the next frame's comes.
const frame = () => {
  const now = performance.now();
  for (const part of seen) if (!took.has(part)) took.set(part, now - clicked);
  shown.forEach((check, part) => { if (check()) seen.add(part); });
  if (took.size < shown.length && !(took.has(0) && now - clicked > 5000)) requestAnimationFrame(frame);
  else done(contents.length === 0 ? took.get(0) : shown.map((_, part) => took.get(part) ?? null));
};
frame();
"""


# Each tab by its title and the heading its view shows first.
TABS = (("DASHBOARD", "Dashboard"), ("MACHINES", "Tolvaske Machine Control"), ("JOBS QUEUE", "Jobs Queue"),
        ("REVENUE & TXN", "Revenue & Transactions"), ("SYSTEM LOGS", "System Logs"),
        ("SETTINGS", "Server Configuration"))


def tab_switches(app, rounds=5, content=None):
    """The ms each tab switch took to be answered: through the six tabs in
    turn, `rounds` times, so each tab is opened from the one before it.
    `content`: {tab: [(name, selector), ...]}, the ms to each part of that
    tab's content drawn too, under its name."""
    content = content or {}
    app.driver.execute_script(RECORD_CLICKS)
    took = {}
    for _ in range(rounds):
        for tab, title in TABS:
            app.open_tab(tab)
            parts = content.get(tab, [])
            if parts:
                answered, *drawn = app.driver.execute_async_script(ANSWERED, title, [s for _, s in parts])
            else:
                answered, drawn = app.driver.execute_async_script(ANSWERED, title, []), []
            took.setdefault(tab, []).append(answered)
            for (name, _), ms in zip(parts, drawn):
                took.setdefault(name, []).append(ms)
            time.sleep(1)
    return took


def switch_medians(took):
    """Each tab's median and maximum, as the report's lines give them (a
    part of a tab's content that was not drawn in time is left out)."""
    lines = []
    for tab, times in took.items():
        ms = [t for t in times if t is not None]
        left_out = f" ({len(times) - len(ms)} of {len(times)} not drawn within 5 s)" if len(ms) < len(times) else ""
        lines.append(f"to {tab}: answered in {statistics.median(ms):.0f} ms median, {max(ms):.0f} ms max{left_out}"
                     if ms else f"to {tab}: never drawn within 5 s")
    return lines


def tree_memory(pid):
    """(RSS, PSS, USS) in MB of the process tree, and the web process's RSS."""
    rows = harness.process_memory(pid)
    web = sum(r[1] for r in rows if r[0].startswith("WebKitWebProces")) / 1024
    return tuple(sum(r[i] for r in rows) / 1024 for i in (1, 2, 3)), web


MEMORY_CAP_MB = int(os.environ.get("TOLVASKE_BENCH_MEMORY_CAP_MB", "8192"))


def cpu_and_memory(pid, seconds, result):
    """Waits `seconds`, sampling the CPU and memory every 5 s; the CPU over
    that time in % of one core, of all the program's processes and by kind,
    and over each 30 s of it; the memory at its end and at its highest. Stops
    early, with result["failed"], once the processes pass the cap."""
    meter = TreeCpu(pid)
    started = time.monotonic()
    samples = [(0.0, 0)]  # (seconds, ticks of all the processes)
    peak = (0.0, 0.0, 0.0)
    while time.monotonic() - started < seconds:
        time.sleep(min(5, seconds))
        samples.append((time.monotonic() - started, sum(meter.read().values())))
        memory, _ = tree_memory(pid)
        peak = max(peak, memory)
        if memory[0] > MEMORY_CAP_MB:
            result["failed"] = f"stopped after {time.monotonic() - started:.0f} s at {memory[0]:.0f} MB RSS"
            break
    took = samples[-1][0]
    used = meter.read()
    memory, web = tree_memory(pid)
    return {"cpu": sum(used.values()) / TICKS / took * 100,
            "by kind": {kind: ticks / TICKS / took * 100 for kind, ticks in used.items()},
            "slices": slice_cpu(samples, 30), "memory": memory, "web": web, "peak": peak, "took": took}


def slice_cpu(samples, length):
    """The % of one core used in each `length` s from the start, from
    (seconds, ticks) samples (taken a little over 5 s apart)."""
    slices, begin = [], samples[0]
    for sample in samples[1:]:
        if sample[0] - begin[0] >= length - 1:
            slices.append((sample[1] - begin[1]) / TICKS / (sample[0] - begin[0]) * 100)
            begin = sample
    return slices


def jobs_queue_once(count, seconds):
    """The program with `count` stored orders and a log line a second: first
    on the DASHBOARD (a fifth of the time, at most a minute), then on the
    JOBS QUEUE for `seconds`, then the tab switches."""
    home = signed_in_home()
    agent = os.path.join(home.app_data, "agent")
    os.makedirs(agent, mode=0o700, exist_ok=True)
    with open(os.path.join(agent, "orders.json"), "w") as f:
        json.dump(stored_orders(count), f, sort_keys=True, separators=(",", ":"))
    app = harness.App(home)
    result = {"orders": count}
    try:
        app.driver.set_script_timeout(600)
        app.wait_text("AGENT ONLINE", timeout=120)
        shown = Window("tolvaske_admin")
        shown.put("focused")
        pid = app.pid()
        with open(os.path.join(home.app_data, "server_settings.json")) as f:
            app.driver.execute_script(LOG_LINES, json.load(f))
        time.sleep(10)
        result["dashboard"] = cpu_and_memory(pid, min(60, seconds / 5), result)
        if "failed" in result:
            return result
        app.open_tab("JOBS QUEUE")
        started = time.monotonic()
        title = f"Print Pipeline ({count})"
        if not harness.wait_for(lambda: app.find_text(title), timeout=300, step=0.5):
            result["failed"] = f"{title!r} not shown within 300 s"
            return result
        result["first list"] = time.monotonic() - started
        fetched = app.driver.execute_script("return window.__benchFetches")
        result["jobs"] = cpu_and_memory(pid, seconds, result)
        result["fetches"] = (app.driver.execute_script("return window.__benchFetches") - fetched) / result["jobs"]["took"]
        if "failed" not in result:
            app.driver.execute_script("clearInterval(window.__benchLines)")
            result["switches"] = tab_switches(app)
    except Exception as e:  # a program that no longer answers WebDriver
        result["failed"] = f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"
    finally:
        app.stop()
        home.remove()
    return result


def jobs_queue():
    seconds = float(os.environ.get("TOLVASKE_BENCH_JOBS_SECONDS", "300"))
    counts = [int(n) for n in os.environ.get("TOLVASKE_BENCH_JOBS_ORDERS", "0,10000,100000").split(",")]
    rounds = int(os.environ.get("TOLVASKE_BENCH_JOBS_RUNS", "1"))
    print(f"The JOBS QUEUE tab with a log line a second for {seconds:.0f} s, focused, filling the screen, after the"
          f" DASHBOARD with the same lines, {rounds} run(s) of each size in turns (CPU in % of one core of all the"
          " program's processes: UI, WebKit's web and network processes; memory of all of them in MB):")
    results = []
    for run in range(rounds):
        for count in counts:
            result = jobs_queue_once(count, seconds)
            report_jobs_queue(result, next((r["jobs"] for r in results[::-1] if r["orders"] == 0 and "jobs" in r),
                                           None), run)
            results.append(result)
    if rounds > 1:
        print("  The JOBS QUEUE's CPU over the runs (goal: at most 10 %):")
        for count in counts:
            cpu = [r["jobs"]["cpu"] for r in results if r["orders"] == count and "jobs" in r]
            if cpu:
                print(f"    {count:>7} orders: {min(cpu):.1f}-{max(cpu):.1f} %, median {statistics.median(cpu):.1f} %")


def cpu_line(name, m):
    kinds = ", ".join(f"{kind} {value:4.1f}" for kind, value in m["by kind"].items())
    rss, pss, uss = m["memory"]
    return (f"{name:<10} CPU {m['cpu']:5.1f} ({kinds}); RSS {rss:6.1f} (web {m['web']:5.1f}), PSS {pss:6.1f},"
            f" USS {uss:6.1f}; peak RSS {m['peak'][0]:6.1f}")


def slices_line(slices):
    """The first 30 s (a tab's first drawing falls there) apart from the others."""
    if not slices:
        return "no whole 30 s"
    rest = f", then {min(slices[1:]):.1f}-{max(slices[1:]):.1f}" if len(slices) > 1 else ""
    return f"the first 30 s {slices[0]:.1f}{rest}"


def report_jobs_queue(r, base, run):
    """One run's figures; `base`: the tab's at 0 orders in the latest run before it, if any."""
    print(f"  {r['orders']:>7} orders, run {run + 1}:")
    for phase, name in (("dashboard", "DASHBOARD"), ("jobs", "JOBS QUEUE")):
        if phase in r:
            print(f"    {cpu_line(name, r[phase])}")
            print(f"    {'':<10} CPU over 30 s: {slices_line(r[phase]['slices'])}")
    if "jobs" in r:
        jobs, dash = r["jobs"], r["dashboard"]
        web = jobs["by kind"]["web"]
        print(f"    first list {r['first list']:.1f} s; {r['fetches']:.2f} local_orders calls/s")
        print(f"    the tab above the DASHBOARD: CPU {jobs['cpu'] - dash['cpu']:+.1f} (web {web - dash['by kind']['web']:+.1f}),"
              f" RSS {jobs['memory'][0] - dash['memory'][0]:+.1f} (web {jobs['web'] - dash['web']:+.1f})")
        if base and r["orders"] != 0:
            print(f"    above the tab at 0 orders: CPU {jobs['cpu'] - base['cpu']:+.1f} (web {web - base['by kind']['web']:+.1f}),"
                  f" RSS {jobs['memory'][0] - base['memory'][0]:+.1f} (web {jobs['web'] - base['web']:+.1f}),"
                  f" peak RSS {jobs['peak'][0] - base['peak'][0]:+.1f}")
    for line in switch_medians(r.get("switches", {})):
        print(f"    {line}")
    if "failed" in r:
        print(f"    {r['failed']}")
    sys.stdout.flush()


# ---- the tab switches with the agent log full ----

# The agent keeps its newest 400 lines (src/backend/log.cpp), and SYSTEM LOGS
# shows all that it fetches when it opens.
LOG_CAPACITY = 400

# Resolves once `count` agent log lines have been logged, one settings save
# after the other (each logs a line).
FILL_LOG = harness.POST + """
const [settings, count, done] = arguments;
let left = count;
const save = () => post(JSON.stringify({ cmd: 'save_server_settings', args: { settings } }));
const next = () => (left-- > 0 ? save().then(next, next) : done());
next();
"""

BUSY = "while True:\n    pass\n"


class Busy:
    """`count` processes that spin beside the program, on the CPUs this one
    may run on (taskset's), as other builds on a shared machine do."""

    def __init__(self, count):
        self.processes = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(count)]

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for p in self.processes:
            p.kill()
            p.wait()


def full_log_once(lines, rounds):
    """The program signed in with no stored orders, `lines` agent log lines
    logged quickly on the DASHBOARD, then the tab switches; their times by tab."""
    home = signed_in_home()
    app = harness.App(home)
    try:
        app.driver.set_script_timeout(600)
        app.wait_text("AGENT ONLINE", timeout=120)
        Window("tolvaske_admin").put("focused")
        with open(os.path.join(home.app_data, "server_settings.json")) as f:
            app.driver.execute_async_script(FILL_LOG, json.load(f), lines)
        kept = len(app.call("get_logs")["ok"])
        time.sleep(5)
        # A line the agent logs meanwhile (a failed relay sync every 7 s)
        # leaves the view the newest 300, and its last row never comes.
        lines_drawn = [("SYSTEM LOGS, its first lines", "[role=log] > *"),
                       (f"SYSTEM LOGS, all {kept} lines", f"[role=log] > :nth-child({kept})")]
        return kept, tab_switches(app, rounds, {"SYSTEM LOGS": lines_drawn})
    finally:
        app.stop()
        home.remove()


def full_log():
    lines = int(os.environ.get("TOLVASKE_BENCH_LOG_LINES", str(LOG_CAPACITY)))
    rounds = int(os.environ.get("TOLVASKE_BENCH_SWITCH_ROUNDS", "10"))
    starts = int(os.environ.get("TOLVASKE_BENCH_LOGS_RUNS", "3"))
    busy = int(os.environ.get("TOLVASKE_BENCH_BUSY", "0"))
    cpus = sorted(os.sched_getaffinity(0))
    print(f"Tab switches with {lines} agent log lines logged first (the agent keeps {LOG_CAPACITY}), {starts} program"
          f" start(s) of {rounds} rounds through the six tabs, on CPUs {','.join(map(str, cpus))}, {busy} busy"
          f" process(es) beside it, load average {os.getloadavg()[0]:.1f} at the start:")
    every = {}
    with Busy(busy):
        for run in range(starts):
            kept, took = full_log_once(lines, rounds)
            print(f"  run {run + 1}, {kept} lines kept by the agent:")
            for line in switch_medians(took):
                print(f"    {line}")
            for tab, ms in took.items():
                every.setdefault(tab, []).extend(ms)
            sys.stdout.flush()
    print(f"  all runs (load average {os.getloadavg()[0]:.1f} at the end):")
    for line in switch_medians(every):
        print(f"    {line}")


def main():
    parts = sys.argv[3:] or ["startup", "idle", "screens", "jobs", "logs"]
    if runs > 0 and "startup" in parts:
        start_up()
    if "idle" in parts:
        idle_memory()
    if "screens" in parts:
        screens()
    if "jobs" in parts:
        jobs_queue()
    if "logs" in parts:
        full_log()


def start_up():
    """The program's runs and the floor's, taken in turns so that they share
    the machine's load alike."""
    cases = (("tolvaske_admin", [harness.APP], {}), ("webkit_floor no GL", [FLOOR], NO_GL),
             ("webkit_floor", [FLOOR], {}))
    times = {label: [] for label, _, _ in cases}
    for _ in range(runs):
        for label, command, env in cases:
            times[label].append(start_up_once(command, env))

    def figures(ms):
        return f"median {statistics.median(ms):.0f} ms, min {min(ms):.0f} ms, max {max(ms):.0f} ms"

    print(f"Start-up to the first contentful paint ({runs} runs; the program's is the login card):")
    program = [t[0] * 1000 for t in times["tolvaske_admin"]]
    for label, _, _ in cases:
        from_start = [t[0] * 1000 for t in times[label]]
        from_navigation = [t[1] * 1000 for t in times[label]]
        print(f"  {label}: from the process's start {figures(from_start)}; from the page's navigation start"
              f" {figures(from_navigation)}")
    for label, _, _ in cases[1:]:
        floor = statistics.median(t[0] * 1000 for t in times[label])
        print(f"  the program takes {statistics.median(program) / floor:.2f}x {label}"
              f" ({statistics.median(program) - floor:+.0f} ms)")

if __name__ == "__main__":
    main()
