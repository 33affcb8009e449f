#!/usr/bin/python3
"""A waypoint shared from the page and a relay switched on a remote node, through the real
window's command channel against the simulated radio on loopback TCP.

Usage: mesh_commands_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import os
import queue
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, start_program  # noqa: E402
from checks import check, summary  # noqa: E402
from simulator import output_lines, start_simulator  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RELAY_NODE = 0x10000001  # the simulator's first node, with a Remote Hardware module


def start_gpio_simulator(binary):
    process, places = start_simulator(binary, "--no-pty", "--nodes", "2", "--channel", "gpio",
                                      "--gpio-node", f"{RELAY_NODE:08x}", "--control")
    return process, places["tcp"], output_lines(process)


def next_line_starting(lines, prefix, limit_s=60):
    """The simulator's next output line that begins with `prefix`; None at the limit."""
    deadline = time.monotonic() + limit_s
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            line = lines.get(timeout=left)
        except queue.Empty:
            return None
        if line.startswith(prefix):
            return line


def waypoint(session, lines):
    sent = invoke(session, "waypoint_send", """{channel: 0, to: null,
        waypoint: {id: 0, latitudeI: 523700000, longitudeI: 48900000, name: 'Summit cairn', icon: 9968}}""")
    row = sent.get("value") or {}
    wid = row.get("id")
    check("waypoint_send answers the stored row with a new odd id",
          isinstance(wid, int) and wid % 2 == 1 and row.get("waypoint", {}).get("name") == "Summit cairn", sent)
    heard = next_line_starting(lines, "waypoint-sent ")
    expected = (f'waypoint-sent !ffffffff 0 id: {wid} latitude_i: 523700000 longitude_i: 48900000 '
                f'name: "Summit cairn" icon: 9968')
    check("the simulator decodes the waypoint the page sent", heard == expected, heard)
    listed = invoke(session, "waypoints", "{}").get("value")
    check("the page's waypoint is stored", isinstance(listed, list) and [w.get("id") for w in listed] == [wid],
          listed)
    too_soon = invoke(session, "waypoint_send", "{channel: 0, waypoint: {latitudeI: 1, longitudeI: 1}}")
    check("a second waypoint within 30 s is refused",
          "The radio sends one waypoint every 30 seconds at most." in str(too_soon.get("error")), too_soon)


def gpio(session):
    ready = invoke(session, "gpio_ready", "{}")
    check("gpio_ready finds the gpio channel", ready == {"value": None}, ready)
    before = invoke(session, "gpio_read", f"{{node: {RELAY_NODE}, mask: 32}}")
    check("the relay's pin starts low", before == {"value": 0}, before)
    written = invoke(session, "gpio_write", f"{{node: {RELAY_NODE}, pin: 5, value: 1}}")
    check("gpio_write is queued", written == {"value": None}, written)
    after = invoke(session, "gpio_read", f"{{node: {RELAY_NODE}, mask: 32}}")
    check("gpio_read reads back the pin set", after == {"value": 32}, after)
    bad = invoke(session, "gpio_write", f"{{node: {RELAY_NODE}, pin: 64, value: 2}}")
    check("a pin that doesn't exist is named", "GPIO 64 doesn't exist (0 to 63)" in str(bad.get("error")), bad)


def admin(session):
    empty = invoke(session, "send_admin", "{msg: {}}")
    check("an empty admin message is refused", "Empty admin message" in str(empty.get("error")), empty)
    owner = invoke(session, "send_admin", "{msg: {getOwnerRequest: true}}")
    check("an admin message is sent", owner == {"value": None}, owner)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-mesh-commands-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0")
    sim, address, lines = start_gpio_simulator(sim_binary)
    log = open(os.path.join(shots, "mesh_commands_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, address)
        check("connected to the simulator", name == "Meshtastic 2c3d", name)
        waypoint(session, lines)
        gpio(session)
        admin(session)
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
