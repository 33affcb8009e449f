#!/usr/bin/python3
"""Measures the real window against simulated radios with large node databases: the time from
Connect to ready and the page's longest task from Connect until it has had a second without a long
task, and how the page fares while the radio floods its console. Run under Xvfb with a session bus:

    measure_large_mesh.py [--muted] ZORVI_BINARY ZORVI_SIM [RUNS] [NODE COUNTS...]

Prints one table row per view open during the connection (Nodes, then Chat) and node count (median,
min and max of RUNS runs), and one row per flood, with the program's resident memory right before the
flood and once the page has seen every line.
--muted turns the program's sounds off first (the first sound renders every sound of its pack).
"""

import os
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import start_program, stop_program, wait_in_page  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from webdriver import Driver, find_pid, process_tree_rss_kib  # noqa: E402

# The page's own clock: a heartbeat every few milliseconds; the longest gap between beats is the
# longest task (WebKit has no long-task entries). Radio events are watched through the bridge.
MONITOR = """
const m = window.__bench = {longest: 0, since: performance.now(), last: performance.now(), gaps: [], lines: 0, lastLineAt: 0, rtts: []};
const beat = () => {
  const now = performance.now();
  const gap = now - m.last;
  if (gap > m.longest) m.longest = gap;
  if (gap > 50) m.gaps.push([now, gap]);
  m.last = now;
  setTimeout(beat, 4);
};
setTimeout(beat, 4);
window.__ZORVI__.listen('radio', (e) => {
  if (e && e.type === 'log' && e.line.startsWith('flood ')) { m.lines++; m.lastLineAt = performance.now(); }
});
return true;
"""

CONNECT = """
const [host, port, count] = arguments;
const m = window.__bench;
m.longest = 0;
const started = performance.now();
window.__ZORVI__.invoke('connect', {target: {kind: 'tcp', host, port}});
const look = () => {
  const phase = document.querySelector('.radio-pill')?.dataset.phase;
  const figure = document.querySelector('.topbar .figures')?.textContent ?? '';
  const nodes = Number((figure.match(/Nodes (\\d+)/) ?? [])[1] ?? -1);
  if (phase === 'ready' && nodes >= count) done({ready: performance.now() - started, nodes});
  else setTimeout(look, 2);
};
look();
"""

# A second counts from when the heartbeat started: the page is older than that when it starts.
IDLE = "performance.now() - Math.max(window.__bench.since, ...window.__bench.gaps.map(([at]) => at)) > 1000"

# Asks a cheap command every 100 ms while the flood runs; the round trips show whether the page
# keeps answering.
PROBE = """
const m = window.__bench;
m.rtts = [];
m.probing = true;
const ask = () => {
  if (!m.probing) return;
  const t = performance.now();
  window.__ZORVI__.invoke('app_info', {}).then(() => m.rtts.push(performance.now() - t));
  setTimeout(ask, 100);
};
ask();
return true;
"""


def sim_handshake_ms(address):
    """How long the simulator alone takes to send its whole configuration to a bare client."""
    host, port = address.rsplit(":", 1)
    want = bytes([0x18]) + varint(0x5EED)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        started = time.monotonic()
        s.sendall(b"\x94\xc3" + struct.pack(">H", len(want)) + want)
        buf = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("the simulator closed the connection during its handshake")
            buf += chunk
            while True:
                at = buf.find(b"\x94\xc3")
                if at < 0 or len(buf) < at + 4:
                    break
                size = struct.unpack(">H", buf[at + 2:at + 4])[0]
                if len(buf) < at + 4 + size:
                    break
                frame, buf = buf[at + 4:at + 4 + size], buf[at + 4 + size:]
                if completes(frame):
                    return (time.monotonic() - started) * 1000


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def completes(frame):
    """Whether a FromRadio frame carries config_complete_id (field 7)."""
    i = 0
    while i < len(frame):
        key, i = read_varint(frame, i)
        field, kind = key >> 3, key & 7
        if field == 7:
            return True
        if kind == 0:
            _, i = read_varint(frame, i)
        elif kind == 2:
            size, i = read_varint(frame, i)
            i += size
        elif kind == 5:
            i += 4
        elif kind == 1:
            i += 8
        else:
            return False
    return False


