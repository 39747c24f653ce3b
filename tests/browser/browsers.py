"""Real browsers, headless, on loopback, for the extension and its host: a test site that sets
a login cookie and serves a file behind it, Chromium through chromedriver's WebDriver HTTP API,
Firefox through Marionette, and the tessel window of a private user (its own XDG folders).

Used by browser_test.py (the tests) and bench/browser/run (the click-to-row figures)."""

import hashlib
import http.server
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

CHROMIUM = "/usr/lib/chromium/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
FIREFOX = "/usr/bin/firefox-esr"
WEBDRIVER_ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

FILE_NAME = "tessel report.bin"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, seconds):
    """check() until it returns something true, for at most seconds."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.01)


class Site:
    """Two origins: the page's (http://localhost:A), which sets the session cookie and answers
    /get/NAME only to a request that carries it, with a redirect to the file's (http://127.0.0.1:B),
    which serves the bytes (ranges, HEAD) under a Content-Disposition name. Every request is
    logged with its origin and its Cookie header."""

    def __init__(self, size=3 << 20):
        self.cookie = "s%016x" % random.getrandbits(64)
        self.body = random.Random(24).randbytes(size)
        self.log = []
        self.lock = threading.Lock()
        self.servers = []
        self.page_port = self._serve("page")
        self.file_port = self._serve("file")
        self.page = "http://localhost:%d" % self.page_port

    def sha256(self):
        return hashlib.sha256(self.body).hexdigest()

    def requests(self, path_part):
        with self.lock:
            return [r for r in self.log if path_part in r["path"]]

    def _serve(self, role):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, headers, body=b""):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def do_HEAD(self):
                self.do_GET()

            def do_GET(self):
                with site.lock:
                    site.log.append({"role": role, "path": self.path, "method": self.command,
                                     "cookie": self.headers.get("Cookie", ""),
                                     "range": self.headers.get("Range", ""),
                                     "referer": self.headers.get("Referer", ""),
                                     "agent": self.headers.get("User-Agent", "")})
                if role == "page":
                    self._page()
                else:
                    self._file()

            def _page(self):
                if self.path == "/":
                    links = "".join('<p><a id="dl%d" href="/get/%d/data">file %d</a></p>' % (n, n, n)
                                    for n in range(12))
                    body = ("<!DOCTYPE html><html><body><h1>files</h1>%s</body></html>" % links).encode()
                    self._send(200, [("Content-Type", "text/html"),
                                     ("Set-Cookie", "session=%s; Path=/; HttpOnly" % site.cookie)], body)
                elif self.path.startswith("/get/"):
                    if ("session=" + site.cookie) not in self.headers.get("Cookie", ""):
                        self._send(403, [("Content-Type", "text/plain")], b"log in first\n")
                        return
                    number = self.path.split("/")[2]
                    self._send(302, [("Location", "http://127.0.0.1:%d/files/%s?token=t%s"
                                      % (site.file_port, number, number))])
                else:
                    self._send(404, [], b"")

            def _file(self):
                if not self.path.startswith("/files/"):
                    self._send(404, [], b"")
                    return
                body, status, headers = site.body, 200, []
                wanted = self.headers.get("Range")
                if wanted and wanted.startswith("bytes="):
                    first, _, last = wanted[6:].partition("-")
                    first = int(first)
                    last = min(int(last) if last else len(body) - 1, len(body) - 1)
                    headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, len(body))))
                    body, status = body[first:last + 1], 206
                number = self.path.split("/")[2].split("?")[0]
                name = FILE_NAME if number == "0" else "report-%s.bin" % number
                headers += [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes"),
                            ("Content-Disposition", 'attachment; filename="%s"' % name)]
                self._send(status, headers, body)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.servers.append(server)
        return server.server_address[1]

    def close(self):
        for s in self.servers:
            s.shutdown()
            s.server_close()


class Home:
    """A private user: home, XDG folders, the window's download folder and the browser's."""

    def __init__(self, build, root=None):
        if root:  # the guard's view of a test's home
            self.root = root
            return
        self.root = tempfile.mkdtemp(prefix="tessel-browser-")
        # Should this test be killed outright (ctest's time-out sends KILL), a guard in a session
        # of its own sees its pipe close and ends what the test left.
        self.guard = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--guard",
                                       self.root], stdin=subprocess.PIPE, start_new_session=True)
        self.build = build
        for name in ("home", "config", "data", "state", "runtime", "tmp", "browser"):
            os.makedirs(os.path.join(self.root, name), mode=0o700)
        # A window the host starts saves into ~/Downloads.
        self.window_folder = os.path.join(self.path("home"), "Downloads")
        os.makedirs(self.window_folder)
        self.browser_folder = self.path("browser")
        self.list_path = os.path.join(self.path("data"), "tessel", "downloads.list")

    def path(self, name):
        return os.path.join(self.root, name)

    def environment(self):
        env = dict(os.environ)
        env.update(HOME=self.path("home"), XDG_CONFIG_HOME=self.path("config"),
                   XDG_DATA_HOME=self.path("data"), XDG_STATE_HOME=self.path("state"),
                   XDG_RUNTIME_DIR=self.path("runtime"), TMPDIR=self.path("tmp"),
                   QT_QPA_PLATFORM="offscreen")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def register(self, host, chromium_dir=None):
        """The host's manifests into this user's browser folders, by the host's own command."""
        args = [host, "--register", "--firefox-home", self.path("home")]
        if chromium_dir:
            args += ["--chromium-dir", chromium_dir]
        out = subprocess.run(args, env=self.environment(), check=True, capture_output=True,
                             text=True).stdout
        return out

    def list_rows(self):
        """The window's list as (state, url, destination) rows."""
        try:
            with open(self.list_path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        rows = []
        for line in lines[1:]:
            fields = line.split("\t")
            rows.append({"state": fields[0], "flags": fields[4], "url": fields[5],
                         "destination": fields[6], "reason": fields[7]})
        return rows

    def processes(self):
        """The pids of this user's processes started with this home's environment: the window the
        host started (which went to init), browsers and drivers, whatever a failed test left."""
        marker = ("XDG_RUNTIME_DIR=" + self.path("runtime")).encode()
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == os.getpid():
                continue
            try:
                if os.stat("/proc/" + name).st_uid != os.getuid():
                    continue
                with open("/proc/%s/environ" % name, "rb") as f:
                    if marker in f.read().split(b"\0"):
                        found.append(int(name))
            except OSError:  # gone meanwhile, or not ours to read
                pass
        return found

    def end_processes(self, seconds=10):
        """Ends every process of processes(): TERM, then KILL for those still there after
        seconds. Only pids seen here, each checked again before the KILL."""
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            wait_for("the test's processes to end", lambda: not self.processes(), seconds)
        except TimeoutError:
            for pid in self.processes():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            wait_for("the test's processes to be killed", lambda: not self.processes(), seconds)

    def files_containing(self, secret):
        """Every file of this user's own folders (not the browsers' profiles) holding secret."""
        found = []
        for name in ("config", "data", "state", "home/Downloads", "tmp"):
            for folder, _, files in os.walk(self.path(name)):
                for f in files:
                    p = os.path.join(folder, f)
                    try:
                        with open(p, "rb") as data:
                            if secret.encode() in data.read():
                                found.append(p)
                    except OSError:
                        pass
        return found

    def close(self):
        """Ends what this home's test started, then removes its folders."""
        try:
            self.end_processes()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
            self.guard.stdin.close()
            self.guard.wait(30)


class Chromium:
    """Chromium with the extension unpacked, driven over chromedriver's WebDriver HTTP API."""

    def __init__(self, home, extension):
        self.home = home
        self.user_data = home.path("chromium")
        os.makedirs(self.user_data, exist_ok=True)
        self.port = free_port()
        self.driver = subprocess.Popen([CHROMEDRIVER, "--port=%d" % self.port],
                                       env=home.environment(), cwd=home.window_folder,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session = None
        wait_for("chromedriver", self._up, 20)
        args = ["--headless=new", "--user-data-dir=" + self.user_data,
                "--load-extension=" + extension, "--disable-extensions-except=" + extension,
                "--no-first-run", "--no-default-browser-check", "--disable-gpu"]
        # The sandbox needs a user of its own; only a run as root goes without it.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {
            "binary": CHROMIUM, "args": args, "excludeSwitches": ["disable-extensions"],
            "prefs": {"download.default_directory": home.browser_folder,
                      "download.prompt_for_download": False,
                      "download.directory_upgrade": True}}}}}
        self.session = self._call("POST", "/session", caps)["sessionId"]

    def _up(self):
        # Ours gone (its port taken meanwhile, say): whatever answers there is not ours to drive.
        if self.driver.poll() is not None:
            raise RuntimeError("chromedriver ended with status %d" % self.driver.returncode)
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/status" % self.port, timeout=1).read()
            return True
        except OSError:
            return False

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data,
                                         method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return json.loads(answer.read())["value"]

    def go(self, url):
        self._call("POST", "/session/%s/url" % self.session, {"url": url})

    def click(self, css):
        element = self._call("POST", "/session/%s/element" % self.session,
                             {"using": "css selector", "value": css})[WEBDRIVER_ELEMENT]
        self._call("POST", "/session/%s/element/%s/click" % (self.session, element), {})

    def close(self):
        try:
            if self.session:
                self._call("DELETE", "/session/%s" % self.session)
        except OSError:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()


