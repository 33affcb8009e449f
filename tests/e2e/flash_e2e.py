#!/usr/bin/python3
"""The Flash firmware view in the real Zorvi window: the simulated radio behind a pseudo-terminal
listed as a CP210x port, the release list and its builds from a loopback host, the board found by
the radio's pioEnv in the built-in hardware list, a flash whose board build the host lacks, and a
flash through the simulated chip's ROM bootloader to the radio it boots as.

The port list names three places in a folder of the test's; each is a link to a pseudo-terminal
while the radio is plugged in under that name, so the radio comes and goes the way a USB device
does when it restarts under a new name.

Usage: flash_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR ZORVI_ROM_SIM   (needs DISPLAY and a session bus)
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
from simulator import start_simulator  # noqa: E402
from chat_e2e import connect, save_screenshot, start_program, wait_in_page  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RELEASES = {"releases": {"stable": [{"id": "v2.7.15", "title": "Meshtastic 2.7.15", "releaseNotes": "Fixes."}],
                         "alpha": []}}
TARGETS = {"version": "2.7.15", "targets": [{"board": "heltec-v3", "platform": "esp32s3"}]}

def app_image(version, size):
    """An ESP32 application image whose app description carries `version`."""
    image = bytearray(size)
    image[0:2] = bytes([0xE9, 1])
    image[32:36] = struct.pack("<I", 0xABCD5432)
    image[48:48 + len(version)] = version.encode()
    return bytes(image)


IMAGE = app_image("2.7.15", 256 * 1024)
MANIFEST = {"version": "2.7.15", "mcu": "esp32s3",
            "files": [{"name": "firmware-heltec-v3-2.7.15.bin", "part_name": "app0", "bytes": len(IMAGE)}]}


class FileHost(http.server.BaseHTTPRequestHandler):
    """A quiet loopback host answering each path with the bytes `files()` gives it, or 404."""

    def files(self):
        return {}

    def do_GET(self):
        data = self.files().get(self.path)
        if data is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Host(FileHost):
    """The release list and one release's builds; the hardware list is missing, so the built-in list
    answers, and so is the board's build until `with_build` is set."""
    seen = []
    with_build = False

    def files(self):
        Host.seen.append(self.path)
        files = {"/github/firmware/list": json.dumps(RELEASES).encode(),
                 "/2.7.15/firmware-2.7.15.json": json.dumps(TARGETS).encode()}
        if Host.with_build:
            files["/2.7.15/firmware-heltec-v3-2.7.15.mt.json"] = json.dumps(MANIFEST).encode()
            files["/2.7.15/firmware-heltec-v3-2.7.15.bin"] = IMAGE
        return files


def read_port(chip):
    """The chip simulator's next "port PATH" line; None when a "state" line comes first (the port
    stayed as it was)."""
    while True:
        words = chip.stdout.readline().split()
        if not words:
            raise RuntimeError("the chip simulator ended")
        if words[0] == "port" and len(words) == 2:
            return words[1]
        if words[0] == "state":
            return None


def tell_chip(chip, line):
    chip.stdin.write(line + "\n")
    chip.stdin.flush()


