#!/usr/bin/python3
"""On a desktop bus without any Secret Service, the real program opens its storage with the key file
at once and the window shows its page, although a keyring call may wait ten minutes.

Usage: no_keyring_e2e.py ZORVI_BINARY   (needs DISPLAY and a session bus that can start no service)
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import wait_in_page  # noqa: E402
from webdriver import Driver, Session  # noqa: E402

failures, passes = [], []
SECRETS = "org.freedesktop.secrets"
# Far beyond what any wait here allows: reaching it would fail the test.
LIMIT_MS = 10 * 60 * 1000


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")
    (passes if ok else failures).append(name)
    return ok


def ask_bus(method, *args):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", f"org.freedesktop.DBus.{method}", *args],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"the session bus did not answer {method}: {out.stderr.strip()}")
    return out.stdout


def main():
    if not os.environ.get("DISPLAY"):
        print("FAIL no display: run under xvfb-run")
        return 1
    try:
        owned = ask_bus("NameHasOwner", SECRETS).strip() == "(true,)"
        startable = f"'{SECRETS}'" in ask_bus("ListActivatableNames")
    except (RuntimeError, FileNotFoundError) as e:
        print(f"FAIL no session bus: {e}")
        return 1
    if not check("the test bus has no Secret Service", not owned and not startable,
                 f"owned {owned}, can be started {startable}"):
        return 1

    binary = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="zorvi-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               ZORVI_KEYRING_LIMIT_MS=str(LIMIT_MS), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1")
    driver = Driver(env=env)
    session = None
    try:
        session = Session(driver, binary)
        shown = wait_in_page(session, """(() => {
            const shell = window.__ZORVI__ && document.querySelector('.shell');
            if (!shell) return null;
            const box = shell.getBoundingClientRect();
            return box.width > 0 && box.height > 0;
        })()""")
        check("the window shows its page", shown is True, shown)

        # While the opening still runs the command answers at once with "waiting": it is asked
        # again on each look until the opening is over, which must come long before the keyring's
        # limit.
        status = wait_in_page(session, """(() => {
            const s = window.__storageStatus;
            if (s && !s.waiting) return s;
            if (!window.__asking) {
                window.__asking = true;
                window.__ZORVI__.invoke('storage_status', {})
                    .then(v => { window.__storageStatus = v; }, e => { window.__storageStatus = {rejected: String(e)}; })
                    .finally(() => { window.__asking = false; });
            }
            return null;
        })()""") or session.run("return window.__storageStatus ?? null")
        check("storage opens unlocked with the key file", isinstance(status, dict) and status.get("unlocked") is True
              and status.get("keyFile") is True and status.get("error") is None, status)
        keys = glob.glob(os.path.join(home, "data", "*", "history", "storage.key"))
        check("storage.key written", len(keys) == 1 and os.path.getsize(keys[0]) == 44, keys)
    finally:
        if session:
            session.close()
        driver.close()
        shutil.rmtree(home, ignore_errors=True)

    print(f"{len(passes)} passed, {len(failures)} failed")
    if failures:
        print("failed: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
