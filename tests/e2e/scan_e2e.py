#!/usr/bin/python3
"""Finding radios in the real Zorvi window: the network scan against a real avahi-daemon that
announces the simulated radio, the Bluetooth scan against the stand-in BlueZ, and mounting an
update drive through stand-in lsblk and udisksctl.

Usage: scan_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus, and to
run in a network and mount namespace of its own, as root: the CTest line starts it under unshare)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ble_e2e import start_system_bus  # noqa: E402
from chat_e2e import invoke, record_radio_events, start_program, stop_program, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

USER = "zorvi-tester"
RADIO = "Radio in the Shed"
DEVICE = "/dev/sdz1"
INFO = "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n"

AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""

# The drive as lsblk lists it, mounted once the stand-in udisksctl has been run.
LSBLK = """#!/bin/sh
if [ -e "{state}" ]; then mount='"{folder}"'; else mount=null; fi
cat <<JSON
{{"blockdevices": [{{"path": "/dev/sdz", "label": null, "mountpoint": null, "tran": "usb", "fstype": null,
  "vendor": "RPI", "model": "RP2", "size": 134217728,
  "children": [{{"path": "{device}", "label": "RPI-RP2", "mountpoint": $mount, "tran": null, "fstype": "vfat",
    "vendor": null, "model": null, "size": 134217216}}]}}]}}
JSON
"""

UDISKSCTL = """#!/bin/sh
[ "$1 $2 $3 $4" = "mount --no-user-interaction -b {device}" ] || {{ echo "unexpected: $*" >&2; exit 1; }}
mkdir -p "{folder}"
printf '{info}' > "{folder}/INFO_UF2.TXT"
touch "{state}"
echo "Mounted {device} at {folder}."
"""


def private_places():
    """Loopback with multicast, and tmpfs over /media and /run/avahi-daemon; a sentence if not."""
    for args in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"]):
        done = subprocess.run(args, capture_output=True, text=True)
        if done.returncode != 0:
            return " ".join(args) + ": " + done.stderr.strip()
    for folder in ("/media", "/run/avahi-daemon"):
        os.makedirs(folder, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "zorvi-scan", folder], capture_output=True,
                              text=True)
        if done.returncode != 0:
            return f"tmpfs over {folder}: " + done.stderr.strip()
    return None


def wait_for_line(process_log, text, limit_s=30):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        with open(process_log) as f:
            if text in f.read():
                return True
        time.sleep(0.1)
    return False


def click_button(session, section, label):
    """Clicks the button labelled `label` in the Radios view's section headed `section`."""
    return session.run(f"""const s = [...document.querySelectorAll('section.section')]
        .find(x => x.querySelector('h2')?.textContent.includes({section!r}));
      const b = s && [...s.querySelectorAll('button')].find(x => x.textContent.trim() === {label!r});
      if (b) b.click();
      return !!b;""")


def found_card(section, name):
    return f"""(() => {{ const s = [...document.querySelectorAll('section.section')]
        .find(x => x.querySelector('h2')?.textContent.includes({section!r}));
      const c = s && [...s.querySelectorAll('.card.found')]
        .find(x => x.querySelector('.name')?.textContent === {name!r});
      return c ? c.textContent.trim() : null; }})()"""


def connect_found(session, section, name):
    session.run(f"""const s = [...document.querySelectorAll('section.section')]
        .find(x => x.querySelector('h2')?.textContent.includes({section!r}));
      [...s.querySelectorAll('.card.found')].find(x => x.querySelector('.name')?.textContent === {name!r})
        .querySelector('button').click();""")


def ready_count(session):
    return session.run("return window.__radioEvents.filter(e => e.type === 'status' && e.phase === 'ready').length")


def card(key):
    return f"document.querySelector('.device-card[data-key=\"{key}\"]')"


