"""Drives the real program in its window: WebKitWebDriver starts it with the
test switch, each run in a home directory of its own. Used by the window tests
and the window benchmarks; run under a virtual display (xvfb-run -a).

What a test has at hand:
- Home: a private home with its own XDG directories; store_session,
  store_printers (the agent's machines.json; see printer_profile).
- App(home, mounts=[(source, target)], page_load_strategy="normal", **env):
  the program in its window (TOLVASKE_APP=<path> among env starts that in
  its place, e.g. scripts/try, which runs the program). With mounts it runs
  in a private mount namespace with each source bound over its target (root
  only), to take a host tool away from the program alone, e.g.
  ("/dev/null", "/usr/sbin/cupsfilter").
  The bridge as the page uses it: call, post (POST is its script),
  record_events, events.
  The page as a user sees it: find_text / find_texts / wait_text /
  wait_text_gone / click_text (elements by their visible text, as written or
  as upper-cased by CSS), field / type_into (a form field by its label),
  page_text, sign_in (the login card), configure_servers (the server settings
  form), open_tab (the admin shell's tabs), resize, wait_font_links (the
  web fonts' links, added after the first paint).
  Pictures: screenshot(name, whole_page=False) waits for the page to settle
  and also saves <name>.png under $TOLVASKE_SCREENSHOTS when that is set;
  ink_of(text, image) tells whether a text was painted; Png decodes a shot.
  close_window, stop, pid, exit_status; process_tree / process_memory.
- x_windows, x_focus and other_window: the X windows, and the focus moved
  between them as a person switching programs does (xdotool).
- WindowColours(title, points): from before the window shows, what the X
  screen holds at a few points of it, sampled every few milliseconds in a
  thread of its own (what shows before WebDriver can take a screenshot).
- FakeAuth: the authentication service on loopback (one operator).
- FakeServices: the tests' fake_services program (the relay and central
  services with their control API): add_order, requests, state, reply.
- lab(name): the printer lab's TOLVASKE_LAB_<name> (None outside it);
  require_lab() skips a test module outside the lab (tests/window/run-lab);
  use_lab_peers(test) gives a lab test its home, FakeAuth and FakeServices.
"""

import atexit
import ctypes
import ctypes.util
import http.server
import inspect
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
import zlib

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.service import Service

APP = os.environ.get("TOLVASKE_APP", "")
FAKE_SERVICES = os.environ.get("TOLVASKE_FAKE_SERVICES", "")
SCREENSHOTS = os.environ.get("TOLVASKE_SCREENSHOTS", "")
DRIVER = "/usr/bin/WebKitWebDriver"
LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launch-app")
APP_ID = "com.tolvaske.admin"
START_URL = "tolvaske://localhost/index.html"
AGENT_STARTED = "[AGENT] started — relay sync + print worker online"


# The page's way to the program (src/shell/bridge.h): post(message) hands one
# message to the bridge's relay and resolves with the answer's text; it
# rejects at once where no relay takes the call.
POST = """
const post = (message) => new Promise((resolve, reject) => {
  const id = window.__testCallId = (window.__testCallId || 0) - 1;
  const answered = (event) => {
    if (!event.detail || event.detail.id !== id) return;
    document.removeEventListener('tolvaske-answer', answered);
    if ('failed' in event.detail) reject(event.detail.failed); else resolve(event.detail.text);
  };
  document.addEventListener('tolvaske-answer', answered);
  if (document.dispatchEvent(new CustomEvent('tolvaske-call', { detail: { id, message }, cancelable: true }))) {
    document.removeEventListener('tolvaske-answer', answered);
    reject('no bridge here');
  }
});
"""

# Collects the page's content-security refusals from now on; reported()
# resolves with their directives once every refusal so far has been reported
# (each comes as a task of its own: a last refused image marks the end).
REFUSALS = """
const refused = [];
document.addEventListener('securitypolicyviolation', (e) => refused.push([e.violatedDirective, e.blockedURI]));
const reported = () => new Promise((resolve) => {
  const mark = (uri) => uri.startsWith('http://127.0.0.2:9');
  new Image().src = 'http://127.0.0.2:9/end-of-refusals';
  const until = Date.now() + 10000;
  const check = () => refused.some(([, uri]) => mark(uri)) || Date.now() > until
    ? resolve(refused.filter(([, uri]) => !mark(uri)).map(([directive]) => directive)) : setTimeout(check, 20);
  check();
});
"""


