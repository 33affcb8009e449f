"""A small WebDriver client for WebKitWebDriver, using only the standard library."""

import json
import os
import subprocess
import time
import urllib.error
import urllib.request


def listening_port(pid):
    """The loopback TCP port that process `pid` listens on, or None (yet)."""
    sockets = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                sockets.add(target[len("socket:["):-1])
        with open(f"/proc/{pid}/net/tcp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return None
    for row in rows:
        fields = row.split()
        # local address, state (0A: listening), inode
        if fields[3] == "0A" and fields[9] in sockets:
            return int(fields[1].rsplit(":", 1)[1], 16)
    return None


class WebDriverError(Exception):
    pass


class Driver:
    """Starts WebKitWebDriver on a loopback port and talks to it over HTTP."""

    # Only for a driver that hangs: on a loaded machine starting it can take many seconds.
    def __init__(self, env=None, ready_limit_s=120, log=subprocess.PIPE):
        # The system picks the port, and it is read back from the driver's own socket: a port
        # found free beforehand can be taken by a test running beside this one.
        self.process = subprocess.Popen(
            ["WebKitWebDriver", "--port=0"],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=log,
        )
        deadline = time.monotonic() + ready_limit_s
        self.port = None
        while True:
            try:
                self.port = self.port or listening_port(self.process.pid)
                if self.port:
                    self.base = f"http://127.0.0.1:{self.port}"
                    self.request("GET", "/status")
                    return
            except (urllib.error.URLError, ConnectionError):
                pass
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.close()
                raise WebDriverError("WebKitWebDriver did not start")
            time.sleep(0.05)

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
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


def find_pid(name, parent):
    """Pid of the newest child of `parent` whose executable name is `name`: only this run's own, since
    other runs beside it start the same program."""
    best = None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                comm, rest = f.read().rsplit(")", 1)
            if comm.split("(", 1)[1] == name and int(rest.split()[1]) == parent:
                best = max(best or 0, int(entry))
        except (OSError, ValueError, IndexError):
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
