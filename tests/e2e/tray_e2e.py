#!/usr/bin/python3
"""The tray icon and the close of the main window, on the real program under Xvfb: a stand-in
StatusNotifierWatcher (python3-dbusmock) plays the desktop's tray, and a stand-in notification
service records what the program shows.

Usage: tray_e2e.py ZORVI_BINARY   (needs DISPLAY and a session bus of its own)
"""

import ctypes
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, failures, summary  # noqa: E402
from single_instance_e2e import fake_headless_instance  # noqa: E402
from webdriver import Driver, Session  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
STILL_RUNNING = "Zorvi is still running"
STILL_RUNNING_BODY = "Your scripts keep running. Open Zorvi again, or use its tray icon, to see it or quit."
NO_TRAY = "tray icon: no tray support on this system"
# WebKit's own objects, which the sanitizer cannot check.
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp")


def wait_for(predicate, limit_s=90):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return None


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True)


def bus_names():
    return gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                 "org.freedesktop.DBus.ListNames").stdout


def start_mock(*args, name):
    process = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    if not wait_for(lambda: name in bus_names(), limit_s=60):
        process.kill()
        raise RuntimeError(f"the stand-in {name} did not start on the test's session bus")
    return process


def start_watcher():
    """A StatusNotifierWatcher that takes every registration and records it."""
    template = os.path.join(os.path.dirname(os.path.abspath(__file__)), "watcher_template.py")
    return start_mock("--template", template, name=WATCHER)


def registrations():
    """The services registered with the watcher so far."""
    calls = gdbus("--dest", WATCHER, "--object-path", "/StatusNotifierWatcher", "--method",
                  "org.freedesktop.DBus.Mock.GetCalls").stdout
    return re.findall(r"'RegisterStatusNotifierItem', \[<'([^']*)'>\]", calls)