def closed_port():
    """A loopback port nothing listens on: the relay and central services the
    agent may try to reach during a test."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WaitTimeout(AssertionError):
    """What a test waited for did not come in time."""


def wait_for(predicate, timeout=10.0, step=0.05, what=None, detail=None):
    """Calls `predicate` until it gives a true value, and returns that value.
    Without one after `timeout` seconds, fails with what was waited for
    (`what`, else the predicate's source) and the text of `detail()`."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            message = f"waited {timeout} s in vain for {what or _source_of(predicate)}"
            if detail is not None:
                message += f"\n{detail()}"
            raise WaitTimeout(message)
        time.sleep(step)


def _source_of(predicate):
    try:
        return inspect.getsource(predicate).strip()
    except (OSError, TypeError):
        return getattr(predicate, "__qualname__", repr(predicate))


def process_tree(pid):
    """`pid` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def process_memory(pid):
    """(name, RSS, PSS, USS) in kB of `pid` and of each process below it (the
    program and WebKit's web and network processes). USS is the memory no
    other process shares at that moment."""
    rows = []
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                values = {k: int(v.split()[0]) for k, v in (line.split(":", 1) for line in f if ":" in line)
                          if k in ("Rss", "Pss", "Private_Clean", "Private_Dirty")}
        except OSError:
            continue
        rows.append((name, values["Rss"], values["Pss"], values["Private_Clean"] + values["Private_Dirty"]))
    return rows


class Home:
    """A private home with its own XDG directories."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tolvaske-window-")
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "runtime")
        for d in (self.data, self.config, self.runtime):
            os.makedirs(d, mode=0o700)
        self.app_data = os.path.join(self.data, APP_ID)

    def env(self, **extra):
        port = closed_port()
        env = dict(os.environ)
        env.update(HOME=self.root, XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config,
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"), XDG_RUNTIME_DIR=self.runtime,
                   TOLVASKE_RELAY_URL=f"http://127.0.0.1:{port}", TOLVASKE_CENTRAL_URL=f"http://127.0.0.1:{port}",
                   TOLVASKE_AUTH_URL=f"http://127.0.0.1:{port}/auth", TOLVASKE_TEST_AUTOMATION="1")
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def store_session(self, session):
        os.makedirs(self.app_data, mode=0o700, exist_ok=True)
        with open(os.path.join(self.app_data, "auth_state.json"), "w") as f:
            json.dump(session, f)

    def store_printers(self, *profiles):
        """Writes the agent's printer registry (machines.json) holding these
        profiles (see printer_profile)."""
        agent = os.path.join(self.app_data, "agent")
        os.makedirs(agent, mode=0o700, exist_ok=True)
        with open(os.path.join(agent, "machines.json"), "w") as f:
            json.dump({p["name"]: p for p in profiles}, f)

    def session_text(self):
        with open(os.path.join(self.app_data, "auth_state.json")) as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


SIGNED_IN = {"is_logged_in": True, "user_id": "op1", "user_type": "staff", "permission": ["print"],
             "business": "B1", "location_id": "L1"}


def printer_profile(name, uri, enabled=True, pages=1000, priority=None, nickname=None, colour=False,
                    duplex=False):
    """A stored printer as the agent keeps it in machines.json. Enabled with
    pages left, it is taken for orders once the agent's state refresh has
    found it idle and accepting."""
    return {"name": name, "uri": uri,
            "config": {"nickname": nickname or name, "enabled": enabled, "duplex": duplex, "color": colour,
                       "priority": priority, "page_count": pages, "single_black": 2.0, "double_black": 3.0,
                       "single_color": 10.0, "double_color": 15.0},
            "state": {"printer_accepting_jobs": None, "printer_state": None, "printer_state_reasons": None,
                      "printer_marker_level": None},
            "operational": False, "active_orders": [], "successful_jobs": 0, "last_configured": 0,
            "last_state_checked": 0}


