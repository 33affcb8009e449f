#!/usr/bin/python3
"""Runs a command on an Xvfb display of its own, with a home and a runtime folder of its own,
so that window tests can run side by side; the display and the folders go when the command ends.

Usage: private_display.py [--bus BUS-COMMAND... --run] COMMAND [ARGS...]

Xvfb picks the display number itself (-displayfd) and says it once it takes connections, so two
starts never race for a number. With --bus, BUS-COMMAND (a session bus that runs what follows it)
starts COMMAND: the bus, and the services it starts, get the folders but not the display, as on a
machine without a desktop, so that no keyring prompt opens on the test's screen and takes its keys.
Everything inherits the folders, and so never meets another test's keyring, runtime sockets or caches.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile

SCREEN = "1400x1000x24"
# Only for a server that hangs before it says its number; a loaded machine starts it in seconds.
READY_LIMIT_S = 120


class Stopped(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_signal(signum, _frame):
    raise Stopped(signum)


def no_display(sentence, log_path):
    """Says why there is no display; fails under CI=true, else skips (status 77)."""
    try:
        with open(log_path, errors="replace") as f:
            tail = f.read()[-2000:].strip()
    except OSError:
        tail = ""
    print(f"private_display: {sentence}" + (f"\nXvfb said:\n{tail}" if tail else ""), file=sys.stderr)
    return 1 if os.environ.get("CI") in ("true", "1") else 77


def start_xvfb(place):
    """Starts Xvfb; the process, its display number (None when it did not come up) and its log."""
    log_path = os.path.join(place, "xvfb.log")
    read_end, write_end = os.pipe()
    try:
        with open(log_path, "w") as log:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp",
                                     "-noreset"],
                                    pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    except OSError:
        os.close(read_end)
        return None, None, log_path
    finally:
        os.close(write_end)
    with os.fdopen(read_end) as ready:
        # The number and a line feed come once the server listens; end of file if it dies first.
        readable, _, _ = select.select([ready], [], [], READY_LIMIT_S)
        line = ready.readline() if readable else ""
    number = line.strip()
    return xvfb, (number if number.isdigit() else None), log_path


def stop(process, limit_s):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=limit_s)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def private_environment(place):
    home = os.path.join(place, "home")
    runtime = os.path.join(place, "run")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    # TMPDIR stays: the tests' own folders are unique already, and a longer path there would push
    # the program's socket paths past what a socket address holds.
    env = dict(os.environ, GDK_BACKEND="x11", HOME=home, XDG_RUNTIME_DIR=runtime)
    # The display is ours alone and needs no cookie: a desktop's own must not be tried instead. The
    # XDG folders follow HOME, so that a test giving the program a home of its own gives it all of them.
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                 "XDG_STATE_HOME"):
        env.pop(name, None)
    return env


def split_arguments(words):
    """The bus's words and the command's; None when they do not make sense."""
    if words[:1] != ["--bus"]:
        return ([], words) if words else None
    if "--run" not in words:
        return None
    at = words.index("--run")
    bus, command = words[1:at], words[at + 1:]
    return (bus, command) if bus and command else None


def main():
    split = split_arguments(sys.argv[1:])
    if split is None:
        print("usage: private_display.py [--bus BUS-COMMAND... --run] COMMAND [ARGS...]", file=sys.stderr)
        return 2
    bus, command = split
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)
    place = tempfile.mkdtemp(prefix="zorvi-display-")
    xvfb = child = None
    try:
        xvfb, number, log_path = start_xvfb(place)
        if xvfb is None:
            return no_display("Xvfb could not be started (Debian package xvfb)", log_path)
        if number is None:
            return no_display("the Xvfb display did not come up", log_path)
        env = private_environment(place)
        if bus:
            child = subprocess.Popen([*bus, "env", f"DISPLAY=:{number}", *command], env=env)
        else:
            child = subprocess.Popen(command, env=dict(env, DISPLAY=f":{number}"))
        return child.wait()
    except Stopped as stopped:
        if child is not None:
            stop(child, 20)
        return 128 + stopped.signum
    finally:
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        if child is not None and child.poll() is None:
            stop(child, 20)
        if xvfb is not None:
            stop(xvfb, 20)
        shutil.rmtree(place, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