class Firefox:
    """Firefox ESR with the extension as a temporary add-on, driven over Marionette itself."""

    def __init__(self, home, extension):
        self.home = home
        self.profile = home.path("firefox")
        os.makedirs(self.profile)
        self.port = free_port()
        prefs = {
            "marionette.port": self.port,
            "browser.download.dir": home.browser_folder,
            "browser.download.folderList": 2,
            "browser.download.useDownloadDir": True,
            "browser.download.always_ask_before_handling_new_types": False,
            "browser.download.start_downloads_in_tmp_dir": False,
            "browser.download.alwaysOpenPanel": False,
            "browser.shell.checkDefaultBrowser": False,
            "browser.startup.homepage_override.mstone": "ignore",
            "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.reportingpolicy.firstRun": False,
            "app.update.disabledForTesting": True,
            "extensions.autoDisableScopes": 0,
            "network.proxy.type": 0,
            "network.captive-portal-service.enabled": False,
            "network.connectivity-service.enabled": False,
        }
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        self.process = subprocess.Popen(
            [FIREFOX, "--headless", "--marionette", "--no-remote", "--profile", self.profile],
            env=home.environment(), cwd=home.window_folder,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.socket = wait_for("Marionette", self._connect, 60)
        self.socket.settimeout(60)
        self.buffer = b""
        self.next_id = 0
        self._read()  # the server's greeting
        self._call("WebDriver:NewSession", {"capabilities": {}})
        self._call("Addon:Install", {"path": extension, "temporary": True})

    def _connect(self):
        try:
            return socket.create_connection(("127.0.0.1", self.port), timeout=1)
        except OSError:
            return None

    def _read(self):
        while b":" not in self.buffer:
            self.buffer += self.socket.recv(65536)
        length, _, rest = self.buffer.partition(b":")
        while len(rest) < int(length):
            rest += self.socket.recv(65536)
        message, self.buffer = rest[:int(length)], rest[int(length):]
        return json.loads(message)

    def _call(self, name, params):
        self.next_id += 1
        text = json.dumps([0, self.next_id, name, params]).encode()
        self.socket.sendall(str(len(text)).encode() + b":" + text)
        while True:
            answer = self._read()
            if answer[0] == 1 and answer[1] == self.next_id:
                if answer[2]:
                    raise RuntimeError("%s: %s" % (name, answer[2]))
                return answer[3]

    def go(self, url):
        self._call("WebDriver:Navigate", {"url": url})

    def click(self, css):
        # A pointer action: WebDriver:ElementClick on a download link waits for a navigation.
        element = self._call("WebDriver:FindElement", {"using": "css selector", "value": css})
        element = element["value"] if "value" in element else element
        self._call("WebDriver:PerformActions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": element, "x": 0, "y": 0},
                        {"type": "pointerDown", "button": 0},
                        {"type": "pointerUp", "button": 0}]}]})
        self._call("WebDriver:ReleaseActions", {})

    def close(self):
        try:
            self._call("Marionette:Quit", {})
        except (OSError, RuntimeError, ValueError):
            pass
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


BROWSERS = {"chromium": (Chromium, [CHROMIUM, CHROMEDRIVER]), "firefox": (Firefox, [FIREFOX])}


def missing(browser):
    """The programs of browser that are not installed."""
    return [p for p in BROWSERS[browser][1] if not os.access(p, os.X_OK)]


if __name__ == "__main__" and sys.argv[1:2] == ["--guard"]:
    sys.stdin.buffer.read()  # until the test's end closes the pipe, or the test is killed
    if os.path.isdir(sys.argv[2]):
        guarded = Home(None, sys.argv[2])
        guarded.end_processes()
        shutil.rmtree(guarded.root, ignore_errors=True)
