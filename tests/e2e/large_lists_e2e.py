#!/usr/bin/python3
"""Long lists in the real window, against a simulated radio with 5,000 nodes: the Nodes table
scrolled to its 5,000th node, which then opens, and a long conversation scrolled up to
its first message (1,000 messages unless ZORVI_STRESS asks for 5,000). Only the rows in view are
drawn.

Usage: large_lists_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, program_environment, save_screenshot, start_program, wait_for, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RADIO = 0x0a1b2c3d
FRIEND = 0x10000001  # the simulator's first node
NODES = 5000
# Every message crosses the whole program and the page: a bounded conversation by default (still
# many pages of older messages), the full 5,000 with ZORVI_STRESS set (not "0").
MESSAGES = 5000 if os.environ.get("ZORVI_STRESS", "") not in ("", "0") else 1000
BATCH = 100
CONV = f"dm:{FRIEND}"

# One step of a user's scrolling: the list moves by most of a screen, and the rows it reaches are drawn.
STEP = """
const [css, down] = arguments;
const el = document.querySelector(css);
if (!el) return null;
el.scrollTop = down ? el.scrollTop + el.clientHeight * 0.9 : Math.max(0, el.scrollTop - el.clientHeight * 0.9);
return {top: el.scrollTop, end: el.scrollHeight - el.clientHeight};
"""


def drain(process):
    """Reads the simulator's output as it comes, so its pipe never fills."""
    threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()


def scroll_until(session, css, down, reached, limit_s):
    """Scrolls `css` a screen at a time until the page expression `reached` holds; the steps taken, or None."""
    deadline = time.monotonic() + limit_s
    steps = 0
    while time.monotonic() < deadline:
        if session.run(f"try {{ return !!({reached}); }} catch (e) {{ return false; }}"):
            return steps
        session.run(STEP, css, down)
        steps += 1
        # Let the scroll event draw the rows it reached before looking.
        session.run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
    return None


def drawn(session, css):
    return session.run(f"return document.querySelectorAll({css!r}).length")


def nodes_table(session, ui, shots):
    ui.click("[data-view=nodes]")
    # The count and the table's row count are read together: the history may still be adding
    # nodes between two reads.
    seen = wait_in_page(session, f"""(() => {{ const t = document.querySelector('.nodes-view .count')?.textContent ?? '';
        const n = Number(t.split(' ')[0]);
        const rows = Number(document.querySelector('.nodes-view table')?.getAttribute('aria-rowcount'));
        return n >= {NODES - 1} ? [n, rows] : null; }})()""", limit_s=900)
    check("the Nodes view counts the simulator's nodes", seen is not None, seen and seen[0])
    if seen is None:
        return
    heard, rowcount = seen
    check("the table has a row for every node", rowcount == heard + 1, rowcount)
    check("only a screenful of rows is drawn", 0 < drawn(session, ".nodes-view tr.row") < 80,
          drawn(session, ".nodes-view tr.row"))

    # The 5,000th node of the table: row 5,001 counting the heading row.
    target = min(NODES, heard)
    row = f".nodes-view tr.row[aria-rowindex='{target + 1}']"
    steps = scroll_until(session, ".nodes-view .list", True, f"document.querySelector({row!r})", limit_s=900)
    check(f"scrolling down reaches node {target}", steps is not None, steps)
    if steps is None:
        return
    check("still only a screenful of rows is drawn", drawn(session, ".nodes-view tr.row") < 80,
          drawn(session, ".nodes-view tr.row"))
    name = session.run(f"return document.querySelector({row!r} + ' .name')?.textContent?.trim()")
    session.run(f"document.querySelector({row!r}).click()")
    shown = wait_in_page(session, "document.querySelector('aside[aria-label=\"Node details\"] h2')?.textContent?.trim()")
    check("clicking it opens its details", bool(name) and shown == name, (name, shown))
    ok, detail = save_screenshot(ui, os.path.join(shots, "nodes-5000th.png"))
    check("the screenshot is not blank", ok, detail)


def long_conversation(session, ui, sim, shots):
    def newest_stored():
        got = invoke(session, "messages", f"{{conv: {CONV!r}, limit: 1}}").get("value") or [{}]
        return got[-1].get("text")

    # In batches, each stored before the next: the radio's packets reach the history through a
    # bounded queue, as over the air they would never come this fast.
    stored = True
    for first in range(1, MESSAGES + 1, BATCH):
        last = min(MESSAGES, first + BATCH - 1)
        for i in range(first, last + 1):
            tell(sim, f"text {FRIEND:08x} {RADIO:08x} 0 message {i}")
        if not wait_for(lambda: newest_stored() == f"message {last}", limit_s=600):
            stored = False
            break
    newest = f"message {MESSAGES}"
    check(f"the history holds all {MESSAGES} messages", stored, newest_stored())
    if not stored:
        return
    ui.click("[data-view=chat]")
    wait_in_page(session, f"document.querySelector('.conv-list .row[data-conv=\"{CONV}\"]')")
    ui.click(f".conv-list .row[data-conv='{CONV}']")
    last = wait_in_page(session, f"""(() => {{ const t = [...document.querySelectorAll('.messages .msg .text')].map(x => x.textContent);
        return t.at(-1) === {newest!r} ? t.length : null; }})()""")
    check("the conversation opens at its newest message", last is not None, last)
    check("only a screenful of messages is drawn", 0 < drawn(session, ".messages .msg") < 80, drawn(session, ".messages .msg"))

    first = "[...document.querySelectorAll('.messages .msg .text')].some(x => x.textContent === 'message 1')"
    steps = scroll_until(session, ".messages", False, first, limit_s=900)
    check("scrolling up reaches the first message", steps is not None, steps)
    if steps is None:
        return
    check("still only a screenful of messages is drawn", drawn(session, ".messages .msg") < 80,
          drawn(session, ".messages .msg"))
    texts = session.run("return [...document.querySelectorAll('.messages .msg .text')].map(x => x.textContent)")
    numbers = [int(t.split()[1]) for t in texts]
    check("the messages drawn are in order, without gaps", numbers == list(range(numbers[0], numbers[0] + len(numbers))),
          numbers[:10])
    ok, detail = save_screenshot(ui, os.path.join(shots, "chat-first-message.png"))
    check("the screenshot is not blank", ok, detail)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    env = program_environment("large-lists")
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", str(NODES), "--control")
    drain(sim)
    log = open(os.path.join(shots, "large_lists_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        session.window_rect({"width": 1280, "height": 800})
        name = connect(session, ui, places["tcp"])
        check("connected to the simulator", bool(name), name)
        nodes_table(session, ui, shots)
        long_conversation(session, ui, sim, shots)
    except (WebDriverError, subprocess.SubprocessError) as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=30)
        log.close()
    shutil.rmtree(env["HOME"], ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
