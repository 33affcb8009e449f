#!/usr/bin/python3
"""One Zorvi per data folder, whatever the timing, the folder's path or the clients.

Usage: instance_e2e.py ZORVI_BINARY [ROUNDS]   (needs DISPLAY and a session bus)

ROUNDS of simultaneous starts: by default 10, or 100 with ZORVI_STRESS set (not "0").
"""

import fcntl
import glob
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from single_instance_e2e import wait_for  # noqa: E402

failures, passes = [], []
HANDED_OVER_OR_REFUSED = "Another Zorvi is running with the data folder"
# Waits for a shared lock of the barrier file, then becomes the program (same process id).
AFTER_BARRIER = ("import fcntl, os, sys\n"
                 "with open(sys.argv[1]) as f:\n"
                 "    fcntl.flock(f, fcntl.LOCK_SH)\n"
                 "os.execv(sys.argv[2], sys.argv[2:])\n")


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")
    (passes if ok else failures).append(name)
    return ok


def visible_windows(pid=None):
    """Ids of the mapped top-level windows titled Zorvi, of one process when `pid` is given."""
    command = ["xdotool", "search", "--all", "--onlyvisible", "--name", "^Zorvi$"]
    if pid is not None:
        command[2:2] = ["--pid", str(pid)]
    out = subprocess.run(command, capture_output=True, text=True).stdout
    return out.split()


def environment(data_home=None):
    home = tempfile.mkdtemp(prefix="zorvi-instance-")
    data = data_home or os.path.join(home, "data")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    # No Secret Service: the key goes to storage.key, and each opening of storage says so in the
    # log, which shows which start opened it.
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=runtime, ASAN_OPTIONS="detect_leaks=0",
               ZORVI_LOG="info", DBUS_SESSION_BUS_ADDRESS=f"unix:path={home}/no-bus")
    return env, os.path.join(data, "org.zorvi-mesh.app")


