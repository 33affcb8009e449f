#!/usr/bin/python3
"""Hardened mode in the real window: turned on, the lock screen after a restart, and the chat history wiped.

Usage: lock_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus with a keyring)
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from chat_e2e import (connect, invoke, programs_of, save_screenshot, start_chat_simulator, text_of,  # noqa: E402
                      wait_in_page, wait_for)
from webdriver import Driver, Elements, Session, WebDriverError  # noqa: E402

PASSPHRASE = "owl fig sun ink"
SUCCESS = "Deleted 3 messages. Old copies on disk can't be read any more: the storage key was changed."


def start(driver, binary, ready):
    session = Session(driver, binary)
    wait_in_page(session, f"window.__ZORVI__ && document.querySelector({ready!r})", 45)
    return session, Elements(session)


def stop(driver, session):
    session.close()
    wait_for(lambda: not programs_of(driver))


def open_settings(session, ui):
    ui.click("[data-view=settings]")
    wait_in_page(session, "document.querySelector('.app-settings')")


def first_run(session, ui, address, shots):
    connect(session, ui, address)
    for text in ("one", "two", "three"):
        sent = invoke(session, "send_message", f"{{conv: 'ch:0', text: {text!r}}}")
        check(f"message {text!r} is stored", "value" in sent, sent)
    open_settings(session, ui)
    warning = wait_in_page(session, "[...document.querySelectorAll('.warn-text')].some(e => "
                                    "e.textContent.includes(\"This desktop doesn't show tray icons\"))")
    check("without a tray under Xvfb the tray row says so", warning, warning)
    ui.click("button[role=switch][aria-label='Hardened mode']")
    wait_in_page(session, "document.querySelector('.dialog input[type=password]')")
    fields = session.run("return document.querySelectorAll('.dialog input[type=password]').length")
    check("the dialog asks for the passphrase twice", fields == 2, fields)
    ui.type(".dialog label:nth-of-type(1) input", PASSPHRASE)
    ui.type(".dialog label:nth-of-type(2) input", PASSPHRASE)
    ui.click(".dialog .btn-primary")
    mode = wait_in_page(session, "(() => { window.__ZORVI__.invoke('storage_status').then(s => window.__mode = s.mode);"
                                 " return window.__mode === 'passphrase'; })()")
    check("Hardened mode is on", mode, mode)


def location_while_locked(session, ui, shots):
    """The location control stands on the lock screen: a source goes on and off without unlocking."""
    corner = ".lock-screen .lock-location"
    off = wait_in_page(session, f"document.querySelector('{corner} .location-off')?.textContent?.trim()")
    check("the lock screen shows the location control", off == "Location off", off)
    ui.click(f"{corner} .location-off")
    cards = wait_in_page(session, """(() => {
        const cards = [...document.querySelectorAll('[aria-label="Location sources"] [data-source]')];
        return cards.length === 3 ? cards.map(c => c.dataset.source) : null; })()""")
    check("its pop-over lists the three sources", cards == ["radio", "computer", "usb"], cards)
    session.run("document.querySelector('[aria-label=\"Location sources\"] [data-source=computer] .switch').click()")
    pill = wait_in_page(session, f"document.querySelector('{corner} .location-pill')?.textContent?.replace(/\\s+/g, ' ').trim()")
    on = invoke(session, "position_status", "{}").get("value") or {}
    check("the computer source goes on from the lock screen",
          pill is not None and pill.startswith("Location on") and "Computer" in pill and on.get("active") is True,
          [pill, on])
    shown, why = save_screenshot(ui, os.path.join(shots, "lock-screen-location.png"))
    check("the lock screen with its location pop-over is drawn", shown, why)
    session.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    ui.click(f"{corner} .location-stop")
    stopped = wait_in_page(session, f"document.querySelector('{corner} .location-off') && 'off'")
    status = invoke(session, "position_status", "{}").get("value") or {}
    check("Stop turns every source off", stopped == "off" and status.get("active") is False, status)
    still = session.run("return !!document.querySelector('.lock-screen input[aria-label=Passphrase]')")
    check("and the screen stays locked", still, still)


def locked_start(session, ui, address, shots):
    locked = wait_in_page(session, text_of(".lock-screen h1"))
    check("the restart shows the lock screen", locked == "Zorvi is locked", locked)
    shown, why = save_screenshot(ui, os.path.join(shots, "lock-screen.png"))
    check("the lock screen is drawn", shown, why)
    location_while_locked(session, ui, shots)
    ui.type("input[aria-label=Passphrase]", "not the passphrase")
    ui.click(".lock-screen .btn-primary")
    error = wait_in_page(session, text_of(".lock-screen .error-text"))
    check("a wrong passphrase shows its sentence", error == "Wrong passphrase", error)
    kept = session.run("return document.querySelector('input[aria-label=Passphrase]').value")
    check("and keeps the field", kept == "not the passphrase", kept)
    session.run("document.querySelector('input[aria-label=Passphrase]').value = ''")
    ui.type("input[aria-label=Passphrase]", PASSPHRASE)
    ui.click(".lock-screen .btn-primary")
    opened = wait_in_page(session, "document.querySelector('.shell')")
    check("the right passphrase opens the interface", opened, opened)

    connect(session, ui, address)
    count = wait_in_page(session, "(() => { window.__ZORVI__.invoke('messages', {conv: 'ch:0', limit: 50})"
                                  ".then(m => window.__count = m.length); return window.__count === 3; })()")
    check("the earlier conversation is back", count, count)
    open_settings(session, ui)
    shown, why = save_screenshot(ui, os.path.join(shots, "app-settings.png"))
    check("App settings is drawn", shown, why)
    session.run("[...document.querySelectorAll('.wipes .row')].find(r => r.textContent.includes('Delete chat history'))"
                ".querySelector('button').click()")
    wait_in_page(session, "document.querySelector(\".dialog input[aria-label='Your passphrase']\")")
    ui.type(".dialog input[aria-label='Your passphrase']", PASSPHRASE)
    ui.click(".dialog .btn-danger")
    line = wait_in_page(session, text_of(".wipes .success"), 60)
    check("the wipe reports what it deleted", line == SUCCESS, line)
    left = wait_in_page(session, "(() => { window.__ZORVI__.invoke('conversations').then(c => window.__left = c.length);"
                                 " return window.__left === 0; })()")
    check("the conversation list is empty", left, left)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-lock-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions="
               + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"))
    sim, address = start_chat_simulator(sim_binary)
    log = open(os.path.join(shots, "lock_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start(driver, binary, ".shell")
        first_run(session, ui, address, shots)
        stop(driver, session)
        session, ui = start(driver, binary, ".lock-screen")
        locked_start(session, ui, address, shots)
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
