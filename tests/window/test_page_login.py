"""The page's first screens in the real window, inside the printer lab (no
network, so the web-font service is unreachable): the page and its files from
the app scheme, the login card, a login against the fake authentication
service, and the setup screen of a host without cupsfilter. Run by
tests/window/run-lab (ctest window_lab)."""

import os
import select
import socket
import stat
import subprocess
import unittest

import harness
from harness import SIGNED_IN, App, FakeAuth, Home, Png, wait_for


def setUpModule():
    harness.require_lab()


class PageTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.apps = []
        self.addCleanup(self.home.remove)

    def tearDown(self):
        for app in self.apps:
            app.stop()

    def start(self, **options):
        app = App(self.home, **options)
        self.apps.append(app)
        return app

    def assertPainted(self, app, png, *texts):
        """Each text is shown and has ink on the screenshot."""
        image = Png(png)
        for text in texts:
            self.assertGreater(app.ink_of(text, image), 0, f"{text!r} is not painted")


class LoginScreen(PageTest):
    def test_page_files_login_card_without_fonts_and_a_login(self):
        auth = FakeAuth()
        self.addCleanup(auth.stop)
        app = self.start(TOLVASKE_AUTH_URL=auth.url)

        # The page and every file it names come from the app's own scheme with their types.
        files = app.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const module = document.querySelector('script[type=module]').src;"
            "const icon = document.querySelector('link[rel=icon]').href;"
            "Promise.all([location.href, module, icon, '/placeholder.svg'].map((u) => fetch(u).then("
            "  async (r) => [new URL(r.url).pathname, r.status, r.headers.get('content-type'), (await r.text()).length])))"
            "  .then((rows) => done({ rows, type: document.contentType,"
            "    ownSheets: [...document.querySelectorAll('link[rel=stylesheet]')].filter("
            "      (l) => l.href.startsWith('tolvaske:')).length,"
            "    styleBlocks: document.querySelectorAll('style').length }));")
        page, module, icon, placeholder = files["rows"]
        self.assertEqual(files["type"], "text/html")
        self.assertEqual(page[1:3], [200, "text/html; charset=utf-8"])
        self.assertRegex(module[0], r"^/assets/index-[\w-]+\.js$")
        self.assertEqual(module[1:3], [200, "text/javascript; charset=utf-8"])
        self.assertEqual(icon[:3], ["/favicon.svg", 200, "image/svg+xml"])
        self.assertEqual(placeholder[:3], ["/placeholder.svg", 200, "image/svg+xml"])
        self.assertTrue(all(row[3] > 0 for row in files["rows"]))
        self.assertEqual(files["ownSheets"], 0)  # the stylesheet is inlined
        self.assertGreaterEqual(files["styleBlocks"], 1)

        # No font came from the web-font service; the card shows in the fall-back fonts.
        app.wait_text("System Login")
        self.assertEqual(app.driver.execute_script("return document.fonts.size"), 0)
        self.assertEqual(app.driver.execute_script(
            "return [...document.styleSheets].filter((s) => s.href && s.href.startsWith('https://'))"
            "  .map((s) => { try { return s.cssRules.length; } catch (e) { return 0; } })"
            "  .reduce((a, b) => a + b, 0)"), 0)
        texts = ("SYSTEM DAEMON v2.0", "ENV: READY", "System Login",
                 "Sign in with your admin credentials to manage this business.", "Admin ID", "Password",
                 "Enter System")
        self.assertPainted(app, app.screenshot("login-card"), *texts)
        self.assertEqual(app.field("Admin ID").get_attribute("placeholder"), "Registered mobile number")
        self.assertEqual(app.field("Password").get_attribute("placeholder"), "\u2022" * 12)

        # A refused login shows the service's own text and keeps what was typed.
        app.sign_in(password="wrong")
        png = app.screenshot("login-refused")
        self.assertPainted(app, png, "\u26a0\ufe0f Invalid credentials")
        # The warning sign is drawn as the yellow emoji, not as an empty box.
        alert = app.find_text("\u26a0\ufe0f Invalid credentials")
        self.assertTrue(any(r > 200 and g > 160 and b < 120 for r, g, b in Png(png).pixels(app.viewport_rect(alert))))
        self.assertEqual(app.field("Admin ID").get_attribute("value"), FakeAuth.USER)
        self.assertEqual(app.field("Password").get_attribute("value"), "wrong")

        # The right password reaches the administration view: unconfigured, it
        # is the server settings form filling the window.
        app.sign_in()
        app.wait_text("Server Configuration")
        self.assertPainted(app, app.screenshot("admin-settings-gate"), "Server Configuration", "SAVE & CONNECT")
        self.assertIsNone(app.find_text("System Login"))
        self.assertEqual(auth.requests[-1][0], "/auth/refresh-token")
        self.assertIn('"is_logged_in": true', self.home.session_text())

    def test_the_policy_lets_the_page_take_its_fonts_and_nothing_else(self):
        # Offline, each font request fails; only a refusal by the page's
        # content-security policy is reported as one.
        app = self.start()
        app.wait_text("System Login")
        app.wait_font_links()
        refused = app.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];" + harness.REFUSALS +
            "const sheet = (href) => new Promise((resolve) => {"
            "  const link = document.createElement('link'); link.rel = 'stylesheet'; link.media = 'print';"
            "  link.href = href; link.onload = link.onerror = () => { link.remove(); resolve(); };"
            "  document.head.append(link); });"
            "const font = (url) => new FontFace('Probe', `url(${url})`).load().then(() => {}, () => {});"
            "const own = [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => sheet(l.href));"
            "Promise.all([...own, font('https://fonts.gstatic.com/s/inter/v1/probe.woff2'),"
            "             sheet('https://example.com/fonts.css'), font('https://example.com/probe.woff2')])"
            "  .then(reported).then(done);")
        self.assertEqual(sorted(refused), ["font-src", "style-src-elem"])