def wchan(pid):
    """What the process waits on in the kernel, or nothing."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return f.read()
    except OSError:
        return ""


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def opened_storage(stderr):
    return "The storage key is kept on disk" in stderr


def stop(process):
    if process.poll() is None:
        process.terminate()
    try:
        return process.communicate(timeout=60)[1]
    except subprocess.TimeoutExpired:
        process.kill()
        return process.communicate()[1]


def start(binary, env, **kwargs):
    return subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            **kwargs)


def simultaneous_starts(binary, rounds):
    env, folder = environment()
    barrier = os.path.join(env["HOME"], "barrier")
    open(barrier, "w").close()
    outcomes = {"handed over": 0, "refused with the sentence": 0}
    bad = []
    for n in range(rounds):
        # Both wait on a shared lock of the barrier, held exclusively here, and start together
        # when it goes.
        gate = open(barrier)
        fcntl.flock(gate, fcntl.LOCK_EX)
        logs = [os.path.join(env["HOME"], f"round-{n}-{i}.log") for i in range(2)]
        pair = [subprocess.Popen(["/usr/bin/python3", "-c", AFTER_BARRIER, barrier, binary], env=env,
                                 stdout=subprocess.DEVNULL, stderr=open(log, "w")) for log in logs]
        # Only once both wait at the barrier are the starts simultaneous.
        if not wait_for(lambda: all("lock" in wchan(p.pid) for p in pair), limit_s=120):
            bad.append(f"round {n}: the starts never both waited at the barrier")
        fcntl.flock(gate, fcntl.LOCK_UN)
        gate.close()
        loser = wait_for(lambda: next((p for p in pair if p.poll() is not None), None), limit_s=90)
        if loser is None:
            bad.append(f"round {n}: neither start ended")
            for p in pair:
                stop(p)
            continue
        winner = pair[1] if loser is pair[0] else pair[0]
        winner_log, loser_log = (logs[1], logs[0]) if loser is pair[0] else (logs[0], logs[1])
        shown = wait_for(lambda: visible_windows(winner.pid), limit_s=60)
        all_windows = visible_windows()
        # Storage opens on a worker once the window is up; give it the time it needs.
        wait_for(lambda: opened_storage(read(winner_log)), limit_s=60)
        alive = winner.poll() is None
        stop(winner)
        winner_err, loser_err = read(winner_log), read(loser_log)
        if loser.returncode == 0:
            outcomes["handed over"] += 1
        elif loser.returncode == 1 and HANDED_OVER_OR_REFUSED in loser_err:
            outcomes["refused with the sentence"] += 1
        else:
            bad.append(f"round {n}: the second start ended with {loser.returncode}: {loser_err[-400:]}")
        if not (alive and shown and all_windows == shown):
            bad.append(f"round {n}: windows {all_windows}, the first start's {shown}, alive {alive}")
        if not opened_storage(winner_err) or opened_storage(loser_err) or "zorvi command access" in loser_err:
            bad.append(f"round {n}: storage opened by the first {opened_storage(winner_err)}, "
                       f"by the second {opened_storage(loser_err)}")
    check(f"{rounds} pairs of simultaneous starts: one window and one storage each time", not bad,
          bad[:5] or outcomes)
    check("the history folder holds one storage", len(glob.glob(os.path.join(folder, "history", "storage.*"))) == 2,
          os.listdir(os.path.join(folder, "history")))


def long_data_folder(binary):
    base = tempfile.mkdtemp(prefix="zorvi-long-")
    data_home = base + "/" + "d" * (200 - len(base) - 1 - len("/org.zorvi-mesh.app"))
    env, folder = environment(data_home)
    check("the data folder path is 200 characters", len(folder) == 200, len(folder))
    first = start(binary, env)
    try:
        windows = wait_for(lambda: visible_windows(first.pid), limit_s=90)
        sockets = wait_for(lambda: glob.glob(os.path.join(env["XDG_RUNTIME_DIR"], "org.zorvi-mesh.app",
                                                          "zorvi-*.sock")))
        check("with a 200-character data folder the socket goes to the runtime folder", bool(windows) and sockets,
              sockets)
        if not windows:
            return
        subprocess.run(["xdotool", "windowunmap", "--sync", windows[0]], check=True)
        second = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=120)
        check("a second start finds the first and hands over", second.returncode == 0, second.stderr[-400:])
        check("the first window comes back, no second one opens",
              wait_for(lambda: visible_windows()) == windows and first.poll() is None, visible_windows())
    finally:
        stop(first)


def file_at_socket_folder(binary):
    env, folder = environment()
    os.makedirs(folder)
    with open(os.path.join(folder, "run"), "w") as f:
        f.write("in the way")
    app = start(binary, env)
    try:
        shown = wait_for(lambda: visible_windows(app.pid), limit_s=90)
        wait_for(lambda: os.path.exists(os.path.join(folder, "history")), limit_s=60)
        alive = app.poll() is None
    finally:
        err = stop(app)
    check("a file at the socket folder: the window opens and the program runs without a socket",
          bool(shown) and alive and f"zorvi command access: {os.path.join(folder, 'run')} is not a folder" in err,
          (shown, alive, err[-400:]))
    check("... with its storage, and the file left as it was",
          os.path.exists(os.path.join(folder, "history")) and os.path.isfile(os.path.join(folder, "run")),
          os.listdir(folder))


def idle_clients(binary):
    env, folder = environment()
    limit = 256
    app = start(binary, env, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    clients = []
    try:
        windows = wait_for(lambda: visible_windows(app.pid), limit_s=90)
        path = os.path.join(folder, "run", "zorvi.sock")
        check("the program starts with a descriptor limit of 256", bool(windows) and wait_for(
            lambda: os.path.exists(path)), windows)
        if not windows:
            return
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 2048)), hard))
        for _ in range(600):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.connect(path)
            clients.append(c)
        late = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        late.settimeout(30)
        late.connect(path)
        try:
            late.sendall(b'{"words":[],"dryRun":false,"show":true}\n')
            refused = late.recv(100) == b""
        except OSError:
            refused = True
        late.close()
        check("with 600 idle clients a further one is closed at once", refused)
        subprocess.run(["xdotool", "windowunmap", "--sync", windows[0]], check=True)
        for c in clients:
            c.close()
        clients = []

        def answered():
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                    c.settimeout(10)
                    c.connect(path)
                    c.sendall(b'{"words":[],"dryRun":false,"show":true}\n')
                    return c.makefile("rb").readline() == b'{"type":"done","ok":true}\n'
            except OSError:
                return False

        check("once they go, a new client is answered", wait_for(answered, limit_s=60))
        check("and the window still works: it comes back when asked",
              wait_for(lambda: visible_windows(app.pid)) == windows and app.poll() is None)
    finally:
        for c in clients:
            c.close()
        err = stop(app)
    check("no descriptor ran out", "Too many open files" not in err, err[-400:])


def main():
    binary = os.path.abspath(sys.argv[1])
    # The two starts leave the barrier together and reach the lock within moments of each other,
    # long before either could show a window: an order of start-up that lets both through does so
    # in nearly every round, so ten show it and still fit a loaded two-core machine.
    stress = os.environ.get("ZORVI_STRESS", "") not in ("", "0")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 100 if stress else 10
    if not os.environ.get("DISPLAY"):
        check("a display is there (xvfb-run)", False)
        return 1
    file_at_socket_folder(binary)
    long_data_folder(binary)
    idle_clients(binary)
    simultaneous_starts(binary, rounds)
    print(f"{len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
