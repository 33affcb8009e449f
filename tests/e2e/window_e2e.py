#!/usr/bin/python3
"""Drives the real Zorvi window under Xvfb through WebKitWebDriver.

Usage: window_e2e.py ZORVI_BINARY   (needs DISPLAY and a session bus)
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from webdriver import Driver, Session  # noqa: E402


def zorvi_window_id():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        parts = line.split()
        if len(parts) > 1 and parts[0].startswith("0x") and '"Zorvi":' in line and "1200x780" in line:
            return parts[0]
    return None


def window_icon(wid):
    """The first picture of the window's _NET_WM_ICON: width, height and its ARGB pixels."""
    out = subprocess.run(["xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c", "=$0+", "_NET_WM_ICON"],
                         capture_output=True, text=True).stdout
    if "=" not in out:
        return 0, 0, []
    try:
        values = [int(v) for v in out.split("=", 1)[1].split(",")]
    except ValueError:
        return 0, 0, []
    if len(values) < 2:
        return 0, 0, []
    width, height = values[0], values[1]
    return width, height, values[2:2 + width * height]


def start_notification_daemon():
    """A stand-in notification service on the test's session bus that records every call."""
    daemon = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        names = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"],
                               capture_output=True, text=True).stdout
        if "org.freedesktop.Notifications" in names:
            return daemon
        time.sleep(0.05)
    daemon.kill()
    raise RuntimeError("the stand-in notification service did not start")


def notification_calls():
    return subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                           "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.GetCalls"],
                          capture_output=True, text=True).stdout


def answer_dialog(session, title, key):
    """Waits for the dialog titled `title`, presses `key` in it and returns the command's outcome."""
    deadline = time.monotonic() + 60
    found = []
    while not found and time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True,
                               text=True).stdout.split()
        if not found:
            time.sleep(0.05)
    if not found:
        return "no dialog"
    subprocess.run(["xdotool", "windowfocus", "--sync", found[-1]], check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)
    return session.run_async("""
        const look = () => window.__dialog !== 'pending' ? done(window.__dialog) : setTimeout(look, 20);
        look();""")


def start_dialog(session, command, args):
    session.run("""
        window.__dialog = 'pending';
        window.__ZORVI__.invoke(arguments[0], arguments[1])
          .then(v => window.__dialog = {value: v}, e => window.__dialog = {error: e});""", command, args)


