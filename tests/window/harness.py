"""Drives the real program in its window: WebKitWebDriver starts it with the
test switch, each run in a home directory of its own. Used by the window tests
and the start-up benchmark; run under a virtual display (xvfb-run -a)."""

import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import zlib

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.service import Service

APP = os.environ.get("TOLVASKE_APP", "")
DRIVER = "/usr/bin/WebKitWebDriver"
LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launch-app")
APP_ID = "com.tolvaske.admin"
START_URL = "tolvaske://localhost/index.html"
AGENT_STARTED = "[AGENT] started — relay sync + print worker online"


def closed_port():
    """A loopback port nothing listens on: the relay and central services the
    agent may try to reach during a test."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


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

    def session_text(self):
        with open(os.path.join(self.app_data, "auth_state.json")) as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


SIGNED_IN = {"is_logged_in": True, "user_id": "op1", "user_type": "staff", "permission": ["print"],
             "business": "B1", "location_id": "L1"}


class App:
    """The program in its window, driven through WebDriver."""

    _runs = 0

    def __init__(self, home, **env):
        App._runs += 1
        run = os.path.join(home.root, f"run{App._runs}")
        os.makedirs(run)
        self.pid_file = os.path.join(run, "pid")
        self.exit_file = os.path.join(run, "exit")
        self.driver_log = os.path.join(run, "driver.log")
        env = home.env(TOLVASKE_APP=APP, TOLVASKE_PID_FILE=self.pid_file, TOLVASKE_EXIT_FILE=self.exit_file, **env)
        options = Options()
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
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.tolvaske.postMessage(arguments[0])"
            "  .then(done, (e) => done({ rejected: String(e) }));", message)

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

    def close_window(self, timeout=20):
        """Closes the window as the page may; the program's exit status."""
        self.driver.execute_script("setTimeout(() => window.close(), 50)")
        wait_for(lambda: self.exit_status() is not None, timeout)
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
        wait_for(lambda: not any(os.path.exists(f"/proc/{p}") for p in tree))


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


def x_info(window_id):
    info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True, check=True).stdout
    return dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)


def x_windows(title):
    """The ids of the shown top-level X windows named `title`."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    named = [line.split()[0] for line in tree.splitlines() if f'"{title}":' in line]
    return [w for w in named if x_info(w).get("Map State") == "IsViewable"]


def x_properties(window_id, *names):
    return subprocess.run(["xprop", "-id", window_id, *names], capture_output=True, text=True, check=True).stdout


def png_pixel(png, x, y):
    """The (red, green, blue) of one pixel of an 8-bit RGB or RGBA PNG."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, data = 8, b""
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        chunk = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            data += chunk
        at += 12 + length
    assert depth == 8 and colour in (2, 6), (depth, colour)
    size = 3 if colour == 2 else 4
    stride = width * size
    raw = zlib.decompress(data)
    previous = bytearray(stride)
    for row in range(y + 1):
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
        previous = line
    return tuple(previous[x * size:x * size + 3])
