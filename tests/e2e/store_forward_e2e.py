#!/usr/bin/python3
"""Missed messages asked for from the Chat view of the real window, answered by a simulated
store-and-forward router on loopback TCP, and still there after a restart.

Usage: store_forward_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, start_program, stop_program, wait_for, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

ROUTER = 0x10000001  # the simulator's first node; the second wrote what it kept
WRITER = 0x10000002
CHANNEL_TEXT = "Anyone at the hut tonight?"
DIRECT_TEXT = "Your parcel is at the hut"
DIALOG = ".dialog[aria-label='Ask for missed messages']"


def texts_in(session, conv):
    """The texts of a conversation as the history holds them."""
    stored = invoke(session, "messages", f"{{conv: {conv!r}}}").get("value")
    return [m.get("text") for m in stored] if isinstance(stored, list) else []


def stored_in(session, conv, text):
    return wait_for(lambda: text in texts_in(session, conv))


def ask(session, ui):
    ui.click("[data-view=chat]")
    row = ".conv-list .row[data-conv='ch:1']"
    wait_in_page(session, f'document.querySelector("{row}")')
    ui.click(row)
    button = ".pane-head button[aria-label='Ask for missed messages']"
    wait_in_page(session, f'document.querySelector("{button}")')
    ui.click(button)
    wait_in_page(session, f'document.querySelector("{DIALOG} select")')
    ui.click(f"{DIALOG} .choices button:nth-child(2)")  # 1 hour
    asked_on = wait_in_page(session, f"[...document.querySelectorAll(\"{DIALOG} p\")]"
                                     ".map(p => p.textContent).find(t => t.startsWith('Asked on'))")
    check("the dialog asks on the private channel", asked_on == "Asked on Chan1 (private).", asked_on)
    session.run(f"""const s = document.querySelector("{DIALOG} select");
        s.value = '{ROUTER}'; s.dispatchEvent(new Event('change'));""")
    ui.click(f"{DIALOG} .buttons .btn-primary")
    line = wait_in_page(session, f"""(() => {{
        const t = document.querySelector("{DIALOG} .answer")?.textContent;
        return t && t.includes('has') ? t : null; }})()""")
    name = wait_in_page(session, f"""[...document.querySelectorAll("{DIALOG} select option")]
        .find(o => o.value === '{ROUTER}')?.textContent""") or ""
    router_name = name.split(" · ")[0]
    check("the router's answer shows", line == f"{router_name} has 2 messages for you; they're arriving now.",
          [line, name])
    shown = wait_in_page(session, f"""[...document.querySelectorAll('.msg .text')]
        .some(x => x.textContent === {CHANNEL_TEXT!r})""")
    check("the replayed channel message appears in its conversation", shown, texts_in(session, "ch:1"))
    check("the replayed direct message is stored in its conversation",
          stored_in(session, f"dm:{WRITER}", DIRECT_TEXT), texts_in(session, f"dm:{WRITER}"))
    routers = invoke(session, "store_forward_routers", "{}").get("value")
    # Replays come from the kept messages' senders, and count as heard from them too.
    check("the router is listed", isinstance(routers, list) and ROUTER in [r.get("node") for r in routers], routers)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-store-forward-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0")
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3", "--channel", "Chan1",
                                  "--store-forward-router", f"{ROUTER:08x}")
    address = places["tcp"]
    log = open(os.path.join(shots, "store_forward_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, address)
        check("connected to the simulator", name == "Meshtastic 2c3d", name)
        ask(session, ui)
        stop_program(driver, session)

        session, ui = start_program(driver, binary)
        name = connect(session, ui, address)
        check("connected again after a restart", name == "Meshtastic 2c3d", name)
        check("the channel message is still there after a restart", stored_in(session, "ch:1", CHANNEL_TEXT),
              texts_in(session, "ch:1"))
        check("and the direct one", stored_in(session, f"dm:{WRITER}", DIRECT_TEXT), texts_in(session, f"dm:{WRITER}"))
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        log.close()

    return summary()


if __name__ == "__main__":
    sys.exit(main())