class App:
    """The program in its window, driven through WebDriver."""

    _runs = 0

    def __init__(self, home, mounts=(), page_load_strategy="normal", **env):
        App._runs += 1
        run = os.path.join(home.root, f"run{App._runs}")
        os.makedirs(run)
        self.pid_file = os.path.join(run, "pid")
        self.exit_file = os.path.join(run, "exit")
        self.driver_log = os.path.join(run, "driver.log")
        if mounts:
            env["TOLVASKE_TEST_MOUNTS"] = "\n".join(f"{source}:{target}" for source, target in mounts)
        env.setdefault("TOLVASKE_APP", APP)
        env = home.env(TOLVASKE_PID_FILE=self.pid_file, TOLVASKE_EXIT_FILE=self.exit_file, **env)
        options = Options()
        options.page_load_strategy = page_load_strategy  # "none": commands do not wait for the page's load
        options.binary_location = LAUNCHER
        options.set_capability("browserName", "tolvaske_admin")
        self.service = Service(DRIVER, env=env, log_path=self.driver_log)
        self.service.start()
        self.driver = None
        self.processes = []  # the program and WebKit's processes of it
        try:
            self.driver = webdriver.Remote(command_executor=self.service.service_url, options=options)
        except Exception:
            self.stop()
            raise
        self.processes = process_tree(self.pid())

    def pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def exit_status(self):
        try:
            with open(self.exit_file) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def post(self, message):
        """Posts one message to the bridge as the page does; the promise's value."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];" + POST +
            "post(arguments[0]).then(done, (e) => done({ rejected: String(e) }));", message)

    def call(self, cmd, args=None):
        """One call: the answer envelope, {"ok": ...} or {"err": ...}."""
        message = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
        return json.loads(self.post(json.dumps(message)))

    def commands_served(self):
        return self.call("login_status") != {"err": "command login_status not found"}

    def record_events(self):
        """Records every event the page is given, and listens to both."""
        self.driver.execute_script(
            "window.__testEvents = [];"
            "const page = window.__TOLVASKE_EVENT__;"
            "window.__TOLVASKE_EVENT__ = (event, payload) => {"
            "  window.__testEvents.push([event, payload]); if (page) page(event, payload); };")
        for event in ("agent-log", "setup-progress"):
            assert self.call("plugin:event|listen", {"event": event}) == {"ok": None}

    def events(self, name=None):
        recorded = self.driver.execute_script("return window.__testEvents || []")
        return [(e, json.loads(p)) for e, p in recorded if name is None or e == name]

    # ---- the page as a user sees it ----

    # The innermost shown elements whose text, as written or as shown (after
    # CSS upper-casing), is `text` (or holds it, with exact false).
    _FIND_TEXTS = """
        const findTexts = (text, exact, root) => {
          const norm = (s) => (s || '').replace(/\\s+/g, ' ').trim();
          const fits = (t) => exact ? t === text : t.includes(text);
          const folded = text.toLowerCase();
          const matches = (e) => {
            const written = norm(e.textContent);
            if (fits(written)) return true;
            const lower = written.toLowerCase();
            if (!(exact ? lower === folded : lower.includes(folded))) return false;
            return fits(norm(e.innerText));
          };
          const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
          return [...(root || document.body).querySelectorAll('*')].filter(
            (e) => matches(e) && shown(e) && ![...e.children].some(matches));
        };
    """

    def find_texts(self, text, exact=True, within=None):
        return self.driver.execute_script(self._FIND_TEXTS + "return findTexts(...arguments);", text, exact, within)

    def find_text(self, text, exact=True, within=None):
        """The first shown element with that text, or None."""
        found = self.find_texts(text, exact, within)
        return found[0] if found else None

    def wait_text(self, text, timeout=20, exact=True, within=None):
        """Waits for an element with that text; fails the test with the
        page's text when none comes."""
        return wait_for(lambda: self.find_text(text, exact, within), timeout, step=0.2,
                        what=f"{text!r} on the page", detail=lambda: f"the page reads:\n{self.page_text()}")

    def wait_text_gone(self, text, timeout=20, exact=True):
        wait_for(lambda: not self.find_text(text, exact), timeout, step=0.2, what=f"{text!r} to leave the page")

    def click_text(self, text, timeout=20, exact=True, within=None):
        """Clicks the element with that text (a button's label clicks the button)."""
        element = self.wait_text(text, timeout, exact, within)
        element.click()
        return element

    def page_text(self):
        """What the page shows, as text."""
        return self.driver.execute_script("return document.body.innerText")

    def field(self, label, timeout=20):
        """The input of a form field, found by its label's text or its placeholder."""
        def lookup():
            return self.driver.execute_script(self._FIND_TEXTS + """
                const [label] = arguments;
                for (const e of findTexts(label, true, null)) {
                  const owner = e.closest('label');
                  if (owner && owner.control) return owner.control;
                  if (e.id) {
                    const named = document.querySelector(`[aria-labelledby~="${CSS.escape(e.id)}"]`);
                    if (named) return named;
                  }
                }
                return [...document.querySelectorAll('input, textarea')].find((i) => i.placeholder === label) || null;
            """, label)
        return wait_for(lookup, timeout, step=0.2, what=f"a field {label!r} on the page",
                        detail=lambda: f"the page reads:\n{self.page_text()}")

    def type_into(self, label, value):
        """Replaces the text of a form field as a user types it."""
        element = self.field(label)
        element.click()
        element.send_keys(Keys.CONTROL, "a")
        element.send_keys(Keys.BACKSPACE)
        if value:
            element.send_keys(value)
        return element

    def sign_in(self, user=None, password=None):
        """Fills in the login card and presses "Enter System"."""
        self.type_into("Admin ID", FakeAuth.USER if user is None else user)
        self.type_into("Password", FakeAuth.PASSWORD if password is None else password)
        self.click_text("Enter System")

    def configure_servers(self, relay, central, secret="", key=""):
        """Fills in the server settings form shown (the full-page gate or the
        SETTINGS tab) and saves it with "SAVE & CONNECT"."""
        self.type_into("Relay URL", relay)
        self.type_into("Central URL", central)
        self.type_into("Central API Secret", secret)
        self.type_into("Machine Key", key)
        self.click_text("SAVE & CONNECT")

    def open_tab(self, title):
        """Chooses a tab of the admin shell by its title ("JOBS QUEUE", ...)."""
        self.click_text(title, within=self.driver.find_element(By.TAG_NAME, "nav"))

    def wait_font_links(self):
        """Waits for the page's three web-font stylesheet links, which it adds
        once its first screen has been painted."""
        wait_for(lambda: self.driver.execute_script("return document.querySelectorAll('link[rel=stylesheet]').length")
                 == 3, what="the three web-font links")

    def viewport_rect(self, element):
        """The element's box in the window ({x, y, width, height}), which is
        where it shows on a screenshot (WebDriver's rect counts from the
        document's top)."""
        return self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return {x: r.x, y: r.y, width: r.width, height: r.height};",
            element)

    def ink_of(self, text, image=None):
        """How many pixels of the element with that text stand out from its
        background (Png.ink) on `image` (a Png of the window); an element
        outside the window is scrolled into view and shot anew."""
        element = self.wait_text(text)
        rect = self.viewport_rect(element)
        inside = (rect["x"] >= 0 and rect["y"] >= 0 and rect["x"] + rect["width"] <= image.width
                  and rect["y"] + rect["height"] <= image.height) if image else False
        if not inside:
            self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
            self.settle()
            rect = self.viewport_rect(element)
            image = Png(self.shot())
        return image.ink(rect)

    def resize(self, width, height):
        """Gives the window this size (the page's viewport; no window
        manager runs under Xvfb, so the window is not maximised there)."""
        self.driver.set_window_rect(width=width, height=height)
        wait_for(lambda: self.driver.execute_script("return [innerWidth, innerHeight]") == [width, height],
                 what=f"a viewport of {width}x{height}",
                 detail=lambda: self.driver.execute_script("return [innerWidth, innerHeight]"))

    def settle(self, timeout=10):
        """Waits until the page's transitions and finite animations have
        run (pulsing dots go on for ever and are not waited for), then for
        two more frames: WebKit's screenshot is the last frame drawn."""
        wait_for(lambda: self.driver.execute_script(
            "return document.getAnimations().every((a) => a.playState !== 'running'"
            "  || a.effect.getComputedTiming().iterations === Infinity)"), timeout, step=0.1,
                 what="the page's finite animations to end")
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));")

    # WebKit's screenshot is the next frame it draws, and a page that does not
    # change draws none (the web view draws without GL compositing): for a
    # few seconds a one-pixel mark in the bottom-left corner changes, nearly
    # transparent, ten times a second.
    _REPAINT = """
        let mark = document.getElementById('__testRepaint');
        if (!mark) {
          mark = document.createElement('div');
          mark.id = '__testRepaint';
          mark.style.cssText = 'position:fixed;left:0;bottom:0;width:1px;height:1px;pointer-events:none;'
            + 'z-index:2147483647';
          mark.style.setProperty('background', 'rgba(0,0,0,0.01)', 'important');
          document.documentElement.append(mark);
        }
        clearInterval(window.__testRepaintTimer);
        let left = 30;
        window.__testRepaintTimer = setInterval(() => {
          mark.style.opacity = mark.style.opacity === '0.5' ? '1' : '0.5';
          if (--left === 0) clearInterval(window.__testRepaintTimer);
        }, 100);
    """

    def shot(self):
        """The window as PNG bytes, as it is now."""
        self.driver.execute_script(self._REPAINT)
        return self.driver.get_screenshot_as_png()

    def screenshot(self, name, whole_page=False):
        """The window as PNG bytes, once the page has settled; also saved as
        <name>.png under $TOLVASKE_SCREENSHOTS when that is set. With
        whole_page the window is made as tall as the page for the shot."""
        self.settle()
        size = None
        if whole_page:
            size = self.driver.execute_script("return [innerWidth, innerHeight]")
            height = self.driver.execute_script("return document.documentElement.scrollHeight")
            if height > size[1]:
                self.resize(size[0], height)
                self.settle()
        png = self.shot()
        if size and self.driver.execute_script("return innerHeight") != size[1]:
            self.resize(*size)
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            with open(os.path.join(SCREENSHOTS, f"{name}.png"), "wb") as f:
                f.write(png)
        return png

    def close_window(self, timeout=20):
        """Closes the window as the page may; the program's exit status."""
        self.driver.execute_script("setTimeout(() => window.close(), 50)")
        wait_for(lambda: self.exit_status() is not None, timeout, what="the program to end")
        return self.exit_status()

    def stop(self):
        """Ends the session, the program and WebKit's processes of it."""
        pid = self.pid()
        tree = set(self.processes) | set(process_tree(pid) if pid else [])
        if self.driver:
            try:
                self.driver.quit()
            except WebDriverException:
                pass  # the program may have gone first
            self.driver = None
        self.service.stop()
        if pid and self.exit_status() is None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # WebKit's processes end once the program has gone; until then they may write to the home.
        wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in tree), 30,
                 what="the program's processes to end")


