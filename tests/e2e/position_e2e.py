#!/usr/bin/python3
"""Position sources in the real window: the page switches the USB GPS on for a pseudo-terminal that
plays the receiver and gets "position" events with its fixes; the web view's geolocation is refused
while the computer source is off and let through while it is on.

Usage: position_e2e.py ZORVI_BINARY   (needs DISPLAY and a session bus)
"""

import fcntl
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from webdriver import Driver, Session  # noqa: E402


def sentence(body):
    total = 0
    for c in body.encode():
        total ^= c
    return f"${body}*{total:02X}\r\n".encode()


GGA = sentence("GPGGA,120000,5230.000,N,01324.000,E,1,07,0.8,34.0,M,,,,")

# Asks for the computer's location once; answers "granted" or the error code WebKit gives.
LOCATE = """
navigator.geolocation.getCurrentPosition(() => done('granted'), e => done(e.code),
                                         {timeout: 8000, maximumAge: 0});
"""

INVOKE = """
window.__ZORVI__.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({error: String(e)}));
"""


def talk(master, stop):
    # The receiver speaks twice a second until the test ends; nobody reading is no reason to block.
    while not stop.is_set():
        try:
            os.write(master, GGA)
        except OSError:
            pass
        time.sleep(0.5)


def main():
    if not os.environ.get("DISPLAY"):
        print("FAIL no display: run under xvfb-run")
        return 1
    binary = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="zorvi-position-e2e-")
    data = os.path.join(home, "data")
    env = dict(os.environ, ZORVI_AUTOMATION="1", HOME=home, XDG_DATA_HOME=data, ASAN_OPTIONS="detect_leaks=0",
               NO_AT_BRIDGE="1")
    master, slave = os.openpty()
    port = os.ttyname(slave)
    os.close(slave)
    fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
    stop = threading.Event()
    talker = threading.Thread(target=talk, args=(master, stop), daemon=True)
    driver = Driver(env=env)
    session = None
    try:
        session = Session(driver, binary)
        session.run_async("""
            const wait = () => window.__ZORVI__ && document.readyState === 'complete' ? done(true) : setTimeout(wait, 20);
            wait();""")
        session.run_async("""
            window.__positions = [];
            window.__ZORVI__.listen('position', p => window.__positions.push(p)).then(() => done(true));""")

        refused = session.run_async(LOCATE)
        check("geolocation is refused while the computer source is off", refused == 1, refused)
        on = session.run_async(INVOKE, "position_set", {"source": "computer", "on": True, "port": None, "baud": None})
        check("the computer source goes on", on.get("ok", {}).get("sources", [{}, {}])[1].get("on") is True, on)
        # WebKit keeps a page's first answer for its lifetime: a fresh load asks the shell again.
        # The old page marks itself: a script that runs in it while it goes down fails, and a loaded
        # machine may still show it for a while after the reload was asked for.
        session.run("window.__beforeReload = true; location.reload(); return true;")
        wait_in_page(session, "!window.__beforeReload && window.__ZORVI__ && document.readyState === 'complete'")
        session.run_async("""
            window.__positions = [];
            window.__ZORVI__.listen('position', p => window.__positions.push(p)).then(() => done(true));""")
        allowed = session.run_async(LOCATE)
        check("geolocation is not refused while the computer source is on", allowed != 1, allowed)
        session.run_async(INVOKE, "position_set", {"source": "computer", "on": False})

        talker.start()
        usb = session.run_async(INVOKE, "position_set", {"source": "usb", "on": True, "port": port, "baud": 9600})
        check("the usb source goes on", usb.get("ok", {}).get("sources", [{}, {}, {}])[2].get("on") is True, usb)
        fix = None
        deadline = time.monotonic() + 45
        while time.monotonic() < deadline and fix is None:
            events = session.run("return window.__positions;")
            for e in events:
                f = e["sources"][2].get("fix")
                if f:
                    fix = (f, e["sources"][2].get("detail"))
            time.sleep(0.1)
        check("a position event carries the receiver's fix",
              fix is not None and abs(fix[0]["lat"] - 52.5) < 1e-9 and abs(fix[0]["lon"] - 13.4) < 1e-9
              and fix[0]["source"] == "usb" and fix[0]["sats"] == 7, fix)
        check("with the port's detail", fix is not None and fix[1] == f"{port} at 9600 baud", fix)
        off = session.run_async(INVOKE, "position_stop_all", {})
        check("everything off", off.get("ok", {}).get("active") is False, off)
    finally:
        stop.set()
        if session:
            session.close()
        driver.close()
        os.close(master)
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
