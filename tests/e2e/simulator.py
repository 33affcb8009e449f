"""The radio simulator as a child of an end-to-end run."""

import queue
import subprocess
import threading
import time


def start_simulator(binary, *options):
    """Starts zorvi-sim on a free TCP port with `options`; the process and where it listens
    ({"tcp": "127.0.0.1:PORT", "pty": "/dev/pts/N"}, without "pty" under --no-pty, with "ble" and the
    radio's Bluetooth id under --ble)."""
    process = subprocess.Popen([binary, "--tcp-port", "0", *options],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    wanted = {"tcp"} if "--no-pty" in options else {"tcp", "pty"}
    if "--ble" in options:
        wanted.add("ble")
    places = {}
    for _ in wanted:
        words = process.stdout.readline().split()
        if len(words) == 2 and words[0] in wanted:
            places[words[0]] = words[1]
    if set(places) != wanted:
        process.kill()
        raise RuntimeError(f"the simulator did not say where it listens: {places}")
    return process, places


def tell(sim, line):
    """One control line to a simulator started with --control."""
    sim.stdin.write(line + "\n")
    sim.stdin.flush()


def tell_applied(sim, lines, line, limit_s=120):
    """A control line, returning once the simulator has carried it out. Its control lines are handled
    in turn, so the answer to a "settings" sent next comes only after it; the output lines before that
    answer are taken off `lines` (the queue of output_lines)."""
    tell(sim, line)
    tell(sim, "settings")
    deadline = time.monotonic() + limit_s
    while (left := deadline - time.monotonic()) > 0:
        try:
            if lines.get(timeout=left).startswith("settings "):
                return
        except queue.Empty:
            break
    raise RuntimeError(f"the simulator did not carry out {line!r} within {limit_s} s")


def output_lines(sim):
    """A queue of the simulator's further output lines, read by a thread of their own."""
    lines = queue.Queue()

    def read():
        for line in sim.stdout:
            lines.put(line.rstrip("\n"))

    threading.Thread(target=read, daemon=True).start()
    return lines