def item_properties(service):
    return gdbus("--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                 "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem").stdout


def icon_pixels(props):
    """The bytes of the item's one 32 x 32 picture, as the bus gave them, or None."""
    picture = re.search(r"'IconPixmap': <\[\(32, 32, \[([^\]]*)\]\)\]>", props)
    return picture.group(1).split(",") if picture else None


def notification_calls():
    return gdbus("--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications",
                 "--method", "org.freedesktop.DBus.Mock.GetCalls").stdout


def item_call(service, method, *args):
    return gdbus("--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                 f"org.kde.StatusNotifierItem.{method}", *args)


def menu_call(service, method, *args):
    return gdbus("--dest", service, "--object-path", "/MenuBar", "--method", f"com.canonical.dbusmenu.{method}",
                 *args)


def menu_id(service, label):
    layout = menu_call(service, "GetLayout", "0", "10", "[]").stdout
    found = re.search(r"<\((\d+), \{[^}]*'label': <'" + re.escape(label) + "'>", layout)
    return found.group(1) if found else None


def visible_windows():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zorvi$"], capture_output=True,
                          text=True).stdout.split()


def all_windows():
    return subprocess.run(["xdotool", "search", "--name", "^Zorvi$"], capture_output=True, text=True).stdout.split()


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def ask_to_close(window):
    """Sends the window WM_DELETE_WINDOW, as a window manager's close button does."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    event = XClientMessage()
    event.type = 33  # ClientMessage
    event.window = int(window)
    event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


class Run:
    """One program started by WebKitWebDriver through a wrapper that keeps its log and exit status."""

    def __init__(self, binary, name, background_script, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix=f"zorvi-tray-{name}-")
        self.log = os.path.join(self.dir, "zorvi.log")
        self.status = os.path.join(self.dir, "status")
        wrapper = os.path.join(self.dir, "zorvi")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{binary}" "$@" 2>>"{self.log}"\necho $? > "{self.status}"\n')
        os.chmod(wrapper, stat.S_IRWXU)
        runtime = os.path.join(self.dir, "run")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, ZORVI_AUTOMATION="1", HOME=self.dir, XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        XDG_RUNTIME_DIR=runtime, ASAN_OPTIONS="detect_leaks=0", ZORVI_LOG="info",
                        UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + SUPPRESSIONS)
        self.env.update(extra_env or {})
        if background_script:
            self.env["ZORVI_TEST_BACKGROUND_SCRIPT"] = "1"
        else:
            self.env.pop("ZORVI_TEST_BACKGROUND_SCRIPT", None)
        self.driver = Driver(env=self.env, log=subprocess.DEVNULL)
        self.session = Session(self.driver, wrapper)
        self.session.run_async("""
            const wait = () => window.__ZORVI__ && document.readyState === 'complete' ? done(true) : setTimeout(wait, 20);
            wait();""")
        self.window = wait_for(lambda: visible_windows()[:1])
        self.window = self.window[0] if self.window else None

    def invoke(self, command, args):
        return self.session.run_async("""
            window.__ZORVI__.invoke(arguments[0], arguments[1]).then(v => done({value: v}), e => done({error: e}));""",
                                      command, args)

    def settle(self):
        """Two command round trips: work the main loop had queued before them has run by then."""
        self.invoke("app_info", {})
        self.invoke("app_info", {})

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def exit_status(self, limit_s=60):
        def read():
            try:
                with open(self.status) as f:
                    text = f.read().strip()
                    return text or None
            except OSError:
                return None
        return wait_for(read, limit_s)

    def close(self):
        self.session.close()
        self.driver.close()
        if failures:
            print(f"program log of the {os.path.basename(self.dir)} run, last lines:\n"
                  + "".join(self.log_text().splitlines(keepends=True)[-40:]))
        shutil.rmtree(self.dir, ignore_errors=True)


def with_tray(binary):
    watcher = start_watcher()
    run = Run(binary, "tray", background_script=True)
    try:
        check("the window opens", run.window is not None, run.window)
        first = run.invoke("tray_set", {"on": True})
        second = run.invoke("tray_set", {"on": True})
        items = registrations()
        check("tray_set true twice answers true and registers one item",
              first == {"value": True} and second == {"value": True} and len(items) == 1, f"{first} {second} {items}")
        service = items[0] if items else ""
        props = item_properties(service)
        check("the item is zorvi with the tooltip Zorvi, and not a menu",
              "'Id': <'zorvi'>" in props and "'ItemIsMenu': <false>" in props and "'Zorvi', ''" in props
              and "'Menu': <objectpath '/MenuBar'>" in props, props.strip()[:300])
        picture = icon_pixels(props)
        check("the item's picture is the window's 32 x 32 icon", picture is not None and len(picture) == 32 * 32 * 4,
              props.strip()[:300])

        # The desktop's tray restarts: its new watcher knows of no item until the item registers again.
        for _ in range(2):
            watcher.terminate()
            watcher.wait()
            gone = wait_for(lambda: WATCHER not in bus_names())
            watcher = start_watcher()
            again = wait_for(lambda: registrations() == [service])
            props = item_properties(service)
            check("a restarted watcher is told of the same item again, picture and all",
                  bool(gone) and bool(again) and picture is not None and icon_pixels(props) == picture,
                  f"{registrations()} {props[:200]}")
        layout = menu_call(service, "GetLayout", "0", "10", "[]").stdout
        check("the menu holds Show Zorvi, then Quit Zorvi",
              layout.find("'Show Zorvi'") != -1 and layout.find("'Show Zorvi'") < layout.find("'Quit Zorvi'"),
              layout.strip()[:300])

        r = run.invoke("tray_set", {"on": False})
        run.settle()
        check("tray_set false while a background script runs keeps the tray",
              r == {"value": False} and service in bus_names(), r)

        ask_to_close(run.window)
        hidden = wait_for(lambda: not visible_windows() and all_windows())
        check("a close while a background script runs hides the window", bool(hidden), visible_windows())
        shown = wait_for(lambda: STILL_RUNNING in notification_calls())
        calls = notification_calls()
        check("the hidden close notifies Zorvi is still running, with its body",
              bool(shown) and STILL_RUNNING_BODY in calls and len(registrations()) == 1, calls.strip()[:300])

        item_call(service, "SecondaryActivate", "0", "0")
        item_call(service, "ContextMenu", "0", "0")
        run.settle()
        check("SecondaryActivate and ContextMenu leave the window hidden", visible_windows() == [], visible_windows())
        item_call(service, "Activate", "0", "0")
        check("Activate shows the window", bool(wait_for(visible_windows)), visible_windows())

        ask_to_close(run.window)
        wait_for(lambda: not visible_windows())
        show = menu_id(service, "Show Zorvi")
        menu_call(service, "Event", show or "-1", "clicked", "<0>", "0")
        check("the menu's show entry shows the window", bool(wait_for(visible_windows)), show)

        quit_id = menu_id(service, "Quit Zorvi")
        menu_call(service, "Event", quit_id or "-1", "clicked", "<0>", "0")
        status = run.exit_status()
        log = run.log_text()
        check("the menu's quit entry stops the scripts and exits with status 0",
              status == "0" and "stopped every running script (1)" in log, f"{status} {log[-300:]}")
    finally:
        run.close()
        watcher.terminate()
        watcher.wait()


def without_tray(binary):
    run = Run(binary, "none", background_script=False)
    try:
        r = run.invoke("tray_set", {"on": True})
        log = run.log_text()
        lines = [line for line in log.splitlines() if NO_TRAY in line]
        # The page asks too, at its start, so each of the calls warns.
        check("with no watcher tray_set answers false and warns", r == {"value": False} and len(lines) >= 1
              and all("warn" in line and "zorvi_mesh_lib::app" in line for line in lines), f"{r} {lines}")
        ask_to_close(run.window)
        status = run.exit_status()
        check("a close with no background script ends the program", status == "0", status)
    finally:
        run.close()


def without_tray_or_socket(binary):
    """No tray and the control socket held elsewhere: nothing could show a hidden window again."""
    home = tempfile.mkdtemp(prefix="zorvi-tray-held-")
    data = os.path.join(home, "data")
    server = fake_headless_instance(os.path.join(data, "org.zorvi-mesh.app", "run", "zorvi.sock"), [])
    run = None
    try:
        run = Run(binary, "held", background_script=True, extra_env={"XDG_DATA_HOME": data})
        ask_to_close(run.window)
        shown = wait_for(lambda: STILL_RUNNING in notification_calls())
        run.settle()
        check("without tray or control socket the window is minimised, not hidden",
              bool(shown) and visible_windows() == [run.window] and run.exit_status(limit_s=0.2) is None,
              visible_windows())
    finally:
        if run:
            run.close()
        server.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    notifications = start_mock("--template", "notification_daemon", name="org.freedesktop.Notifications")
    try:
        with_tray(binary)
        without_tray(binary)
        gdbus("--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications",
              "--method", "org.freedesktop.DBus.Mock.ClearCalls")
        without_tray_or_socket(binary)
    finally:
        notifications.terminate()
        notifications.wait()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
