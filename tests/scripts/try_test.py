"""scripts/try ends every process it started, however it ends: the window
closed after a peer died, Ctrl-C, SIGTERM (also with a program that ignores
it), and SIGKILL of the script itself, after which the next try ends what is
left and starts. Runs inside the printer lab for its avahi-daemon (root only;
skipped with 77 elsewhere), on a copy of the script in a scratch project
whose build is done: fake_services is the real one, the program a stand-in
that ends with status 0 on SIGUSR1, as when its window is closed. Its waits
are bounded by the clock, however long a check of their condition takes.

    try_test.py <fake_services program>
"""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import contextmanager

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_SERVICES = ""
STARTS_WITHIN = 60  # the try's own start: the services, the printer, its announcement, the sample PDF
ENDS_WITHIN = 20  # the peers' clean-up, a hung one included (TERM, then KILL)

STAND_IN = """#!/usr/bin/python3
# Stands in for the program: writes "pid parent-pid" to $TRY_TEST_PROGRAM and
# waits; SIGUSR1 ends it with 0 (the window closed). With TRY_TEST_HUNG set it
# ignores SIGTERM, as a program that hangs.
import os, signal, sys
signal.signal(signal.SIGUSR1, lambda *_: sys.exit(0))
if os.environ.get("TRY_TEST_HUNG"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
path = os.environ["TRY_TEST_PROGRAM"]
with open(path + ".tmp", "w") as f:
    f.write(f"{os.getpid()} {os.getppid()}")
os.rename(path + ".tmp", path)
while True:
    signal.pause()
"""


def start_time(pid):
    """The start time of a live process (a zombie is not live), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else fields[19]


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def processes_below(pid):
    """{pid: (start time, name)} of every live process below `pid`."""
    found = {}
    for listing in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(listing) as f:
                children = [int(child) for child in f.read().split()]
        except OSError:
            continue
        for child in children:
            if start_time(child):
                found[child] = (start_time(child), name_of(child))
            found.update(processes_below(child))
    return found


def still_running(processes):
    return sorted(f"{name} ({pid})" for pid, (start, name) in processes.items() if start_time(pid) == start)


def wait_for(predicate, timeout):
    """Whether `predicate` came true within `timeout` seconds."""
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.1)
    return True


def announced_tries():
    """The names of the "Tolvaske Try" printers avahi-daemon lists (one
    withdrawn while it lists them comes as "+" then "-")."""
    listing = subprocess.run(["avahi-browse", "-tp", "_ipp._tcp"], capture_output=True, text=True).stdout
    names = set()
    for event, *fields in (line.split(";") for line in listing.splitlines()):
        if len(fields) > 2 and fields[2].startswith("Tolvaske\\032Try"):
            (names.add if event == "+" else names.discard)(fields[2])
    return sorted(names)


class Try:
    """A running copy of scripts/try: its process, its program's pid and
    every process below it once the program runs."""

    def __init__(self, test, hung=False):
        self.test = test
        self.program_file = os.path.join(test.work, "program")
        if os.path.exists(self.program_file):
            os.remove(self.program_file)
        self.log = tempfile.NamedTemporaryFile("w+", dir=test.work, suffix=".log", delete=False)
        env = dict(os.environ, TRY_TEST_PROGRAM=self.program_file, TRY_TEST_HUNG="1" if hung else "")
        self.process = subprocess.Popen([os.path.join(test.work, "scripts", "try")], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        test.started.append(self)
        self.processes = {}
        started = wait_for(lambda: os.path.exists(self.program_file) or self.process.poll() is not None,
                           STARTS_WITHIN)
        test.assertTrue(started and os.path.exists(self.program_file),
                        f"the try's program did not run:\n{self.output()}")
        with open(self.program_file) as f:
            self.program, parent = map(int, f.read().split())
        test.assertEqual(parent, self.process.pid, "the program is not the script's own child")
        self.processes = processes_below(self.process.pid)
        names = sorted(name for _, name in self.processes.values())
        for peer in ("fake_services", "ippeveprinter", "avahi-publish", "tolvaske_admin"):
            test.assertIn(peer, names)

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def pid_of(self, name):
        return next(pid for pid, (_, n) in self.processes.items() if n == name)

    def close_window(self):
        os.kill(self.program, signal.SIGUSR1)

    def ends_with(self, status):
        """Asserts the script ends with `status` and leaves no process of its own."""
        try:
            self.test.assertEqual(self.process.wait(ENDS_WITHIN), status, self.output())
        except subprocess.TimeoutExpired:
            self.test.fail(f"the try did not end within {ENDS_WITHIN} s:\n{self.output()}")
        self.leaves_nothing()

    def leaves_nothing(self):
        if not wait_for(lambda: not still_running(self.processes), ENDS_WITHIN):
            self.test.fail(f"left running: {', '.join(still_running(self.processes))}\n{self.output()}")

    def kill_all(self):
        """The test's own clean-up, whatever the script left."""
        for pid, (start, _) in self.processes.items():
            if start_time(pid) == start:
                os.kill(pid, signal.SIGKILL)
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()


