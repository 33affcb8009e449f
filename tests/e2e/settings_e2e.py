#!/usr/bin/python3
"""A remote node's settings read and changed by the page in the real window, over the simulated mesh.

Usage: settings_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from chat_e2e import connect, invoke, start_program, stop_program, wait_for  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

REMOTE = 0x10000002
REMOTE_ID = "!10000002"
STEPS = (["owner", "DEVICE_CONFIG", "POSITION_CONFIG", "POWER_CONFIG", "NETWORK_CONFIG", "DISPLAY_CONFIG",
          "LORA_CONFIG", "BLUETOOTH_CONFIG", "SECURITY_CONFIG", "MQTT_CONFIG", "SERIAL_CONFIG", "EXTNOTIF_CONFIG",
          "STOREFORWARD_CONFIG", "RANGETEST_CONFIG", "TELEMETRY_CONFIG", "CANNEDMSG_CONFIG", "AUDIO_CONFIG",
          "REMOTEHARDWARE_CONFIG", "NEIGHBORINFO_CONFIG", "AMBIENTLIGHTING_CONFIG", "DETECTIONSENSOR_CONFIG",
          "PAXCOUNTER_CONFIG"] + ["channels"] * 8)


class AdminLines:
    """The "admin NODE PAYLOAD" lines the simulator reports, as they come."""

    def __init__(self, sim):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, args=(sim,), daemon=True).start()

    def read(self, sim):
        for line in sim.stdout:
            if line.startswith("admin "):
                with self.lock:
                    self.lines.append(line.split()[1:])

    def seen(self, node, payload):
        with self.lock:
            return [node, payload] in self.lines


def read_and_change(session, admin):
    session.run_async("""window.__progress = [];
        window.__ZORVI__.listen('remote-progress', e => window.__progress.push(e)).then(() => done(true),
            e => done(String(e)));""")
    read = invoke(session, "read_remote", f"{{node: {REMOTE}}}")
    value = read.get("value") or {}
    check("read_remote answers with the node's settings",
          value.get("node") == REMOTE and (value.get("owner") or {}).get("id") == REMOTE_ID
          and len(value.get("config", [])) == 8 and len(value.get("moduleConfig", [])) == 13
          and len(value.get("channels", [])) == 8, str(read)[:400])
    wait_for(lambda: len(session.run("return window.__progress")) >= 30)
    progress = session.run("return window.__progress")
    check("the page got 30 progress events in order",
          [e.get("step") for e in progress] == STEPS and all(e.get("node") == REMOTE for e in progress),
          progress[:3])

    changes = "[{kind: 'owner', field: 'longName', value: 'Ridge relay'}]"
    applied = invoke(session, "apply_changes", f"{{dest: {REMOTE}, changes: {changes}}}")
    check("apply_changes writes one message to the node", applied == {"value": 1}, applied)
    check("the node took the new owner", wait_for(lambda: admin.seen(REMOTE_ID, "commit_edit_settings")),
          admin.lines[-5:])
    again = invoke(session, "read_remote", f"{{node: {REMOTE}}}").get("value") or {}
    owner = (again.get("owner") or {}).get("longName")
    check("read again, the node's owner is the new one", owner == "Ridge relay", owner)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-settings-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions="
               + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"))
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3", "--admin-node", "10000002", "--control")
    admin = AdminLines(sim)
    log = open(os.path.join(shots, "settings_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, places["tcp"])
        check("connected to the simulated radio", name == "Meshtastic 2c3d", name)
        read_and_change(session, admin)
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
        log.close()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