class FakeAuth:
    """The authentication service on loopback: one operator and password."""

    USER, PASSWORD = "operator", "correct horse"
    ACCESS, REFRESH = "ACCESS-TOKEN-5b1f", "REFRESH-TOKEN-9e2c"

    def __init__(self):
        self.requests = []
        auth = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                auth.requests.append((self.path, body))
                sent = json.loads(body or b"null")
                if self.path == "/auth/refresh-token" and sent == {"id": auth.USER, "key": auth.PASSWORD}:
                    status, answer = 200, {
                        "success": True, "access_token": auth.ACCESS, "token": auth.REFRESH,
                        "token_type": "Bearer", "expires_in": 3600,
                        "payload": {"u_id": "op1", "u_type": "staff", "permission": ["print"],
                                    "business": "B1", "location_id": "L1"}}
                else:
                    status, answer = 401, {"message": "Invalid credentials"}
                data = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/auth"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class FakeServices:
    """The tests' fake_services program: the fake relay and central services
    on loopback, driven through its control API (tests/fake_services_main.cpp).
    Point the agent at relay_url and central_url (configure_servers)."""

    def __init__(self):
        if not FAKE_SERVICES:
            raise unittest.SkipTest("TOLVASKE_FAKE_SERVICES names no fake_services program")
        self.process = subprocess.Popen([FAKE_SERVICES], stdout=subprocess.PIPE, text=True)
        ports = json.loads(self.process.stdout.readline())
        self.relay_url = f"http://127.0.0.1:{ports['relay']}"
        self.central_url = f"http://127.0.0.1:{ports['central']}"
        self.control_url = f"http://127.0.0.1:{ports['control']}"

    def _control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control_url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    def add_order(self, order_id, pdf=None, pages=1, location="L1", **fields):
        """Offers a paid order with one PDF file (`pdf`, a path; the lab's
        three-page PDF by default) at the relay; `fields` go into the order as
        the relay sends it (name, cost, createdAt, configuration, ...). The
        relay lists it until "completed" or "failed" is reported for it."""
        file_id = f"{order_id}-f0"
        order = {"order_id": order_id, "location_id": location, "pay_status": "paid", "configuration": None,
                 "files": [{"file_id": file_id, "name": f"{order_id}.pdf", "type": "application/pdf",
                            "pageCount": pages}]}
        order.update(fields)
        source = pdf or lab("PDF")
        assert source, "no PDF given and no printer lab"
        files = {file_id: {"path": os.path.abspath(source)}}
        self._control("POST", "/orders", {"order": order, "files": files})
        return order

    def requests(self, service=None, path=None):
        """Every request the services received, in order, optionally only
        those of one service ("relay", "central") and path."""
        return [r for r in self._control("GET", "/requests")
                if (service is None or r["service"] == service) and (path is None or r["path"] == path)]

    def state(self):
        """{order_id: {"accepted": n, "job_status": "..."}}."""
        return self._control("GET", "/state")

    def reply(self, service, method, path, status, body="{}", times=1, delay_ms=0):
        """The next `times` requests of a route get this answer (-1: all)."""
        self._control("POST", "/replies", {"service": service, "method": method, "path": path, "status": status,
                                           "body": body, "times": times, "delay_ms": delay_ms})

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def lab(name):
    """The printer lab's TOLVASKE_LAB_<name> (tests/printer_lab/lab-inner.sh),
    or None outside the lab."""
    return os.environ.get(f"TOLVASKE_LAB_{name}")