class SilentFontService(PageTest):
    """The web-font service's names resolve, but its host takes connections
    and never answers (a firewall or portal that swallows them): the login
    card must not wait for its stylesheets."""

    def setUp(self):
        super().setUp()
        # A non-loopback address, so that host names are looked up at all (the
        # lab has only loopback), and the service's names on a silent peer.
        if subprocess.run("ip link add tvfont0 type veth peer name tvfont1".split()).returncode != 0:
            self.skipTest("no veth interfaces here")
        self.addCleanup(subprocess.run, "ip link del tvfont0".split())
        for command in ("ip addr add 10.77.0.1/24 dev tvfont0", "ip link set tvfont0 up", "ip link set tvfont1 up"):
            subprocess.run(command.split(), check=True)
        self.hosts = os.path.join(self.home.root, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 fonts.googleapis.com fonts.gstatic.com\n")
        self.silent = socket.create_server(("127.0.0.1", 443), backlog=64)
        self.addCleanup(self.silent.close)

    def test_login_card_paints_while_the_font_service_hangs(self):
        app = self.start(mounts=[(self.hosts, "/etc/hosts")], page_load_strategy="none")
        wait_for(lambda: app.driver.execute_script(
            "return performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint')"),
            timeout=20, step=0.2, what="a first paint while the font stylesheets hang")
        self.assertPainted(app, app.screenshot("login-card-font-service-hangs"), "System Login", "Enter System")
        self.assertEqual(app.driver.execute_script("return document.fonts.size"), 0)
        # The font host was asked: the stylesheets were not simply left out.
        wait_for(lambda: select.select([self.silent], [], [], 0)[0], 10, what="a connection to the font host")


# Stands in for apt-get on a machine that cannot reach its package sources:
# it waits until the test lets it go on, then fails as apt-get does offline.
OFFLINE_APT_GET = """#!/bin/sh
while [ ! -e '{release}' ]; do sleep 0.1; done
echo "Err:1 http://deb.debian.org/debian bookworm InRelease" >&2
echo "  Temporary failure resolving 'deb.debian.org'" >&2
echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'" >&2
exit 100
"""


class SetupScreen(PageTest):
    def test_signed_in_without_cupsfilter_shows_the_setup_screen(self):
        if not os.path.exists("/usr/sbin/cupsfilter") or not os.path.exists("/usr/bin/apt-get"):
            self.skipTest("needs /usr/sbin/cupsfilter and /usr/bin/apt-get to hide")
        self.home.store_session(SIGNED_IN)
        release = os.path.join(self.home.root, "release-apt-get")
        apt_get = os.path.join(self.home.root, "apt-get")
        with open(apt_get, "w") as f:
            f.write(OFFLINE_APT_GET.format(release=release))
        os.chmod(apt_get, stat.S_IRWXU)
        # cupsfilter is gone for the program alone; its setup's apt-get is the stand-in.
        app = self.start(mounts=[("/dev/null", "/usr/sbin/cupsfilter"), (apt_get, "/usr/bin/apt-get")])

        # The screen starts its run at once; the installation waits on the stand-in.
        app.wait_text("Installing CUPS filters")
        png = app.screenshot("setup-installing")
        self.assertPainted(app, png, "SYSTEM INIT v2.0", "PROVISIONING", "Provisioning print pipeline",
                           "Installing `cups-filters` \u2014 this can take a few minutes", "Installation progress",
                           "45%", "Provisioning\u2026")
        rows = self.rows(app)
        self.assertEqual(rows, [
            ["Detecting operating system", "READY", "Running on Linux (x86_64-bit)"],
            ["WSL2 Runtime", "SKIPPED", "Not required on this OS"],
            ["Installing CUPS filters", "INSTALLING", "Installing `cups-filters` \u2014 this can take a few minutes"],
            ["System Readiness", "PENDING"],
        ])
        self.assertFalse(app.find_text("Provisioning\u2026").is_enabled())

        # The installation fails: the screen says so and offers a retry.
        open(release, "w").close()
        app.wait_text("Setup interrupted")
        png = app.screenshot("setup-interrupted", whole_page=True)
        self.assertPainted(app, png, "Setup interrupted", "Retry Setup", "Skip")
        self.assertEqual(self.rows(app)[2][:2], ["Installing CUPS filters", "ERROR"])
        # The subtitle carries the failing step's message, which here runs long:
        # it keeps to two lines, the error box holds it whole.
        subtitle = app.find_text("Setup interrupted").find_element(harness.By.XPATH, "following-sibling::p")
        lines = app.driver.execute_script(
            "const e = arguments[0]; return e.clientHeight / parseFloat(getComputedStyle(e).lineHeight)", subtitle)
        self.assertLessEqual(lines, 2)
        self.assertIn("exited with code 100", subtitle.get_attribute("textContent"))
        alert = app.driver.execute_script("return document.querySelector('[role=alert]').textContent")
        self.assertTrue(alert.startswith("\u26a0\ufe0f `sh -c "), alert)
        self.assertIn("exited with code 100", alert)
        self.assertIn("Temporary failure resolving 'deb.debian.org'", alert)

        # Skip, at the foot of the screen (scrolled to, as a user must), leaves
        # the setup screen for the signed-in view, shown from its top.
        app.driver.execute_script("arguments[0].scrollIntoView()", app.wait_text("Skip"))
        self.assertGreater(app.driver.execute_script("return document.scrollingElement.scrollTop"), 0)
        app.click_text("Skip")
        app.wait_text("Server Configuration")
        self.assertEqual(app.driver.execute_script("return document.scrollingElement.scrollTop"), 0)
        app.screenshot("setup-skipped")

    @staticmethod
    def rows(app):
        """The step rows as shown: label, state word and message, if any."""
        return app.driver.execute_script(
            "return [...document.querySelectorAll('li')].map((li) =>"
            "  [...li.querySelectorAll('span, p')].map((e) => e.textContent).filter((t) => t !== ''))")


if __name__ == "__main__":
    unittest.main()
