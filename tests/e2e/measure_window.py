#!/usr/bin/python3
"""Measures the window's start: time from launching the program to the page's first paint, and
resident memory once idle. Run under Xvfb with a session bus: measure_window.py ZORVI_BINARY [RUNS]
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver, Session, find_pid, process_tree_rss_kib  # noqa: E402

PAINT = """
const look = () => {
  const p = performance.getEntriesByType('paint');
  const first = p.find(e => e.name === 'first-contentful-paint') || p.find(e => e.name === 'first-paint');
  if (first) done({origin: performance.timeOrigin, at: first.startTime, name: first.name});
  else setTimeout(look, 10);
};
look();"""


def one_run(binary, idle_s):
    home = tempfile.mkdtemp(prefix="zorvi-measure-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    driver = Driver(env=env)
    try:
        launched = time.time() * 1000
        session = Session(driver, binary)
        paint = session.run_async(PAINT)
        first_paint_ms = paint["origin"] + paint["at"] - launched
        time.sleep(idle_s)
        own, total = process_tree_rss_kib(find_pid(os.path.basename(binary)[:15], driver.process.pid))
        session.close()
        return first_paint_ms, own, total, paint["name"]
    finally:
        driver.close()


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    results = [one_run(binary, idle_s=3) for _ in range(runs)]
    paints = [r[0] for r in results]
    print(f"runs: {runs} ({results[0][3]})")
    print(f"start to first paint: median {statistics.median(paints):.0f} ms (min {min(paints):.0f}, max {max(paints):.0f})")
    print(f"resident memory once idle: program {statistics.median(r[1] for r in results) / 1024:.1f} MiB, "
          f"with its web processes {statistics.median(r[2] for r in results) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