def require_lab():
    """Skips the calling test module outside the printer lab (its tests run
    through tests/window/run-lab)."""
    if not lab("PDF_URI") or not FAKE_SERVICES:
        raise unittest.SkipTest("needs the printer lab and the fake services: ctest -R window_lab (root)")


def use_lab_peers(test):
    """Gives a lab test its own home, authentication service and fake relay
    and central services (test.home, test.auth, test.services), each removed
    when the test ends."""
    test.home = Home()
    test.addCleanup(test.home.remove)
    test.auth = FakeAuth()
    test.addCleanup(test.auth.stop)
    test.services = FakeServices()
    test.addCleanup(test.services.stop)


def x_info(window_id):
    info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True, check=True).stdout
    return dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)


def x_windows(title):
    """The ids of the shown top-level X windows named `title`."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    named = [line.split()[0] for line in tree.splitlines() if f'"{title}":' in line]
    return [w for w in named if _viewable(w)]


def _viewable(window_id):
    try:
        return x_info(window_id).get("Map State") == "IsViewable"
    except subprocess.CalledProcessError:
        return False  # gone since the listing


def x_properties(window_id, *names):
    return subprocess.run(["xprop", "-id", window_id, *names], capture_output=True, text=True, check=True).stdout


def x_focus(window_id):
    """Gives the X focus to the window (xdotool; no window manager needed)."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window_id], check=True, capture_output=True)


