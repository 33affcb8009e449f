#!/usr/bin/python3
"""Relays heard in the radio's log and waypoints shared on the mesh, in the real Zorvi window
against the simulated radio on loopback TCP.

Usage: relay_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, message_status, save_screenshot, start_program, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

FARMER = 0x10000003  # the simulator's third node: the radio hears its messages passed on, no more
RELAY, RELAY_NAME = 0x1000001a, "Ridge relay"
WAYPOINT_FROM = 0x10000001


def start_relay_simulator(binary):
    process, places = start_simulator(binary, "--no-pty", "--nodes", "3", "--node", f"{RELAY:08x}:{RELAY_NAME}",
                                      "--route-repeated", f"{FARMER:08x}", "--control")
    return process, places["tcp"]


def panel_state(session):
    return session.run("""const p = document.querySelector('.delivery-panel');
        return p ? {events: [...p.querySelectorAll('.event-text')].map(e => e.textContent.trim()),
                    hint: !!p.querySelector('.hint')} : null;""")


def wait_for_panel(session, predicate_js):
    """The panel's {events, hint} once `predicate_js` (over `events` and `hint`) holds, else None."""
    return wait_in_page(session, f"""(() => {{
        const p = document.querySelector('.delivery-panel');
        if (!p) return null;
        const events = [...p.querySelectorAll('.event-text')].map(e => e.textContent.trim());
        const hint = !!p.querySelector('.hint');
        return ({predicate_js}) ? {{events, hint}} : null;
      }})()""")


def relayed_message(session, ui, sim, text, form, shot=None):
    ui.type("textarea[aria-label=Message]", text)
    ui.click(".compose-row .btn-primary")
    status = message_status(session, text)
    check(f"[{form}] the radio counted the message as passed on", status == "Repeated by the mesh", status)
    session.run(f"""[...document.querySelectorAll('.msg')]
        .find(x => x.querySelector('.text')?.textContent === {text!r})
        .querySelector('button[aria-label^="Why?"]').click();""")
    before = wait_for_panel(session, "events.includes('Your radio heard another radio pass it on')")
    check(f"[{form}] before the log line, the panel asks for the radio log", before is not None and before["hint"],
          before or panel_state(session))

    tell(sim, f"relay {RELAY:08x} {form}")
    heard = f"Your radio heard {RELAY_NAME} pass it on (at 6.5 dB)"
    after = wait_for_panel(session, f"events.includes({heard!r})")
    check(f"[{form}] the panel shows the relay live", after is not None, panel_state(session))
    if after:
        check(f"[{form}] the radio-log hint goes", not after["hint"], after)
        check(f"[{form}] the repeat now reads as counted", "Your radio counted that as passed on" in after["events"],
              after["events"])
    if shot:
        ok, detail = save_screenshot(ui, shot)
        check(f"[{form}] delivery panel screenshot not blank", ok, detail)
    session.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    wait_in_page(session, "!document.querySelector('.delivery-panel')")


def waypoints(session, sim):
    tell(sim, f"waypoint {WAYPOINT_FROM:08x} 42 52.37 4.89 Trailhead")
    listed = None
    deadline = time.monotonic() + 60
    while not listed and time.monotonic() < deadline:
        listed = invoke(session, "waypoints", "{}").get("value")
        time.sleep(0.1)
    ok = (listed is not None and len(listed) == 1 and listed[0].get("id") == 42
          and listed[0].get("fromNode") == WAYPOINT_FROM and listed[0].get("waypoint", {}).get("name") == "Trailhead"
          and listed[0].get("waypoint", {}).get("latitudeI") == 523700000)
    check("waypoints from the page lists the waypoint the mesh shared", ok, listed)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-relay-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0")
    sim, address = start_relay_simulator(sim_binary)
    log = open(os.path.join(shots, "relay_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, address)
        check("connected to the simulator", name == "Meshtastic 2c3d", name)
        ui.click("[data-view=chat]")
        ui.click("button[aria-label='New direct message']")
        found = wait_in_page(session, f"""[...document.querySelectorAll('.node-row')]
            .some(r => r.textContent.includes('!{FARMER:08x}'))""")
        check("the recipient is listed", found, None)
        session.run(f"""[...document.querySelectorAll('.node-row')].find(r => r.textContent.includes('!{FARMER:08x}')).click();""")
        wait_in_page(session, f"document.querySelector('.conv-list .row[data-conv=\"dm:{FARMER}\"][aria-current=true]')")

        relayed_message(session, ui, sim, "Is the gate at the top field open?", "console",
                        os.path.join(shots, "relay.png"))
        relayed_message(session, ui, sim, "And the one by the barn?", "log")
        waypoints(session, sim)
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
