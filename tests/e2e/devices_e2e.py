#!/usr/bin/python3
"""The device list in the real Zorvi window: the simulated radio behind a pseudo-terminal that the
test switch lists as a CP210x port, and an update drive on a tmpfs over /media.

Usage: devices_e2e.py ZORVI_BINARY ZORVI_SIM   (needs DISPLAY, a session bus and root: it runs itself
again in a mount namespace of its own)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from chat_e2e import choose, clipboard, right_click, start_program, wait_for, wait_in_page  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

USER = "zorvi-tester"
INFO = "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n"


def start_serial_simulator(binary):
    process, places = start_simulator(binary, "--control")
    return process, places["pty"]


OUTER_NAMESPACE = "ZORVI_TEST_OUTER_MOUNT_NAMESPACE"


def in_own_namespace():
    """Runs this script again under unshare -m once; whether this run is the one inside."""
    outer = os.environ.get(OUTER_NAMESPACE)
    if outer is not None:
        return outer != os.readlink("/proc/self/ns/mnt")
    env = dict(os.environ, **{OUTER_NAMESPACE: os.readlink("/proc/self/ns/mnt")})
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env)
    sys.exit(done.returncode)


def private_media():
    """A tmpfs over /media, seen by this mount namespace alone; a sentence when that can't be had."""
    if not in_own_namespace():
        return "unshare -m did not give a mount namespace of its own (it needs root)"
    os.makedirs("/media", exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "zorvi-media", "/media"], capture_output=True,
                          text=True)
    if done.returncode != 0:
        return "tmpfs over /media could not be mounted: " + done.stderr.strip()
    return None


def card(key):
    return f"document.querySelector('.device-card[data-key=\"{key}\"]')"


def watch_devices(session, key):
    """Records the probe states of `key` in every "devices" event, and every text its card shows."""
    session.run_async(f"""window.__states = []; window.__texts = [];
        const watch = () => {{ const c = {card(key)}; if (c) window.__texts.push(c.textContent.trim()); }};
        new MutationObserver(watch).observe(document.body, {{subtree: true, childList: true, characterData: true}});
        window.__ZORVI__.listen('devices', list => {{
            const d = list.find(x => x.key === {key!r});
            window.__states.push(d ? d.probe.state : 'gone');
        }}).then(() => done(true), e => done(String(e)));""")


def states(session):
    return session.run("return window.__states")


def probed_again(session, key):
    got = wait_in_page(session, "(() => { const s = window.__states; const i = s.indexOf('probing');"
                                " return i >= 0 && s.indexOf('meshtastic', i) > i; })()", limit_s=30)
    shown = wait_in_page(session, "window.__texts.some(t => t.includes('Checking what this is'))")
    return got and shown


def main():
    binary, sim_binary = (os.path.abspath(a) for a in sys.argv[1:3])
    problem = private_media()
    if problem:
        check("a private /media for the update drive", False, problem)
        return summary()

    sim, pty = start_serial_simulator(sim_binary)
    key = f"serial:10c4:ea60:0001@{pty}"
    home = tempfile.mkdtemp(prefix="zorvi-devices-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_TEST_USB_PORTS=f"{pty}=10c4:ea60:0001", USER=USER,
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                                "ubsan.supp"))
    driver = Driver(env=env)
    session = None
    try:
        session, ui = start_program(driver, binary)
        wait_in_page(session, "document.querySelector('[data-view=radios]')")
        ui.click("[data-view=radios]")
        named = wait_in_page(session, f"""(() => {{ const c = {card(key)};
            const t = c?.querySelector('.title')?.textContent?.trim();
            return t && t.startsWith('Meshtastic 2c3d') ? c.textContent.trim() : null; }})()""", limit_s=30)
        check("the port's card names the simulator and its board",
              named is not None and "!0a1b2c3d" in named and "Heltec" in named and pty in named, named)

        selector = f'.device-card[data-key="{key}"] .text'
        labels = right_click(session, selector)
        check("the port's menu", labels == ["Connect", "Check it again", "Flash firmware", "Copy name", "Copy ID",
                                            "Copy port"], labels)
        choose(session, "Copy port")
        check("Copy port puts the port on the clipboard", wait_for(lambda: clipboard() == pty), clipboard())
        watch_devices(session, key)
        right_click(session, selector)
        choose(session, "Check it again")
        check("Check it again shows it probing, then named again", probed_again(session, key), states(session))

        session.run(f"{card(key)}.querySelector('button.btn-primary').click();")
        connected = wait_in_page(session, "document.querySelector('.this-radio .name')?.textContent?.trim()", 30)
        check("Connect from the card reaches the radio", connected == "Meshtastic 2c3d", connected)
        in_use = wait_in_page(session, "window.__states.includes('inUse')")
        shown = wait_in_page(session, f"{card(key)}?.textContent?.includes('Connected')")
        check("while connected, the port is in use", in_use and shown, states(session))

        labels = right_click(session, selector)
        check("the connected port's menu offers Disconnect", labels == ["Disconnect", "Flash firmware", "Copy port"],
              labels)
        session.run("window.__states = []; window.__texts = [];")
        choose(session, "Disconnect")
        check("after Disconnect it is probed again", probed_again(session, key), states(session))

        folder = f"/media/{USER}/RPI-RP2"
        os.makedirs(folder)
        with open(os.path.join(folder, "INFO_UF2.TXT"), "w", newline="") as f:
            f.write(INFO)
        drive = wait_in_page(session, f"{card('uf2:' + folder)}?.textContent?.trim()", limit_s=30)
        check("the update drive appears as a drive card",
              drive is not None and "Raspberry Pi RP2" in drive and "update drive" in drive and folder in drive, drive)
        labels = right_click(session, f'.device-card[data-key="uf2:{folder}"] .text')
        check("the drive's menu", labels == ["Flash firmware", "Copy drive location"], labels)
        choose(session, "Copy drive location")
        check("Copy drive location puts the folder on the clipboard", wait_for(lambda: clipboard() == folder),
              clipboard())
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        subprocess.run(["umount", "/media"], capture_output=True)
        shutil.rmtree(home, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