_other_window = []


def other_window():
    """A small window of another program (xev, started once) to give the focus
    to. Not the root window: with the focus there, X gives it to the window
    under the pointer, which is ours when it fills the screen."""
    if not _other_window:
        program = subprocess.Popen(["xev", "-geometry", "16x16+0+0", "-name", "tolvaske_other", "-event", "focus"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        atexit.register(program.kill)
        found = wait_for(lambda: x_windows("tolvaske_other"), timeout=30)
        if not found:
            raise RuntimeError("xev's window did not show")
        _other_window.append(found[0])
    return _other_window[0]


class WindowColours:
    """Samples the (red, green, blue) at `points` ((x, y) in the window) of
    the first shown X window named `title`, from start() until stop(), which
    returns each change as (seconds since start, [colour per point])."""

    _ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

    def __init__(self, title, points):
        self.title, self.points = title, points
        self.changes, self.running = [], False
        x = self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window that goes away between two samples is an X error, which by default ends the process.
        self._ignore = self._ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self._ignore)

    def start(self):
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def stop(self):
        self.running = False
        self.thread.join()
        return self.changes

    def _sample(self):
        x, began = self.x, time.monotonic()
        display = x.XOpenDisplay(None)
        window = None
        try:
            while self.running:
                if window is None:
                    found = x_windows(self.title)
                    window = int(found[0], 16) if found else None
                    continue
                colours = []
                for px, py in self.points:
                    image = x.XGetImage(display, window, px, py, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
                    if not image:  # a window of an earlier run, gone meanwhile
                        window = None
                        break
                    value = x.XGetPixel(image, 0, 0)
                    x.XDestroyImage(image)
                    colours.append(((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF))
                if len(colours) == len(self.points) and (not self.changes or self.changes[-1][1] != colours):
                    self.changes.append((round(time.monotonic() - began, 3), colours))
                time.sleep(0.003)
        finally:
            x.XCloseDisplay(display)


class Png:
    """An 8-bit RGB or RGBA PNG, decoded: pixel(x, y) is (red, green, blue)."""

    def __init__(self, png):
        assert png[:8] == b"\x89PNG\r\n\x1a\n"
        at, data = 8, b""
        while at < len(png):
            length, kind = struct.unpack(">I4s", png[at:at + 8])
            chunk = png[at + 8:at + 8 + length]
            if kind == b"IHDR":
                self.width, self.height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            elif kind == b"IDAT":
                data += chunk
            at += 12 + length
        assert depth == 8 and colour in (2, 6), (depth, colour)
        self.size = size = 3 if colour == 2 else 4
        stride = self.width * size
        raw = zlib.decompress(data)
        self.rows = []
        previous = bytearray(stride)
        for row in range(self.height):
            start = row * (stride + 1)
            kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
            for i in range(stride):
                left = line[i - size] if i >= size else 0
                up = previous[i]
                corner = previous[i - size] if i >= size else 0
                if kind == 1:
                    line[i] = (line[i] + left) & 0xFF
                elif kind == 2:
                    line[i] = (line[i] + up) & 0xFF
                elif kind == 3:
                    line[i] = (line[i] + (left + up) // 2) & 0xFF
                elif kind == 4:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                    line[i] = (line[i] + predictor) & 0xFF
            self.rows.append(line)
            previous = line

    def pixel(self, x, y):
        at = x * self.size
        return tuple(self.rows[y][at:at + 3])

    def pixels(self, rect):
        """Every (red, green, blue) inside `rect` ({x, y, width, height} in
        CSS pixels of the window, as getBoundingClientRect gives it)."""
        x0, y0 = max(0, int(rect["x"])), max(0, int(rect["y"]))
        x1 = min(self.width, int(rect["x"] + rect["width"]))
        y1 = min(self.height, int(rect["y"] + rect["height"]))
        return [self.pixel(x, y) for y in range(y0, y1) for x in range(x0, x1)]

    def ink(self, rect, background=None, threshold=96):
        """How many pixels of `rect` stand out from `background` (by default
        the rect's top-left pixel) by more than `threshold`, summed over the
        three channels: text painted there shows as ink."""
        pixels = self.pixels(rect)
        base = background or (pixels[0] if pixels else None)
        return sum(1 for p in pixels if sum(abs(a - b) for a, b in zip(p, base)) > threshold)


def png_pixel(png, x, y):
    """The (red, green, blue) of one pixel of an 8-bit RGB or RGBA PNG."""
    return Png(png).pixel(x, y)
