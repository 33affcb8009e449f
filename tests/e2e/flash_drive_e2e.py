#!/usr/bin/python3
"""A UF2 update in the real Zorvi window: an nRF52 radio's update drive in a folder under a
private /media, its board found by the drive's name, a release's UF2 build from a loopback host
copied onto the drive by percent, and the radio restarting away from the drive.

Usage: flash_drive_e2e.py ZORVI_BINARY SCREENSHOT_DIR   (needs DISPLAY, a session bus and root: it
runs itself again in a mount namespace of its own)
"""

import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from flash_e2e import FileHost  # noqa: E402
from chat_e2e import save_screenshot, start_program, wait_in_page  # noqa: E402
from devices_e2e import USER, private_media  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

INFO = "UF2 Bootloader 0.9.2\r\nModel: WisBlock RAK4631 Board\r\nBoard-ID: nRF52840-WisBlock-RAK4631-Board\r\n"
NRF52840_FAMILY = 0xADA52840


def uf2_image(blocks):
    """A UF2 file of `blocks` blocks for the nRF52840, 256 bytes of payload each."""
    out = bytearray()
    for n in range(blocks):
        payload = bytes((n + i) & 0xFF for i in range(256)).ljust(476, b"\0")
        out += struct.pack("<8I", 0x0A324655, 0x9E5D5157, 0x2000, 0x26000 + 256 * n, 256, n, blocks,
                           NRF52840_FAMILY) + payload + struct.pack("<I", 0x0AB16F30)
    return bytes(out)


IMAGE = uf2_image(1024)
NAME = "firmware-rak4631-2.7.15.uf2"
RELEASES = {"releases": {"stable": [{"id": "v2.7.15", "title": "Meshtastic 2.7.15", "releaseNotes": "Fixes."}],
                         "alpha": []}}
FILES = {"/github/firmware/list": json.dumps(RELEASES).encode(),
         "/2.7.15/firmware-2.7.15.json": json.dumps({"version": "2.7.15", "targets": [
             {"board": "rak4631", "platform": "nrf52840"}]}).encode(),
         "/2.7.15/firmware-rak4631-2.7.15.mt.json": json.dumps({"version": "2.7.15", "mcu": "nrf52840", "files": [
             {"name": NAME, "bytes": len(IMAGE)}]}).encode(),
         "/2.7.15/" + NAME: IMAGE}


class Host(FileHost):
    """The release list and one release's builds; the hardware list is missing, so the built-in list
    answers."""

    def files(self):
        return FILES


def main():
    binary = os.path.abspath(sys.argv[1])
    shots = os.path.abspath(sys.argv[2])
    problem = private_media()
    if problem:
        check("a private /media for the update drive", False, problem)
        return summary()
    os.makedirs(shots, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Host)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    folder = f"/media/{USER}/RAK4631"
    os.makedirs(folder)
    with open(os.path.join(folder, "INFO_UF2.TXT"), "w", newline="") as f:
        f.write(INFO)

    home = tempfile.mkdtemp(prefix="zorvi-flash-drive-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_TEST_API_HOST=base, ZORVI_TEST_RELEASE_HOST=base, USER=USER,
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), ASAN_OPTIONS="detect_leaks=0",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                                "ubsan.supp"))
    for name in ("ZORVI_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    driver = Driver(env=env)
    session = None
    try:
        session, ui = start_program(driver, binary)
        wait_in_page(session, "document.querySelector('[data-view=flash]')")
        ui.click("[data-view=flash]")
        board = wait_in_page(session, """(() => {
            const t = document.querySelector('.flash-view .board-card')?.textContent?.replace(/\\s+/g, ' ').trim();
            return t && t.startsWith('Detected:') ? t : null; })()""", limit_s=40)
        check("the drive's board is found by its name", board is not None and "rak4631" in board, board)
        ready = wait_in_page(session, """(() => { const b = [...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash'); return b && !b.disabled; })()""", limit_s=30)
        check("release 2.7.15 has the board's build, so Flash is enabled", ready, board)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-drive-form.png"))
        check("UF2 drive form screenshot not blank", ok, detail)

        session.run("""window.__events = []; window.__ZORVI__.listen('flash', e => window.__events.push(e));""")
        session.run("""[...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash').click();""")
        copied = wait_in_page(session, "window.__events.some(e => e.stage === 'reboot') || null", limit_s=60)
        check("the firmware is copied to the drive", copied, session.run("return window.__events"))
        path = os.path.join(folder, NAME)
        with open(path, "rb") as f:
            landed = f.read()
        check("the drive holds the release's UF2 file byte for byte", landed == IMAGE, len(landed))
        copies = [e["percent"] for e in session.run("return window.__events")
                  if e["stage"] == "write" and e.get("percent") is not None]
        check("the copy is shown by percent up to its end", len(copies) >= 2 and copies == sorted(copies)
              and copies[-1] == 100, copies)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-drive-copied.png"))
        check("UF2 copy screenshot not blank", ok, detail)

        # The bootloader takes the file and restarts the radio: its drive goes away.
        shutil.rmtree(folder)
        outcome = wait_in_page(session, """(() => document.querySelector('.flash-view .outcome')
            ?.textContent?.replace(/\\s+/g, ' ').trim() ?? null)()""", limit_s=90)
        check("a drive chosen directly ends restarting, with a note that the radio wasn't seen again",
              outcome is not None and "The radio is restarting with the new firmware." in outcome
              and "didn't reappear over USB" in outcome, outcome)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-drive-done.png"))
        check("UF2 outcome screenshot not blank", ok, detail)
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        server.shutdown()
        subprocess.run(["umount", "/media"], capture_output=True)
        shutil.rmtree(home, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