def read_varint(data, i):
    n, shift = 0, 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def environment(home):
    return dict(os.environ, ZORVI_AUTOMATION="1", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1")


MUTE = """
const b = document.querySelector("button[aria-label='Mute sounds']");
b?.click();
return true;
"""


def open_view(session, view):
    session.run(f"document.querySelector('.rail-btn[data-view={view}]').click(); return true")
    wait_in_page(session, f"document.querySelector('.rail-btn[data-view={view}][aria-current=page]')")


def one_run(binary, sim_binary, count, flood=None, muted=False, view=None, connect_in=None):
    """One program start against a fresh simulator, connected with the view `connect_in` open; with
    flood = (rate, seconds, bytes), also the flood after ready, shown in `view` when given."""
    sim, places = start_simulator(sim_binary, "--no-pty", "--control", "--nodes", str(count))
    home = tempfile.mkdtemp(prefix="zorvi-large-mesh-")
    driver = Driver(env=environment(home))
    session = None
    try:
        own_ms = sim_handshake_ms(places["tcp"])
        session, _ = start_program(driver, binary)
        session.window_rect({"width": 1280, "height": 800})
        if muted:
            session.run(MUTE)
            wait_in_page(session, "document.querySelector(\"button[aria-label='Turn sounds on']\")")
        if connect_in:
            open_view(session, connect_in)
        session.run(MONITOR)
        # Connect is pressed in a settled window: one that has had a second without a long task.
        wait_in_page(session, IDLE, limit_s=60)
        host, port = places["tcp"].rsplit(":", 1)
        # The radio's own node is in its node database too.
        got = session.run_async(CONNECT, host, int(port), count)
        # Ready comes before the page has taken in the history's records of the nodes: the longest
        # task counts until the page has had no long task for a second.
        time.sleep(1)
        wait_in_page(session, IDLE, limit_s=300)
        row = {"nodes": got["nodes"], "ready_ms": got["ready"], "own_ms": own_ms,
               "longest_ms": session.run("return window.__bench.longest")}
        if flood:
            rate, seconds, size = flood
            if view:
                open_view(session, view)
                time.sleep(1)
            session.run("window.__bench.longest = 0; window.__bench.gaps = []; return true")
            session.run(PROBE)
            program = find_pid(os.path.basename(binary)[:15], driver.process.pid)
            if program is None:
                raise RuntimeError("WebKitWebDriver has no program running")
            rss_before = process_tree_rss_kib(program)[0] / 1024
            tell(sim, f"flood {rate} {seconds} {size}")
            said = sim.stdout.readline().split()
            ended_at = session.run("return performance.now()")
            if said[:1] != ["flooded"]:
                raise RuntimeError(f"the simulator did not finish its flood: {said}")
            total = int(said[1])
            wait_in_page(session, f"window.__bench.lines >= {total}", limit_s=300)
            rss_after = process_tree_rss_kib(program)[0] / 1024
            time.sleep(1.5)
            b = session.run("window.__bench.probing = false; return window.__bench")
            late_gaps = [g for at, g in b["gaps"] if at > ended_at + 1000]
            row.update(lines=b["lines"], total=total, longest_ms=b["longest"],
                       caught_up_ms=max(0.0, b["lastLineAt"] - ended_at), answers=len(b["rtts"]),
                       slowest_answer_ms=max(b["rtts"], default=None),
                       busy_after_1s=len(late_gaps), rss_before_mb=rss_before, rss_after_mb=rss_after)
        stop_program(driver, session)
        session = None
        return row
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=30)
        shutil.rmtree(home, ignore_errors=True)


def spread(values):
    return f"{statistics.median(values):.0f} ({min(values):.0f}–{max(values):.0f})"


def main():
    args = sys.argv[1:]
    muted = "--muted" in args
    args = [a for a in args if a != "--muted"]
    binary, sim_binary = (os.path.abspath(a) for a in args[0:2])
    runs = int(args[2]) if len(args) > 2 else 3
    counts = [int(c) for c in args[3:]] or [50, 1000, 2000, 5000, 10000]
    print("view | nodes | Connect to ready, ms | longest task, ms | simulator's own handshake, ms")
    for view in ("nodes", "chat"):
        for count in counts:
            rows = [one_run(binary, sim_binary, count, muted=muted, connect_in=view) for _ in range(runs)]
            print(f"{view} | {count} | {spread([r['ready_ms'] for r in rows])} | {spread([r['longest_ms'] for r in rows])} | "
                  f"{spread([r['own_ms'] for r in rows])}", flush=True)
    print("flood | lines seen | longest task, ms | last line after flood end, ms | command answers, slowest ms | "
          "long tasks later than 1 s after the end | program's resident memory before, after, MB")
    for rate, seconds, size, view, label in ((1000, 10, 60, None, "1,000 lines/s for 10 s"),
                                             (1000, 10, 1000, None, "1 MB/s for 10 s"),
                                             (1000, 10, 60, "logs", "1,000 lines/s for 10 s, Logs view open"),
                                             (1000, 10, 1000, "logs", "1 MB/s for 10 s, Logs view open"),
                                             (1000, 60, 1000, None, "1 MB/s for 60 s")):
        rs = [one_run(binary, sim_binary, 1000, flood=(rate, seconds, size), muted=muted, view=view) for _ in range(runs)]
        print(f"{label} | {min(r['lines'] for r in rs)}/{rs[0]['total']} | {spread([r['longest_ms'] for r in rs])} | "
              f"{spread([r['caught_up_ms'] for r in rs])} | {min(r['answers'] for r in rs)}, "
              f"{spread([r['slowest_answer_ms'] or 0 for r in rs])} | {max(r['busy_after_1s'] for r in rs)} | "
              f"{spread([r['rss_before_mb'] for r in rs])}, {spread([r['rss_after_mb'] for r in rs])}", flush=True)


if __name__ == "__main__":
    main()