def scans(session, tcp_place, ble_id):
    record_radio_events(session)
    session.run("document.querySelector('[data-view=radios]').click();")
    wait_in_page(session, "document.querySelector('section.section h2')")

    check("the network scan starts", click_button(session, "Network", "Find on this network"))
    listed = wait_in_page(session, found_card("Network", RADIO), 30)
    check("the network scan lists the announced radio at its address", listed is not None and tcp_place in listed,
          listed)
    if listed:
        connect_found(session, "Network", RADIO)
        ready = wait_in_page(session, "window.__radioEvents.some(e => e.type === 'status' && e.phase === 'ready')", 60)
        snapshot = invoke(session, "radio_snapshot", "{}").get("value") or {}
        host, port = tcp_place.split(":")
        check("Connect on the found radio reaches ready over TCP at the announced address",
              ready and snapshot.get("target") == {"kind": "tcp", "host": host, "port": int(port)},
              snapshot.get("target"))
        invoke(session, "disconnect", "{}")
        wait_in_page(session, "window.__radioEvents.some(e => e.type === 'status' && e.phase === 'disconnected')")

    before = ready_count(session)
    check("the Bluetooth scan starts", click_button(session, "Bluetooth", "Scan"))
    listed = wait_in_page(session, found_card("Bluetooth", "Meshtastic_2c3d"), 30)
    check("the Bluetooth scan lists the stand-in radio", listed is not None, listed)
    if listed:
        connect_found(session, "Bluetooth", "Meshtastic_2c3d")
        ready = wait_in_page(session, f"window.__radioEvents.filter(e => e.type === 'status' && e.phase === 'ready')"
                                      f".length > {before}", 60)
        snapshot = invoke(session, "radio_snapshot", "{}").get("value") or {}
        check("Connect on the found radio reaches ready over Bluetooth",
              ready and snapshot.get("target", {}).get("id") == ble_id, snapshot.get("target"))
        invoke(session, "disconnect", "{}")


def drive(session, folder):
    unmounted = wait_in_page(session, f"{card('uf2dev:' + DEVICE)}?.textContent?.trim()", 30)
    check("the unmounted drive has a card saying so", unmounted is not None and "not mounted yet" in unmounted,
          unmounted)
    session.run(f"""[...{card('uf2dev:' + DEVICE)}.querySelectorAll('button')]
        .find(b => b.textContent.trim() === 'Mount').click();""")
    mounted = wait_in_page(session, f"{card('uf2:' + folder)}?.textContent?.trim()", 30)
    gone = wait_in_page(session, f"!{card('uf2dev:' + DEVICE)}", 30)
    check("after Mount it is a mounted drive card, and the unmounted one is gone",
          mounted is not None and folder in mounted and "Raspberry Pi RP2" in mounted and gone, mounted)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    problem = private_places()
    if problem:
        check("a network and mount namespace of the test's own", False, problem)
        return summary()

    work = tempfile.mkdtemp(prefix="zorvi-scan-e2e-")
    home = os.path.join(work, "home")
    tools = os.path.join(work, "tools")
    os.makedirs(tools)
    folder = f"/media/{USER}/RPI-RP2"
    state = os.path.join(work, "mounted")
    for name, text in (("lsblk", LSBLK), ("udisksctl", UDISKSCTL)):
        path = os.path.join(tools, name)
        with open(path, "w") as f:
            f.write(text.format(state=state, folder=folder, device=DEVICE, info=INFO.replace("\r\n", "\\r\\n")))
        os.chmod(path, 0o755)

    bus, address = start_system_bus(work)
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    conf = os.path.join(work, "avahi-daemon.conf")
    with open(conf, "w") as f:
        f.write(AVAHI_CONF)
    children = []

    def spawn(args, log_name):
        log_path = os.path.join(work, log_name)
        children.append(subprocess.Popen(args, stdout=open(log_path, "w"), stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL))
        return log_path

    spawn(["/usr/sbin/avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"],
          "avahi-daemon.log")
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3", "--control", "--ble")
    port = places["tcp"].split(":")[1]
    published = [spawn(["avahi-publish", "-a", "-R", "shed-radio.local", "127.0.0.1"], "address.log"),
                 spawn(["avahi-publish", "-s", "-H", "shed-radio.local", RADIO, "_meshtastic._tcp", port],
                       "service.log")]
    announced = all(wait_for_line(p, "Established under name") for p in published)
    check("avahi-daemon announces the simulated radio", announced,
          [open(p).read() for p in published + [os.path.join(work, "avahi-daemon.log")]])

    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", USER=USER, PATH=tools + ":" + os.environ["PATH"],
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(
                   os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"))
    log = open(os.path.join(shots, "scan_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, _ = start_program(driver, binary)
        if announced:
            scans(session, "127.0.0.1:" + port, places["ble"])
        drive(session, folder)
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
        for child in reversed(children):
            child.terminate()
            child.wait(timeout=10)
        bus.terminate()
        bus.wait()
        log.close()
        for mounted in ("/media", "/run/avahi-daemon"):
            subprocess.run(["umount", mounted], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