def main():
    binary = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="zorvi-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               ASAN_OPTIONS="detect_leaks=0")
    notifications = start_notification_daemon()
    driver = Driver(env=env)
    session = None
    try:
        session = Session(driver, binary)
        # The page may still be loading when the session starts.
        session.run_async("""
            const wait = () => window.__ZORVI__ && document.readyState === 'complete' ? done(true) : setTimeout(wait, 20);
            wait();""")

        check("title", session.title() == "Zorvi", session.title())
        check("app origin", session.url().startswith("zorvi://app/"), session.url())

        r = session.run_async("""
            window.__ZORVI__.invoke('e2e_unknown_command', {a: 1}).then(v => done({value: v}), e => done({error: e}));""")
        check("command round trip", r == {"error": "Command e2e_unknown_command not found"}, r)
        # The page's reactive state reaches commands as proxies; a value that isn't JSON is refused.
        r = session.run_async("""const settle = a => window.__ZORVI__.invoke('e2e_unknown_command', a)
                .then(v => ({value: v}), e => ({error: e}));
            const loop = {}; loop.self = loop;
            Promise.all([settle(new Proxy({a: new Proxy([1], {})}, {})), settle(loop)]).then(done);""")
        check("proxied and cyclic arguments", r[0] == {"error": "Command e2e_unknown_command not found"}
              and r[1].get("error", "").startswith("The arguments of e2e_unknown_command can't be sent: "), r)

        # Table commands through the real dispatcher: one answered on the main thread, one from a task.
        r = session.run_async("""
            window.__ZORVI__.invoke('radio_set_no_nodes', {on: true}).then(v => done({value: v}), e => done({error: e}));""")
        check("sync table command", r == {"value": None}, r)
        r = session.run_async("""
            window.__ZORVI__.invoke('send_message', {conv: 'ch:0'}).then(v => done({value: v}), e => done({error: e}));""")
        check("async argument error", r == {"error": "invalid args `text` for command `send_message`: "
                                            "command send_message missing required key text"}, r)

        r = session.run_async("""
            window.webkit.messageHandlers.zorvi.postMessage({key: 'x'.repeat(64), kind: 'invoke', cmd: 'app_info', args: {}})
              .then(t => done(JSON.parse(t)), e => done({rejected: String(e)}));""")
        check("wrong key refused", r.get("ok") is False and r.get("error") == "This call did not carry the command channel's key", r)

        r = session.run_async("""
            const seen = [];
            document.addEventListener('securitypolicyviolation', e => seen.push(e.violatedDirective));
            const settle = p => p.then(r => r.status, e => 'blocked');
            Promise.all([settle(fetch('http://127.0.0.1:9/')), settle(fetch('tiles://localhost/v/1/2/3')), settle(fetch('/'))])
              .then(([net, tile, own]) => done({net, tile, own, seen}));""")
        check("connect-src", r["net"] == "blocked" and any(d.startswith("connect-src") for d in r["seen"])
              and r["tile"] == 204 and r["own"] == 200, r)

        r = session.run_async("""
            const code = "fetch('tiles://localhost/v/3/4/5').then(r => postMessage(r.status), e => postMessage(String(e)))";
            const w = new Worker(URL.createObjectURL(new Blob([code], {type: 'text/javascript'})));
            w.onmessage = e => { w.terminate(); done(e.data); };""")
        check("tiles from a worker", r == 204, r)

        r = session.run_async("""
            window.__ZORVI__.invoke('plugin:notification|notify', {title: 'Zorvi is still running', body: 'Body ✓'})
              .then(v => done({value: v}), e => done({error: e}));""")
        calls = notification_calls()
        check("desktop notification", r == {"value": None} and "'Notify'" in calls and "Zorvi is still running" in calls
              and "Body ✓" in calls, f"{r} {calls.strip()[:200]}")

        target = os.path.join(home, "radio-log.txt")
        start_dialog(session, "plugin:dialog|save", {"title": "Save the log", "defaultPath": target,
                                                     "filters": [{"name": "Text", "extensions": ["txt"]}]})
        r = answer_dialog(session, "Save the log", "Return")
        check("save dialog gives the chosen path", r == {"value": target}, r)

        start_dialog(session, "plugin:dialog|open", {"title": "Open a map", "defaultPath": home})
        r = answer_dialog(session, "Open a map", "Escape")
        check("a cancelled open dialog gives null", r == {"value": None}, r)

        start_dialog(session, "plugin:dialog|message", {"title": "Zorvi says", "message": "Done.", "kind": "info"})
        r = answer_dialog(session, "Zorvi says", "Return")
        check("message dialog", r == {"value": None}, r)

        r = session.run("return window.open('https://example.org/', '_blank') === null;")
        check("new windows refused", r is True, r)

        session.window_rect({"width": 200, "height": 200})
        small = session.window_rect()
        check("minimum size", small["width"] >= 360 and small["height"] >= 460, small)
        session.window_rect({"width": 1200, "height": 780})

        wid = zorvi_window_id()
        check("window 1200x780 titled Zorvi", wid is not None, wid)
        width, height, pixels = window_icon(wid) if wid else (0, 0, [])
        alphas = [p >> 24 for p in pixels]
        check("the window carries Zorvi's 32 x 32 icon for the window manager",
              (width, height, len(pixels)) == (32, 32, 1024) and 0 in alphas and 255 in alphas,
              [width, height, len(pixels)])
        shot = os.path.join(home, "window.png")

        def picture():
            subprocess.run(["import", "-window", wid or "root", shot], check=True)
            colours = int(subprocess.run(["convert", shot, "-format", "%k", "info:"], capture_output=True, text=True,
                                         check=True).stdout.strip())
            spread = float(subprocess.run(["convert", shot, "-format", "%[fx:standard_deviation]", "info:"],
                                          capture_output=True, text=True, check=True).stdout.strip())
            return colours, spread

        # The resize above is drawn when the machine gets to it: look until the page shows or time is up.
        deadline = time.monotonic() + 60
        colours, spread = picture()
        while not (colours > 16 and spread > 0.01) and time.monotonic() < deadline:
            time.sleep(0.5)
            colours, spread = picture()
        check("screenshot not blank", colours > 16 and spread > 0.01, f"{colours} colours, deviation {spread:.3f}")
    finally:
        if session:
            session.close()
        driver.close()
        notifications.terminate()
        notifications.wait()

    return summary()


if __name__ == "__main__":
    sys.exit(main())
