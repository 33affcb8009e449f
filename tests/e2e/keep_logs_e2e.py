#!/usr/bin/python3
""""Keep logs" in the Logs view across restarts: switched on, the radio's console lines go to an
encrypted chunk in the history folder, which after a restart is still listed and opens with those
lines; switched off, later lines are not kept, also after the next restart.

Usage: keep_logs_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus with a keyring)
"""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import (connect, program_environment, start_program, stop_program, wait_for,  # noqa: E402
                      wait_in_page)
from checks import check, summary  # noqa: E402
from simulator import output_lines, start_simulator, tell  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

KEPT = "Keep this line 7f3a"
NOT_KEPT = "Drop this line 91c2"
SWITCH = ".logs-view .keep button[role=switch]"


def open_logs(session, ui):
    ui.click(".rail .rail-btn[data-view=logs]")
    return wait_in_page(session, f"document.querySelector({SWITCH!r}) && !document.querySelector({SWITCH!r}).disabled "
                                 f"&& document.querySelector({SWITCH!r}).getAttribute('aria-checked')")


def toggle(session, ui, want):
    ui.click(SWITCH)
    return wait_in_page(session, f"document.querySelector({SWITCH!r})?.getAttribute('aria-checked') === {json.dumps(str(want).lower())}")


def live_line(session, sim, text):
    tell(sim, f"console {text}")
    return wait_in_page(session, f"[...document.querySelectorAll('.logs-view .line .text')].some(e => e.textContent.includes({text!r}))")


def saved_lines(session, ui):
    """Opens the saved-logs panel; the chunk count and the texts of the newest chunk."""
    ui.click(".logs-view .saved-button")
    listed = wait_in_page(session, "document.querySelector('.saved-panel') && "
                                   "(document.querySelectorAll('.saved-panel .chunk').length || "
                                   "(document.querySelector('.saved-panel .faint') && -1))")
    if not listed or listed < 0:
        return 0, []
    ui.click(".saved-panel .chunk .open-chunk")
    shown = wait_in_page(session, "document.querySelector('.logs-view .banner')?.textContent.includes('Saved log from') && "
                                  "[...document.querySelectorAll('.logs-view .line .text')].map(e => e.textContent)")
    return listed, shown or []


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    env = program_environment("keep-logs")
    home = env["HOME"]
    history = os.path.join(env["XDG_DATA_HOME"], "org.zorvi-mesh.app", "history")
    logs = os.path.join(history, "logs")
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "1", "--control")
    output_lines(sim)
    log = open(os.path.join(shots, "keep_logs_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None

    def stored_setting():
        try:
            with open(os.path.join(history, "storage.json")) as f:
                return json.load(f).get("keepLogs")
        except (OSError, ValueError):
            return None

    def chunks():
        return sorted(os.listdir(logs)) if os.path.isdir(logs) else []

    try:
        session, ui = start_program(driver, binary)
        check("connected to the simulator", bool(connect(session, ui, places["tcp"])), places["tcp"])
        check("the Logs view starts with keeping logs off", open_logs(session, ui) == "false", None)
        check("the switch turns on", toggle(session, ui, True), None)
        check("storage.json keeps the choice", wait_for(lambda: stored_setting() is True, 30), stored_setting())
        check("the radio's console line shows live", live_line(session, sim, KEPT), KEPT)
        check("a chunk is written to the history's logs folder", wait_for(lambda: len(chunks()) == 1, 60), chunks())
        with open(os.path.join(logs, chunks()[0]), "rb") as f:
            check("encrypted: the line is not in the file", KEPT.encode() not in f.read(), chunks())

        stop_program(driver, session)
        session, ui = start_program(driver, binary)
        check("after a restart keeping logs is still on", open_logs(session, ui) == "true", None)
        count, lines = saved_lines(session, ui)
        check("the saved log is listed and opens with the kept line", count == 1 and any(KEPT in t for t in lines),
              [count, lines[-5:]])
        session.run("[...document.querySelectorAll('.logs-view .banner button')].find(b => b.textContent.includes('Back to live'))?.click();")

        check("the switch turns off", toggle(session, ui, False), None)
        check("storage.json keeps that", wait_for(lambda: stored_setting() is False, 30), stored_setting())
        check("connected again", bool(connect(session, ui, places["tcp"])), places["tcp"])
        open_logs(session, ui)
        check("a later console line still shows live", live_line(session, sim, NOT_KEPT), NOT_KEPT)

        stop_program(driver, session)
        session, ui = start_program(driver, binary)
        check("after the next restart keeping logs is off", open_logs(session, ui) == "false", None)
        count, lines = saved_lines(session, ui)
        check("the saved log still holds the kept line and not the later one",
              count == 1 and any(KEPT in t for t in lines) and not any(NOT_KEPT in t for t in lines), [count, lines[-5:]])
        check("and no other chunk was written", len(chunks()) == 1, chunks())
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        log.close()
    shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
