#!/usr/bin/python3
"""One Zorvi per user: a second start shows the first window and ends; a headless instance on the
control socket is reported once and the window opens anyway.

Usage: single_instance_e2e.py ZORVI_BINARY   (needs DISPLAY and a session bus)
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

failures, passes = [], []
HEADLESS_WARNING = "Zorvi is running in headless mode, which holds the radio and the zorvi command"


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")
    (passes if ok else failures).append(name)


def zorvi_windows():
    """Ids of the mapped top-level windows titled Zorvi."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    ids = []
    for line in tree.splitlines():
        parts = line.split()
        if len(parts) > 1 and parts[0].startswith("0x") and '"Zorvi":' in line:
            info = subprocess.run(["xwininfo", "-id", parts[0]], capture_output=True, text=True).stdout
            if "IsViewable" in info:
                ids.append(parts[0])
    return ids


def wait_for(predicate, limit_s=90):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return None


def environment():
    home = tempfile.mkdtemp(prefix="zorvi-single-")
    data = os.path.join(home, "data")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    # A runtime directory of its own: a keyring daemon that the program's storage starts on this
    # test's bus must not meet the one of the surrounding test session.
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=runtime, ASAN_OPTIONS="detect_leaks=0",
               ZORVI_LOG="info")
    return env, os.path.join(data, "org.zorvi-mesh.app", "run", "zorvi.sock")


def second_start_shows_first(binary):
    env, sock = environment()
    first = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        windows = wait_for(zorvi_windows)
        serving = wait_for(lambda: os.path.exists(sock))
        check("first start opens its window and serves the socket", bool(windows) and bool(serving), windows)
        if not windows:
            return
        # Take the window off the screen behind the toolkit's back; showing it must map it again.
        subprocess.run(["xdotool", "windowunmap", "--sync", windows[0]], check=True)
        check("the first window is off the screen", zorvi_windows() == [])
        # The toolkit maps the window again only once it has read the unmap; a main loop slowed by
        # a loaded machine may not have yet when the second start asks.
        time.sleep(3)
        second = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=60)
        check("second start ends with status 0", second.returncode == 0, second.returncode)
        shown = wait_for(zorvi_windows)
        check("the first window is shown again, and no second one opens",
              shown == windows and first.poll() is None, shown)
    finally:
        first.terminate()
        first.wait()


def fake_headless_instance(sock, answers):
    """Holds the control socket like an instance without a window."""
    os.makedirs(os.path.dirname(sock), mode=0o700, exist_ok=True)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(sock)
    os.chmod(sock, 0o600)
    server.listen(8)

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                line = conn.makefile("rb").readline()
                if not line:
                    continue  # a client that only looked whether the socket is alive
                answers.append(line)
                try:
                    conn.sendall(b'{"type":"line","level":"error",'
                                 b'"text":"Zorvi is running in headless mode; stop it to use the app"}\n')
                    conn.sendall(b'{"type":"done","ok":false}\n')
                except OSError:
                    pass

    threading.Thread(target=serve, daemon=True).start()
    return server


def headless_instance_reported(binary):
    env, sock = environment()
    requests = []
    server = fake_headless_instance(sock, requests)
    app = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        windows = wait_for(zorvi_windows)
        check("with a headless instance the window still opens", bool(windows), windows)
        wait_for(lambda: len(requests) > 0, limit_s=60)
    finally:
        app.terminate()
        _, err = app.communicate()
        server.close()
    lines = [l for l in err.splitlines() if HEADLESS_WARNING in l]
    check("the headless warning is logged once, at warn level",
          len(lines) == 1 and "warn" in lines[0] and "zorvi_mesh_lib::app" in lines[0], lines)
    check("the probe asked to show the window",
          requests[:1] == [b'{"words":[],"dryRun":false,"show":true}\n'],
          requests[:1])


def main():
    binary = os.path.abspath(sys.argv[1])
    second_start_shows_first(binary)
    headless_instance_reported(binary)
    print(f"{len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