def printer_switched_off_then_window_closed(t):
    printer = t.pid_of("ippeveprinter")
    os.kill(printer, signal.SIGKILL)
    t.test.assertTrue(wait_for(lambda: start_time(printer) is None, 10), "the printer did not end")
    t.close_window()


# What ends the try, with a program that ignores SIGTERM or not, the
# script's exit status then and what it says.
WAYS_OUT = [
    ("the window closed", False, Try.close_window, 0, ""),
    ("the window closed after the printer died", False, printer_switched_off_then_window_closed, 0,
     "try: the printer had ended before the window closed"),
    ("Ctrl-C", False, lambda t: os.killpg(t.process.pid, signal.SIGINT), 130, ""),
    ("SIGTERM", False, lambda t: t.process.terminate(), 143, ""),
    ("SIGTERM to a try whose program hangs", True, lambda t: t.process.terminate(), 143, ""),
]


class TryEnds(unittest.TestCase):
    def setUp(self):
        self.started = []
        self.addCleanup(self.kill_started)
        self.work = tempfile.mkdtemp(prefix="tolvaske-try-test.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.makedirs(os.path.join(self.work, "scripts"))
        os.makedirs(os.path.join(self.work, "build", "tests"))
        shutil.copy(os.path.join(ROOT, "scripts", "try"), os.path.join(self.work, "scripts", "try"))
        self.write_program(os.path.join(self.work, "scripts", "build"), "#!/bin/sh\n")  # built already
        self.write_program(os.path.join(self.work, "build", "tolvaske_admin"), STAND_IN)
        os.symlink(FAKE_SERVICES, os.path.join(self.work, "build", "tests", "fake_services"))

    @contextmanager
    def case(self, what):
        """One case of a table; whatever its tries left is killed after it."""
        with self.subTest(what):
            try:
                yield
            finally:
                self.kill_started()

    def kill_started(self):
        for t in self.started:
            t.kill_all()
        self.started.clear()

    def announced(self, count):
        """Waits for avahi-daemon to list `count` try printers."""
        self.assertTrue(wait_for(lambda: len(announced_tries()) == count, 10), f"listed: {announced_tries()}")

    @staticmethod
    def write_program(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def test_every_way_out_ends_every_peer(self):
        for what, hung, end, status, said in WAYS_OUT:
            with self.case(what):
                t = Try(self, hung)
                end(t)
                t.ends_with(status)
                self.assertIn(said, t.output())
                self.announced(0)

    def test_a_try_after_a_killed_one_ends_what_is_left_and_starts(self):
        for hung in (False, True):
            with self.case("with a program that hangs" if hung else "with a program that ends on SIGTERM"):
                first = Try(self, hung)
                first.process.kill()
                first.process.wait()
                if not hung:
                    first.leaves_nothing()
                second = Try(self)
                first.leaves_nothing()
                self.announced(1)
                second.close_window()
                second.ends_with(0)

    def test_a_second_try_beside_a_running_one_is_refused(self):
        first = Try(self)
        second = subprocess.run([os.path.join(self.work, "scripts", "try")], capture_output=True, text=True,
                                timeout=STARTS_WITHIN)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn("a try is running already", second.stderr)
        self.assertEqual(len(still_running(first.processes)), len(first.processes), "the running try was disturbed")
        first.close_window()
        first.ends_with(0)


# The script's wait_for itself ($1 is the script), given a condition whose
# checks are counted in the file $CHECKS and a bound in tenths of a second,
# as its callers give them.
WAIT_FOR = """set -euo pipefail
eval "$(sed -n '/^wait_for() {/,/^}/p' "$1")"
check() { echo >>"$CHECKS"; eval "$CHECK"; }
wait_for check
"""

# Conditions for the script's wait_for: what a check does, the bound, whether
# it holds in the end, and at most how many checks it may take. A check of
# 0.5 s against a bound of 2 s: a wait that counts checks instead of time
# makes all 20 the bound allows 0.1 s each (12 s); by the clock, 4 or 5.
CONDITIONS = [
    ("a slow check that never holds", "sleep 0.5; false", 20, False, 10),
    ("a quick check that never holds", "false", 10, False, None),
    ("a check that holds the third time", '[ "$(wc -l <"$CHECKS")" -ge 3 ]', 100, True, 3),
]


class TryWaits(unittest.TestCase):
    def test_a_wait_is_bounded_by_the_clock(self):
        for what, check, within, holds, most_checks in CONDITIONS:
            with self.subTest(what), tempfile.NamedTemporaryFile() as checks:
                started = time.monotonic()
                env = dict(os.environ, CHECKS=checks.name, CHECK=check, within=str(within))
                run = subprocess.run(["bash", "-c", WAIT_FOR, "wait", os.path.join(ROOT, "scripts", "try")],
                                     env=env, capture_output=True, text=True, timeout=120)
                waited = time.monotonic() - started
                made = len(checks.read().splitlines())
                self.assertEqual(run.returncode, 0 if holds else 1, run.stderr)
                self.assertGreaterEqual(made, 1)
                if most_checks is not None:
                    self.assertLessEqual(made, most_checks, f"{made} checks in {waited:.1f} s")
                if not holds:
                    self.assertGreaterEqual(waited, within / 10, f"gave up early, after {made} checks")


if __name__ == "__main__":
    FAKE_SERVICES = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