def main():
    binary, sim_binary = (os.path.abspath(a) for a in sys.argv[1:3])
    shots = sys.argv[3]
    rom_binary = os.path.abspath(sys.argv[4])
    os.makedirs(shots, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Host)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"

    # The WiFi update is offered only to firmware that has its update service (2.7.18 and later).
    sim, places = start_simulator(sim_binary, "--control", "--setup",
                                  json.dumps({"metadata": {"firmwareVersion": "2.7.18.5c1a7e2"}}))
    home = tempfile.mkdtemp(prefix="zorvi-flash-e2e-")
    names = [os.path.join(home, f"ttyUSB{i}") for i in range(3)]
    os.symlink(places["pty"], names[0])
    key = f"serial:10c4:ea60:0001@{names[0]}"
    chip = None
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_TEST_USB_PORTS=";".join(f"{n}=10c4:ea60:0001" for n in names),
               ZORVI_TEST_API_HOST=base, ZORVI_TEST_RELEASE_HOST=base, HOME=home,
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), ASAN_OPTIONS="detect_leaks=0",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                                "ubsan.supp"))
    for name in ("ZORVI_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    driver = Driver(env=env)
    session = None
    try:
        session, ui = start_program(driver, binary)
        wait_in_page(session, "document.querySelector('[data-view=radios]')")
        ui.click("[data-view=radios]")
        card = wait_in_page(session, f"""(() => {{
            const c = document.querySelector({json.dumps(f'.device-card[data-key="{key}"]')});
            const t = c?.textContent?.replace(/\\s+/g, ' ').trim();
            return t && t.includes('Heltec V3') ? t : null; }})()""", limit_s=40)
        check("the Radios view names the radio's board from the built-in list", card is not None, card)

        ui.click("[data-view=flash]")
        board = wait_in_page(session, """(() => {
            const t = document.querySelector('.flash-view .board-card')?.textContent?.replace(/\\s+/g, ' ').trim();
            return t && t.startsWith('Detected:') ? t : null; })()""", limit_s=30)
        check("the board is found by the radio's pioEnv", board is not None and "Heltec V3 heltec-v3" in board, board)
        release = wait_in_page(session, """(() => {
            const r = document.querySelector('.flash-view .release');
            return r && r.textContent.includes('recommended') ? r.textContent.replace(/\\s+/g, ' ').trim() : null; })()""")
        check("release 2.7.15 comes from the loopback host", release is not None and "2.7.15" in release, release)
        ready = wait_in_page(session, """(() => { const b = [...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash'); return b && !b.disabled; })()""")
        check("its builds name the board, so Flash is enabled", ready, Host.seen)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-form.png"))
        check("Flash firmware screenshot not blank", ok, detail)

        session.run("""[...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash').click();""")
        failed = wait_in_page(session, """(() => {
            const f = document.querySelector('.flash-view .failed');
            return f ? f.textContent.replace(/\\s+/g, ' ').trim() : null; })()""", limit_s=60)
        check("a release without the board's build ends as a failure the view names",
              failed is not None and failed.startswith("Flashing didn't finish") and "heltec-v3" in failed, failed)
        step = session.run("return document.querySelector('.step[data-step=prepare]')?.dataset.state")
        check("the failure marks the step it happened in", step == "error", step)
        check("the board manifest was asked for", "/2.7.15/firmware-heltec-v3-2.7.15.mt.json" in Host.seen, Host.seen)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-failed.png"))
        check("failed flash screenshot not blank", ok, detail)
        paused = session.run_async("""window.__ZORVI__.invoke('list_devices', {})
            .then(v => done(v.find(d => d.key === %s)?.probe?.state ?? null), e => done(String(e)));""" % json.dumps(key))
        check("after the flash the port is back in the list", paused is not None, paused)

        # With the build there, the firmware downloads, the settings are backed up from the
        # port, and the writer goes on to the radio's update mode.
        Host.with_build = True
        session.run("""[...document.querySelectorAll('.flash-view button')].find(x => x.textContent.trim() === 'Back').click();""")
        wait_in_page(session, """(() => { const b = [...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash'); return b && !b.disabled; })()""")
        session.run("""window.__percents = []; window.__stages = []; window.__ZORVI__.listen('flash', e => {
            window.__stages.push(e.stage);
            if (e.percent != null) window.__percents.push([e.stage, e.percent]); });""")
        session.run("""[...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash').click();""")
        saved = wait_in_page(session, """(() => { const e = [...document.querySelectorAll('.flash-view .step')]
            .find(s => s.dataset.step === 'backup' && s.dataset.state === 'done');
            return e ? true : null; })()""", limit_s=60)
        check("the backup step is done", saved, session.run("return window.__percents"))
        backups = os.path.join(home, "data")
        found = [os.path.join(d, f) for d, _, fs in os.walk(backups) for f in fs if f.endswith(".yaml")]
        modes = [oct(os.stat(f).st_mode & 0o777) for f in found]
        check("a private settings backup appears", len(found) == 1 and modes == ["0o600"], [found, modes])
        percents = session.run("return window.__percents")
        downloads = [p for stage, p in percents if stage == "prepare"]
        check("the download is shown by percent up to its end", len(downloads) >= 2 and downloads[-1] == 100, percents)
        reached = wait_in_page(session, """(() => { const s = document.querySelector('.step[data-step=bootloader]');
            return s && (s.dataset.state === 'current' || s.dataset.state === 'done') ? s.dataset.state : null; })()""",
                               limit_s=60)
        check("the flash goes on to the radio's update mode", reached is not None, reached)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-running.png"))
        check("running flash screenshot not blank", ok, detail)

        # A pseudo-terminal has no reset lines, so the radio gets the steps by hand: the user holds
        # BOOT and plugs it in again, and the chip's bootloader appears under the next name.
        manual = wait_in_page(session, """(() => document.querySelector('.flash-view .manual')
            ?.textContent?.replace(/\\s+/g, ' ').trim() ?? null)()""", limit_s=120)
        check("a radio that can't be reset gets the steps by hand", manual is not None and "BOOT" in manual, manual)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-by-hand.png"))
        check("download mode by hand screenshot not blank", ok, detail)
        os.remove(names[0])
        chip = subprocess.Popen([rom_binary, "--chip", "esp32s3", "--serial", "0001"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        os.symlink(read_port(chip), names[1])
        restarting = wait_in_page(session, "window.__stages.includes('reboot') || null", limit_s=120)
        check("the firmware is written and checked", restarting, session.run("return window.__stages"))
        writes = [p for stage, p in session.run("return window.__percents") if stage == "write"]
        check("the write is shown by percent up to its end", len(writes) >= 2 and writes == sorted(writes)
              and writes[-1] == 100, writes)

        # Nor can the restart go through the lines: the user presses RESET, and the radio comes
        # back under a new name again.
        tell_chip(chip, "reset")
        tell_chip(chip, "state")
        booted = read_port(chip)
        check("the chip restarts as a radio under a new name", booted is not None, booted)
        os.remove(names[1])
        if booted:
            os.symlink(booted, names[2])
        outcome = wait_in_page(session, """(() => document.querySelector('.flash-view .outcome')
            ?.textContent?.replace(/\\s+/g, ' ').trim() ?? null)()""", limit_s=120)
        check("the flash ends with the version the radio now runs",
              outcome is not None and "The radio is running Meshtastic 2.7.15." in outcome, outcome)
        steps = session.run("""return Object.fromEntries([...document.querySelectorAll('.flash-view .step')]
            .map(s => [s.dataset.step, s.dataset.state]))""")
        check("every step of the run is done", all(v == "done" for v in steps.values()), steps)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-done.png"))
        check("finished flash screenshot not blank", ok, detail)

        # Erase and install asks first, and Cancel leaves the form as it was.
        session.run("""[...document.querySelectorAll('.flash-view button')].find(x => x.textContent.trim() === 'Flash another').click();""")
        wait_in_page(session, "document.querySelector('.flash-view input[name=flash-mode]') ? true : null")
        session.run("document.querySelectorAll('.flash-view input[name=flash-mode]')[1].click();")
        wait_in_page(session, """(() => { const b = [...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash'); return b && !b.disabled; })()""", limit_s=40)
        session.run("""[...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash').click();""")
        confirm = wait_in_page(session, """(() => document.querySelector('.flash-view .confirm')
            ?.textContent?.replace(/\\s+/g, ' ').trim() ?? null)()""")
        check("erase and install asks before wiping", confirm is not None and confirm.startswith("Erase everything"), confirm)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-erase-confirm.png"))
        check("erase confirmation screenshot not blank", ok, detail)
        session.run("""[...document.querySelectorAll('.flash-view .confirm button')].find(x => x.textContent.trim() === 'Cancel').click();""")
        gone = wait_in_page(session, "document.querySelector('.flash-view .confirm') ? null : true")
        stayed = session.run("return !!document.querySelector('.flash-view .bottom') && !document.querySelector('.flash-view .step')")
        check("Cancel starts nothing", gone and stayed, stayed)

        # Over WiFi: the radio on the network takes the app image through its update service.
        session.run("document.querySelectorAll('.flash-view input[name=flash-mode]')[0].click();")
        name = connect(session, ui, places["tcp"])
        check("the simulated radio is connected over the network", name is not None, name)
        ui.click("[data-view=flash]")
        wifi = wait_in_page(session, """(() => { const i = [...document.querySelectorAll('.flash-view input[name=flash-radio]')]
            .find(x => x.parentElement.textContent.includes('over WiFi')); if (i) i.click(); return !!i || null; })()""",
                            limit_s=30)
        check("the radio on the network is offered over WiFi", wifi, wifi)
        erase = wait_in_page(session, "document.querySelectorAll('.flash-view input[name=flash-mode]')[1]?.disabled || null")
        check("over the air there is no erase", erase, erase)
        wait_in_page(session, """(() => { const b = [...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash'); return b && !b.disabled; })()""", limit_s=30)
        session.run("""[...document.querySelectorAll('.flash-view .bottom button')]
            .find(x => x.textContent.trim() === 'Flash').click();""")
        outcome = wait_in_page(session, """(() => document.querySelector('.flash-view .outcome, .flash-view .failed')
            ?.textContent?.replace(/\\s+/g, ' ').trim() ?? null)()""", limit_s=120)
        check("the WiFi update ends with the radio restarting, its settings kept",
              outcome is not None and "The radio is restarting with the new firmware." in outcome
              and "Your settings, channels and keys are kept." in outcome, outcome)
        ok, detail = save_screenshot(ui, os.path.join(shots, "flash-wifi-done.png"))
        check("WiFi update screenshot not blank", ok, detail)
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        if chip:
            chip.stdin.close()
            chip.wait(timeout=10)
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
