#!/usr/bin/python3
"""Connect over Bluetooth LE in the real Zorvi window and chat, against the simulated radio behind a
stand-in BlueZ on a private system bus.

Usage: ble_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import (invoke, message_status, phases_seen, record_radio_events, start_program,  # noqa: E402
                      stop_program, text_of, wait_in_page)
from checks import check, summary  # noqa: E402
from mesh_commands_e2e import next_line_starting  # noqa: E402
from simulator import output_lines, start_simulator, tell  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

FRIEND = 0x10000001  # the simulator's first node
DIRECT_TEXT = "Heading down by the north trail"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:dir={dir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
"""


def start_system_bus(folder):
    """A dbus-daemon of the test's own that plays the system bus; the process and its address."""
    conf = os.path.join(folder, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONFIG.format(dir=folder))
    daemon = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--nofork", "--print-address"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    if not address:
        daemon.kill()
        raise RuntimeError("dbus-daemon did not start a private system bus")
    return daemon, address


def ble_calls(sim, lines):
    """What the stand-in BlueZ was asked: {"connect": N, "disconnect": M}."""
    tell(sim, "ble-calls")
    # Read by a thread: a select on the pipe misses lines that an earlier read already buffered.
    line = next_line_starting(lines, "ble-calls")
    return {k: int(v) for k, v in (w.split("=") for w in line.split()[1:])} if line else {}


def bluetooth_session(session, ui, sim, lines, device):
    record_radio_events(session)
    target = {"kind": "ble", "id": device, "name": "Meshtastic_2c3d"}
    connected = invoke(session, "connect", json.dumps({"target": target}))
    check("connect with a Bluetooth target", connected == {"value": None}, connected)
    ready = wait_in_page(session, "window.__radioEvents.some(e => e.type === 'status' && e.phase === 'ready')", 60)
    phases = phases_seen(session)
    check("the phases reach ready", ready and phases[:3] == ["connecting", "configuring", "ready"], phases)
    snapshot = invoke(session, "radio_snapshot", "{}").get("value") or {}
    check("radio_snapshot names the Bluetooth target", snapshot.get("target") == target, snapshot.get("target"))
    ui.click("[data-view=radios]")
    name = wait_in_page(session, text_of(".this-radio .name"))
    check("the radio is shown", name == "Meshtastic 2c3d", name)

    ui.click("[data-view=chat]")
    ui.click("button[aria-label='New direct message']")
    nodes = wait_in_page(session, """(() => {
        const rows = [...document.querySelectorAll('.node-row')];
        return rows.length >= 3 ? rows.map(r => r.textContent.trim()) : null;
      })()""")
    check("the radio's nodes are listed", nodes is not None and len(nodes) == 3, nodes)
    session.run(f"""[...document.querySelectorAll('.node-row')].find(r => r.textContent.includes('!{FRIEND:08x}')).click();""")
    wait_in_page(session, f"document.querySelector('.conv-list .row[data-conv=\"dm:{FRIEND}\"][aria-current=true]')")
    ui.type("textarea[aria-label=Message]", DIRECT_TEXT)
    ui.click(".compose-row .btn-primary")
    status = message_status(session, DIRECT_TEXT)
    check("the direct message was delivered", status == "Delivered", status)

    before = ble_calls(sim, lines)
    check("the stand-in BlueZ was asked to connect once", before.get("connect") == 1, before)
    gone = invoke(session, "disconnect", "{}")
    check("disconnect", gone == {"value": None}, gone)
    disconnected = wait_in_page(session, "window.__radioEvents.some(e => e.type === 'status' && e.phase === 'disconnected')")
    check("the page is told the radio is disconnected", disconnected, phases_seen(session))
    deadline = time.monotonic() + 60
    after = ble_calls(sim, lines)
    while after.get("disconnect", 0) <= before.get("disconnect", 0) and time.monotonic() < deadline:
        time.sleep(0.2)
        after = ble_calls(sim, lines)
    check("the stand-in BlueZ sees the Disconnect", after.get("disconnect", 0) > before.get("disconnect", 0),
          [before, after])


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-ble-e2e-")
    bus_dir = tempfile.mkdtemp(prefix="zorvi-ble-bus-")
    bus, address = start_system_bus(bus_dir)
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", DBUS_SYSTEM_BUS_ADDRESS=address,
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(
                   os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0")
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3", "--control", "--ble")
    lines = output_lines(sim)
    log = open(os.path.join(shots, "ble_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        bluetooth_session(session, ui, sim, lines, places["ble"])
        stop_program(driver, session)
        session = None
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        bus.terminate()
        bus.wait()
        log.close()
        shutil.rmtree(bus_dir, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
