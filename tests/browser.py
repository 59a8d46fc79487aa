"""Headless Chromium for the page's tests, driven through ChromeDriver's WebDriver protocol: the
few calls they need, and waiting for what the page shows."""
import json
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


def skip_without_chromium():
    if not CHROMIUM or not CHROMEDRIVER:
        print("skipped: chromium and chromium-driver are not installed")
        sys.exit(77)


class Checks:
    """Failures gathered, each said as it happens."""

    def __init__(self):
        self.failures = []

    def check(self, condition, what):
        if not condition:
            self.failures.append(what)
            print("FAILED: " + what, file=sys.stderr)
        return condition

    def until(self, predicate, seconds, what):
        """Waits for predicate() to be true; a failure when it is not within `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                value = predicate()
                if value:
                    return value
            except Exception:  # the page is between two states
                pass
            time.sleep(0.1)
        self.check(False, what)
        return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """A ChromeDriver of its own and one headless Chromium session in it."""

    def __init__(self, checks, width=1280, height=1000):
        port = free_port()
        self.process = subprocess.Popen([CHROMEDRIVER, "--port=%d" % port],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % port
        self.session = None
        checks.until(lambda: urllib.request.urlopen(self.base + "/status").read(), 20,
                     "ChromeDriver answers")
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {
            "binary": CHROMIUM,
            "args": ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=%d,%d" % (width, height)]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return json.loads(answer.read())["value"] if method != "DELETE" else None

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def run(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def click(self, css):
        element = self.s("POST", "/element", {"using": "css selector", "value": css})
        self.s("POST", "/element/%s/click" % list(element.values())[0], {})

    def viewport(self, width, height):
        """The page's own size, whatever the window around it takes."""
        self.s("POST", "/goog/cdp/execute", {"cmd": "Emulation.setDeviceMetricsOverride", "params": {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}})

    def quit(self):
        try:
            if self.session:
                self.call("DELETE", "/session/" + self.session)
        except Exception:
            pass
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
