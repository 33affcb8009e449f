#!/usr/bin/python3
"""Sounds, menus and the clipboard in the real Zorvi window, against the simulated radio.

Usage: sounds_menus_e2e.py ZORVI_BINARY ZORVI_SIM   (needs DISPLAY and a session bus)
"""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import (RADIO, choose, clipboard, connect, right_click, start_chat_simulator, start_program,  # noqa: E402
                      wait_for, wait_in_page)
from checks import check, summary  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

PASTED = "Pasted from outside"
RATE = 48000


def sox_stat(path):
    """sox's figures for a sound file by name ("Length (seconds)"), and the strongest frequency of its
    spectrum as "Peak frequency" (zero crossings overcount a square wave's ripples)."""
    out = subprocess.run(["sox", path, "-n", "stat", "-freq"], capture_output=True, text=True, check=True).stderr
    stat = {" ".join(k.split()): float(v) for k, v in re.findall(r"^([^:\n]+):\s+(-?[\d.]+)\s*$", out, re.M)}
    spectrum = [(float(p), float(f)) for f, p in re.findall(r"^\s*(\d+\.\d+)\s+(\d[\d.e+-]*)\s*$", out, re.M)]
    stat["Peak frequency"] = max(spectrum)[1]
    return stat


def render(session, folder, pack, sound):
    got = session.run_async(f"""window.__zorviSound.wav({pack!r}, {sound!r}, {RATE})
        .then(v => done({{wav: v}}), e => done({{error: String(e)}}));""")
    if "wav" not in got:
        raise WebDriverError(f"rendering {pack} {sound}: {got}")
    path = os.path.join(folder, f"{pack}-{sound}.wav")
    with open(path, "wb") as f:
        f.write(base64.b64decode(got["wav"]))
    return sox_stat(path)


def synthesis(session, folder):
    soft = render(session, folder, "soft", "click")
    night = render(session, folder, "night", "click")
    error = render(session, folder, "terminal", "error")
    check("the soft click is near 1900 Hz", abs(soft["Peak frequency"] - 1900) < 100, soft)
    check("the night click is an octave lower", abs(night["Peak frequency"] - 950) < 60, night)
    check("the night click is quieter", night["Maximum amplitude"] < soft["Maximum amplitude"] * 0.6,
          [night["Maximum amplitude"], soft["Maximum amplitude"]])
    check("terminal error is near 220 Hz", abs(error["Peak frequency"] - 220) < 15, error)
    # Each length: the last note's end plus 0.04 s (night stretches the soft click's 0.025 s by 1.4).
    for name, stat, seconds in (("soft click", soft, 0.065), ("night click", night, 0.075),
                                ("terminal error", error, 0.34)):
        check(f"the {name} lasts its notes plus 0.04 s", abs(stat["Length (seconds)"] - seconds) <= 1.5 / RATE,
              stat["Length (seconds)"])
    # No sound device under Xvfb: playing is silent and raises nothing.
    session.run("""window.__soundErrors = [];
        window.addEventListener('error', e => window.__soundErrors.push(String(e.message)));
        window.addEventListener('unhandledrejection', e => window.__soundErrors.push(String(e.reason)));""")
    session.run("window.__zorviSound.play('error'); window.__zorviSound.play('message');")
    settled = session.run_async("setTimeout(() => done(window.__soundErrors), 1000);")
    check("playing without an audio device raises nothing", settled == [], settled)


def menus(session, ui):
    labels = right_click(session, ".radio-pill")
    # The Radios view is showing, so the menu has no "Show on Radios".
    check("the radio pill's menu", labels[:1] == ["Radio settings"] and labels[-1:] == ["Disconnect"], labels)
    choose(session, "Copy ID")
    radio_id = "!%08x" % RADIO
    check("Copy ID puts the radio's id on the clipboard", wait_for(lambda: clipboard() == radio_id), clipboard())

    # Text put on the clipboard from outside, pasted into the composer through its menu.
    # xclip stays behind to serve the selection; it ends with the display.
    subprocess.run(["xclip", "-selection", "clipboard"], input=PASTED, text=True, check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ui.click("[data-view=chat]")
    wait_in_page(session, "document.querySelector('textarea[aria-label=Message]')")
    ui.click(".conv-list .row[data-conv='ch:0']")
    ui.type("textarea[aria-label=Message]", "Hello ")
    labels = right_click(session, "textarea[aria-label=Message]")
    check("the composer's menu", labels == ["Cut", "Copy", "Paste", "Select all"], labels)
    choose(session, "Paste")
    pasted = wait_in_page(session, f"""document.querySelector('textarea[aria-label=Message]').value === 'Hello {PASTED}'
        && 'pasted'""")
    check("Paste puts the clipboard's text into the composer", pasted == "pasted",
          session.run("return document.querySelector('textarea[aria-label=Message]').value"))
    # The paste is in the field's undo history. (A Ctrl+Z key press sent to this window under Xvfb
    # reaches the field but the web view does not undo on it; Chromium's test presses the keys.)
    undone = session.run("""const t = document.querySelector('textarea[aria-label=Message]');
        t.focus();
        document.execCommand('undo');
        return t.value;""")
    check("undoing takes the pasted text out again", undone == "Hello ", undone)


def main():
    binary, sim_binary = (os.path.abspath(a) for a in sys.argv[1:3])
    home = tempfile.mkdtemp(prefix="zorvi-sounds-e2e-")
    suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp")
    env = dict(os.environ, ZORVI_AUTOMATION="1", UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + suppressions,
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0")
    sim, address = start_chat_simulator(sim_binary)
    log_path = os.path.join(home, "program.log")
    log = open(log_path, "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        synthesis(session, home)
        name = connect(session, ui, address)
        check("connected to the simulator", bool(name), name)
        menus(session, ui)
    except (WebDriverError, subprocess.SubprocessError, KeyError) as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        log.close()
    status = summary()
    if status:
        with open(log_path, errors="replace") as f:
            print("program log, last lines:\n" + "".join(f.readlines()[-40:]))
    shutil.rmtree(home, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
