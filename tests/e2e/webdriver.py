"""A small WebDriver client for WebKitWebDriver, using only the standard library."""

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """Starts WebKitWebDriver on a loopback port and talks to it over HTTP."""

    def __init__(self, env=None, ready_limit_s=20, log=subprocess.PIPE):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=log,
        )
        deadline = time.monotonic() + ready_limit_s
        while True:
            try:
                self.request("GET", "/status")
                return
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.close()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.05)

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Session:
    """One automation session: WebKitWebDriver launches `binary` and drives its main view."""

    def __init__(self, driver, binary):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = driver.request("POST", "/session", caps)
        self.id = value["sessionId"]

    def run_async(self, script, *args):
        """Runs `script` as an async function body; `done(value)` ends it."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self.driver.request("POST", f"/session/{self.id}/execute/async", {"script": wrapped, "args": list(args)})

    def run(self, script, *args):
        return self.driver.request("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)})

    def window_rect(self, rect=None):
        if rect is None:
            return self.driver.request("GET", f"/session/{self.id}/window/rect")
        return self.driver.request("POST", f"/session/{self.id}/window/rect", rect)

    def title(self):
        return self.driver.request("GET", f"/session/{self.id}/title")

    def url(self):
        return self.driver.request("GET", f"/session/{self.id}/url")

    def close(self):
        try:
            self.driver.request("DELETE", f"/session/{self.id}")
        except WebDriverError:
            pass


def process_tree_rss_kib(pid):
    """Resident memory of a process and all its descendants, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    total, own, stack = 0, 0, [pid]
    while stack:
        p = stack.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        kib = int(line.split()[1])
                        total += kib
                        if p == pid:
                            own = kib
        except OSError:
            pass
        stack.extend(children.get(p, []))
    return own, total


def find_pid(name):
    """Pid of the newest process whose executable name is `name`."""
    best = None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() == name:
                    best = max(best or 0, int(entry))
        except OSError:
            continue
    return best


def element_ref(value):
    """The element id inside a WebDriver element reference."""
    return next(iter(value.values()))


class Elements:
    """Element look-ups and actions of one session, by CSS selector."""

    def __init__(self, session):
        self.s = session

    def find(self, css):
        return element_ref(self.s.driver.request("POST", f"/session/{self.s.id}/element",
                                                 {"using": "css selector", "value": css}))

    def click(self, css):
        self.s.driver.request("POST", f"/session/{self.s.id}/element/{self.find(css)}/click", {})

    def type(self, css, text):
        self.s.driver.request("POST", f"/session/{self.s.id}/element/{self.find(css)}/value", {"text": text})

    def screenshot(self):
        return self.s.driver.request("GET", f"/session/{self.s.id}/screenshot")
