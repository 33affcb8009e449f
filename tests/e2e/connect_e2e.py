#!/usr/bin/python3
"""Connections that cannot become ready or fail after a working one, and storage that waits for the
keyring, in the real window.

A stand-in Secret Service on the private session bus keeps the storage key locked behind a prompt
that nobody answers; simulated radios on loopback TCP answer normally or never. The program runs
with short handshake and restoring limits.

Usage: connect_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import json
import os
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from chat_e2e import (invoke, record_radio_events, save_screenshot, start_program, stop_program,  # noqa: E402
                      text_of, wait_in_page)
from webdriver import Driver, WebDriverError  # noqa: E402

SILENT = ("The radio didn't answer. It may be in its bootloader, running other firmware, or busy. "
          "Try Flash firmware, or replug it.")
LOST = "Connection lost; reconnecting…"
HANDSHAKE_LIMIT_MS = 1500
RESTORE_LIMIT_MS = 5000


def start_radio(binary, *faults):
    process, places = start_simulator(binary, "--no-pty", "--nodes", "3", *faults)
    return process, places["tcp"]


def start_keyring():
    here = os.path.dirname(os.path.abspath(__file__))
    process = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "prompting_keyring.py")],
                               stdout=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "ready":
        process.kill()
        raise RuntimeError("the stand-in keyring did not start")
    threading.Thread(target=watch_keyring, args=(process,), daemon=True).start()
    return process


def keyring_storage(home):
    """Storage that keeps its key in the keyring, as after an earlier run."""
    root = os.path.join(home, "data", "org.zorvi-mesh.app", "history")
    os.makedirs(root, mode=0o700)
    with open(os.path.join(root, "storage.json"), "w") as f:
        json.dump({"version": 1, "mode": "keyring", "keyFile": False, "salt": None, "wrapped": None,
                   "retentionDays": None, "keepLogs": False}, f)


def submit_address(session, ui, address):
    wait_in_page(session, "document.querySelector(\"input[aria-label='Network address']\")")
    session.run("""const i = document.querySelector("input[aria-label='Network address']");
        i.value = ''; i.dispatchEvent(new Event('input', {bubbles: true}));""")
    ui.type("input[aria-label='Network address']", address)
    ui.click("form.address button[type=submit]")


def pasted_link(session, ui, address):
    ui.click("[data-view=radios]")
    submit_address(session, ui, "http://" + address)
    said = wait_in_page(session, text_of(".address-error"))
    check("a pasted link is told to give only the address",
          said == "Type only the radio's address, such as 10.0.0.5 or 10.0.0.5:4403, without \"http://\" in front",
          said)


def unknown_name(session, ui):
    ui.click("[data-view=radios]")
    submit_address(session, ui, "nosuch.invalid")
    said = wait_in_page(session, text_of(".connect-error"), limit_s=60)
    # Offline, the name server may not answer at all instead of saying there is no such name.
    check("a name nobody knows is said in words, not the resolver's",
          said in ("Nothing named nosuch.invalid was found on the network: check the name, or use the radio's IP address",
                   "Couldn't look up nosuch.invalid: no name server answered. Is this computer online?"), said)


def chat_while_storage_waits(session, ui, address, keyring, shots):
    submit_address(session, ui, address)
    name = wait_in_page(session, text_of(".this-radio .name"))
    check("connected while the keyring waits", name == "Meshtastic 2c3d", name)
    check("the keyring was asked and prompts", keyring_prompted(keyring), "the stand-in keyring's prompt")
    ui.click("[data-view=chat]")
    banner = wait_in_page(session, text_of(".storage-wait"))
    check("Chat says it waits for the keyring", banner == "Waiting for the keyring…", banner)
    ui.type("textarea[aria-label=Message]", "Anyone there?")
    ui.click(".compose-row .btn-primary")
    said = wait_in_page(session, text_of(".send-error"))
    check("Send answers with a sentence", said is not None and "keyring" in said, said)
    composer = session.run("return document.querySelector('textarea[aria-label=Message]').value")
    check("and keeps the text", composer == "Anyone there?", composer)
    ok, detail = save_screenshot(ui, os.path.join(shots, "chat-waiting-for-keyring.png"))
    check("screenshot of Chat waiting for the keyring", ok, detail)
    ui.click("button[aria-label='New direct message']")
    nodes = wait_in_page(session, """(() => {
        const rows = [...document.querySelectorAll('.node-row')];
        return rows.length >= 3 ? rows.length : null;
      })()""")
    check("the radio's nodes are listed without the history", nodes == 3, nodes)
    session.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")


def failed_connect_after_working(session, ui):
    """A connect that fails while a radio is connected keeps its reason: the old connection's end,
    which comes after it, tells the page nothing more."""
    ui.click("[data-view=radios]")
    record_radio_events(session)
    # Nothing listens on port 1: the connection is refused at once.
    submit_address(session, ui, "127.0.0.1:1")
    said = wait_in_page(session, text_of(".connect-error"))
    check("the failed connect shows its reason", bool(said), said)
    # The next connect waits for the old connection's end, so whatever that end emitted is in the
    # events before this connect's own.
    submit_address(session, ui, "127.0.0.1:1")
    statuses = wait_in_page(session, """(() => {
        const s = window.__radioEvents.filter(e => e.type === 'status').map(e => [e.phase, e.detail]);
        return s.filter(([phase]) => phase === 'connecting').length === 2 && s.at(-1)[0] === 'disconnected' ? s : null;
      })()""")
    check("each failed connect ends with its reason, and nothing follows it",
          statuses == [["connecting", None], ["disconnected", said]] * 2, statuses)
    still = session.run(f"return {text_of('.connect-error')}")
    check("and the banner keeps it", still == said, [still, said])
    gone = invoke(session, "radio_snapshot", "{}").get("value", {}).get("target", "?")
    check("the working connection has ended", gone is None, gone)


prompted_seen = threading.Event()


def watch_keyring(keyring):
    for line in keyring.stdout:
        if line.strip() == "prompted":
            prompted_seen.set()


def keyring_prompted(keyring, limit_s=60):
    return prompted_seen.wait(limit_s)


def silent_radio(session, ui, address, shots):
    ui.click("[data-view=radios]")
    submit_address(session, ui, address)
    detail = wait_in_page(session, f"""(() => {{
        const d = document.querySelector('.this-radio .connect-detail')?.textContent?.trim();
        return d === {LOST!r} ? d : null;
      }})()""", limit_s=30)
    check("the Radios view shows the reconnecting detail", detail == LOST, detail)
    pill = wait_in_page(session, text_of(".radio-pill .pill-text"))
    check("the top bar says it is connecting", pill is not None and pill.startswith("Connecting · ")
          and LOST not in pill, pill)
    ok, shot = save_screenshot(ui, os.path.join(shots, "radios-reconnecting.png"))
    check("screenshot of the reconnecting radio", ok, shot)
    said = wait_in_page(session, text_of(".connect-error"), limit_s=60)
    check("the silent radio ends with its sentence", said == SILENT, said)
    phase = session.run("return document.querySelector('.radio-pill')?.dataset.phase")
    check("and the connection is over", phase == "disconnected", phase)
    reason = wait_in_page(session, text_of(".radio-pill .pill-reason"))
    check("the top bar gives the reason", reason is not None and SILENT in reason, reason)
    ok, shot = save_screenshot(ui, os.path.join(shots, "radios-silent-radio.png"))
    check("screenshot of the silent radio's sentence", ok, shot)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-connect-e2e-")
    keyring_storage(home)
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions="
               + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               # The prompt is never answered: the opening must still be waiting when Chat looks.
               ZORVI_KEYRING_LIMIT_MS="600000",
               ZORVI_HANDSHAKE_LIMIT_MS=str(HANDSHAKE_LIMIT_MS), ZORVI_RESTORE_LIMIT_MS=str(RESTORE_LIMIT_MS))
    keyring = start_keyring()
    radio, address = start_radio(sim_binary)
    silent, silent_address = start_radio(sim_binary, "--silent")
    log = open(os.path.join(shots, "connect_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        pasted_link(session, ui, address)
        unknown_name(session, ui)
        chat_while_storage_waits(session, ui, address, keyring, shots)
        failed_connect_after_working(session, ui)
        silent_radio(session, ui, silent_address, shots)
        stop_program(driver, session)
        session = None
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        for sim in (radio, silent):
            sim.stdin.close()
            sim.wait(timeout=10)
        keyring.kill()
        keyring.wait()
        log.close()

    with open(os.path.join(shots, "connect_e2e.log")) as f:
        program_log = f.read()
    for line in ("connecting to tcp " + silent_address, "lost the connection to tcp " + silent_address + ": " + SILENT,
                 "gave up reconnecting to tcp " + silent_address + ": " + SILENT):
        check(f"the log says: {line}", line in program_log, program_log[-1500:])
    return summary()


if __name__ == "__main__":
    sys.exit(main())
