#!/usr/bin/python3
"""The Flash firmware view in the real Zorvi window: the simulated radio behind a pseudo-terminal
listed as a CP210x port, the release list and its builds from a loopback host, the board found by
the radio's pioEnv in the built-in hardware list, and a flash whose board build the host lacks.

Usage: flash_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import http.server
import json
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from chat_e2e import save_screenshot, start_program, wait_in_page  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RELEASES = {"releases": {"stable": [{"id": "v2.7.15", "title": "Meshtastic 2.7.15", "releaseNotes": "Fixes."}],
                         "alpha": []}}
TARGETS = {"version": "2.7.15", "targets": [{"board": "heltec-v3", "platform": "esp32s3"}]}
IMAGE = bytes([0xE9]) + bytes(256 * 1024 - 1)
MANIFEST = {"version": "2.7.15", "mcu": "esp32s3",
            "files": [{"name": "firmware-heltec-v3-2.7.15.bin", "part_name": "app0", "bytes": len(IMAGE)}]}


class Host(http.server.BaseHTTPRequestHandler):
    """The release list and one release's builds; the hardware list is missing, so the built-in list
    answers, and so is the board's build until `with_build` is set."""
    seen = []
    with_build = False

    def do_GET(self):
        Host.seen.append(self.path)
        files = {"/github/firmware/list": json.dumps(RELEASES).encode(),
                 "/2.7.15/firmware-2.7.15.json": json.dumps(TARGETS).encode()}
        if Host.with_build:
            files["/2.7.15/firmware-heltec-v3-2.7.15.mt.json"] = json.dumps(MANIFEST).encode()
            files["/2.7.15/firmware-heltec-v3-2.7.15.bin"] = IMAGE
        data = files.get(self.path)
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


def main():
    binary, sim_binary = (os.path.abspath(a) for a in sys.argv[1:3])
    shots = sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Host)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"

    sim, places = start_simulator(sim_binary, "--control")
    pty = places["pty"]
    key = f"serial:10c4:ea60:0001@{pty}"
    home = tempfile.mkdtemp(prefix="zorvi-flash-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_TEST_USB_PORTS=f"{pty}=10c4:ea60:0001",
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
        session.run("""window.__percents = []; window.__ZORVI__.listen('flash', e => {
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
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
