#!/usr/bin/python3
"""A Bluetooth update in the real Zorvi window: an nRF52 radio in its Bluetooth update mode behind
the stand-in BlueZ on a private system bus, the board picked by hand, and a release's update
package from a loopback host sent through the radio's DFU bootloader.

Usage: flash_ble_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import http.server
import io
import json
import os
import shutil
import sys
import tempfile
import threading
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ble_e2e import start_system_bus  # noqa: E402
from checks import check, summary  # noqa: E402
from flash_e2e import FileHost  # noqa: E402
from chat_e2e import save_screenshot, start_program, wait_in_page  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

APP = bytes((i * 7) & 0xFF for i in range(20000))


def package():
    """A legacy DFU package: its manifest, an init packet and the application."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", json.dumps({"manifest": {"application": {"dat_file": "app.dat",
                                                                             "bin_file": "app.bin"}}}))
        z.writestr("app.dat", bytes([0xA5]) * 14)
        z.writestr("app.bin", APP)
    return out.getvalue()


NAME = "firmware-rak4631-2.7.15-ota.zip"
PACKAGE = package()
RELEASES = {"releases": {"stable": [{"id": "v2.7.15", "title": "Meshtastic 2.7.15", "releaseNotes": "Fixes."}],
                         "alpha": []}}
FILES = {"/github/firmware/list": json.dumps(RELEASES).encode(),
         "/2.7.15/firmware-2.7.15.json": json.dumps({"version": "2.7.15", "targets": [
             {"board": "rak4631", "platform": "nrf52840"}]}).encode(),
         "/2.7.15/firmware-rak4631-2.7.15.mt.json": json.dumps({"version": "2.7.15", "mcu": "nrf52840", "files": [
             {"name": "firmware-rak4631-2.7.15.uf2", "bytes": 512},
             {"name": NAME, "bytes": len(PACKAGE)}]}).encode(),
         "/2.7.15/" + NAME: PACKAGE}


class Host(FileHost):
    def files(self):
        return FILES


def dfu_seen(sim):
    tell(sim, "dfu-seen")
    while True:
        words = sim.stdout.readline().split()
        if not words:
            return None
        if words[0] == "dfu-seen":
            return words[1:]


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Host)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    home = tempfile.mkdtemp(prefix="zorvi-flash-ble-e2e-")
    bus_dir = tempfile.mkdtemp(prefix="zorvi-flash-ble-bus-")
    bus, address = start_system_bus(bus_dir)
    env = dict(os.environ, ZORVI_AUTOMATION="1", DBUS_SYSTEM_BUS_ADDRESS=address, ZORVI_TEST_API_HOST=base,
               ZORVI_TEST_RELEASE_HOST=base, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               ASAN_OPTIONS="detect_leaks=0",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                                "ubsan.supp"))
    for name in ("ZORVI_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    sim, _ = start_simulator(sim_binary, "--no-pty", "--control", "--ble", "--ble-dfu")
    driver = Driver(env=env)
    session = None
    try:
        session, ui = start_program(driver, binary)
        wait_in_page(session, "document.querySelector('[data-view=flash]')")
        ui.click("[data-view=flash]")
        offered = wait_in_page(session, """(() => { const i = [...document.querySelectorAll('.flash-view input[name=flash-radio]')]
            .find(x => x.parentElement.textContent.includes('over Bluetooth')); if (i) i.click(); return !!i || null; })()""",
                               limit_s=30)
        check("an nRF52 radio is offered over Bluetooth", offered, offered)
        erase = wait_in_page(session, "document.querySelectorAll('.flash-view input[name=flash-mode]')[1]?.disabled || null")
        check("over the air there is no erase", erase, erase)
        session.run("""[...document.querySelectorAll('.flash-view .board-card button')]
            .find(x => x.textContent.trim() === 'Choose board').click();""")
        picked = wait_in_page(session, """(() => { const b = [...document.querySelectorAll('.flash-view .board-row')]
            .find(x => x.textContent.includes('rak4631')); if (b) b.click(); return !!b || null; })()""")
        check("the board is picked by hand", picked, picked)
        ready = wait_in_page(session, """(() => { const b = [...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash'); return b && !b.disabled; })()""", limit_s=30)
        check("release 2.7.15 has the board's build, so Flash is enabled", ready, ready)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-ble-form.png"))
        check("Bluetooth update form screenshot not blank", ok, detail)

        session.run("""[...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash').click();""")
        outcome = wait_in_page(session, """(() => document.querySelector('.flash-view .outcome, .flash-view .failed')
            ?.textContent?.replace(/\\s+/g, ' ').trim() ?? null)()""", limit_s=120)
        check("the Bluetooth update ends with the radio restarting, its settings kept, and names the radio",
              outcome is not None and "The radio is restarting with the new firmware." in outcome
              and "Your settings, channels and keys are kept." in outcome and "C0:FF:EE:00:2C:3E" in outcome, outcome)
        seen = dfu_seen(sim)
        check("the bootloader got the whole application, checked and started it",
              seen == [str(len(APP)), "validated=1", "activated=1"], seen)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-ble-done.png"))
        check("Bluetooth update screenshot not blank", ok, detail)
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        bus.terminate()
        bus.wait(timeout=10)
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(bus_dir, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
