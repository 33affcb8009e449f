#!/usr/bin/python3
"""The App settings' "Don't load the node list" against the simulated radio: switched on, and sent
again from the page's stored choice when the page starts, the next connection asks for the configuration with the nonce 69420 and the radio
leaves out its node database, so the Nodes view holds only nodes heard afterwards; switched off,
the next connection asks with a random nonce and the whole list arrives.

Usage: no_nodes_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, program_environment, start_program, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from mesh_commands_e2e import next_line_starting  # noqa: E402
from simulator import output_lines, start_simulator, tell  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RADIO = 0x0a1b2c3d
NODES = [0x10000001 + i for i in range(5)]
SWITCH = "button[role=switch][aria-label=\"Don't load the node list\"]"


def set_switch(session, ui, on):
    ui.click("[data-view=settings]")
    state = wait_in_page(session, f"document.querySelector({SWITCH!r})?.getAttribute('aria-checked')")
    if state != str(on).lower():
        ui.click(SWITCH)
    return wait_in_page(session, f"document.querySelector({SWITCH!r})?.getAttribute('aria-checked') === {str(on).lower()!r}")


def handshakes(sim, lines, count):
    """The simulator's finished handshakes as (nonce, frames), once there are `count` of them."""
    deadline = time.monotonic() + 60
    done = []
    while len(done) < count and time.monotonic() < deadline:
        tell(sim, "handshakes")
        line = next_line_starting(lines, "handshakes ", 30)
        if line is None:
            break
        done = [] if line.endswith(" -") else [tuple(int(v) for v in w.split(":")) for w in line.split()[1:]]
        if len(done) < count:
            time.sleep(0.1)
    return done


def listed(session):
    return session.run("return [...document.querySelectorAll('.nodes-view .row')].map(r => Number(r.dataset.num))") or []


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    env = program_environment("no-nodes")
    home = env["HOME"]
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", str(len(NODES)), "--control")
    lines = output_lines(sim)
    log = open(os.path.join(shots, "no_nodes_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        check("the switch turns on", set_switch(session, ui, True), None)
        stored = session.run("return localStorage.getItem('zorvi.noNodes')")
        check("the page keeps the choice", stored == "true", stored)

        # The page sends its stored choice whenever it starts. Under automation the page's storage
        # lasts only as long as the program, so a reload stands for the restart.
        invoke(session, "radio_set_no_nodes", "{on: false}")
        session.run("window.__beforeReload = true; location.reload();")
        wait_in_page(session, "!window.__beforeReload && window.__ZORVI__ && document.querySelector('.shell')")
        check("connected to the simulator", bool(connect(session, ui, places["tcp"])), places["tcp"])
        first = handshakes(sim, lines, 1)
        check("the radio is asked for its configuration with the nonce 69420", first and first[-1][0] == 69420, first)
        ui.click("[data-view=nodes]")
        wait_in_page(session, "document.querySelector('.nodes-view')")
        tell(sim, f"text {NODES[2]:08x} broadcast 0 Anyone near the pier?")
        heard = wait_in_page(session, f"[...document.querySelectorAll('.nodes-view .row')].some(r => Number(r.dataset.num) === {NODES[2]})")
        check("only a node heard afterwards appears", heard and set(listed(session)) & set(NODES) == {NODES[2]}, listed(session))

        check("the switch turns off", set_switch(session, ui, False), None)
        check("connected again", bool(connect(session, ui, places["tcp"])), places["tcp"])
        both = handshakes(sim, lines, 2)
        later = both[-1] if len(both) >= 2 else None
        check("the next connection asks with a random nonce, its top bit set",
              later and later[0] != 69420 and later[0] & 0x80000000, both)
        check("and the radio sends its node database, one frame a node, only then",
              later and later[1] - first[-1][1] == len(NODES), both)
        ui.click("[data-view=nodes]")
        every = wait_in_page(session, f"(() => {{ const n = [...document.querySelectorAll('.nodes-view .row')].map(r => Number(r.dataset.num));"
                                      f" return {NODES} .every(x => n.includes(x)) && n; }})()")
        check("the Nodes view lists every node of the radio", every, listed(session))
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        log.close()
    shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
