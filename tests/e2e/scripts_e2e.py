#!/usr/bin/python3
"""The Scripts view in the real window against the simulated radio: the "Auto-reply" example run and
kept running, answering "status" on channel 1, checked, stopped and run again; listening again after a
restart of the program; and the command box setting the hop limit and reading it back.

Usage: scripts_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus with a keyring)
"""

import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import RADIO, connect, invoke, program_environment, programs_of, start_program, stop_program, wait_for, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from radio_pages_e2e import shot  # noqa: E402
from radio_settings_e2e import js  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

ASKER = 0x10000001  # the simulator's first node
RESUMED = "Resuming now that Zorvi has started (startup lines aren't run again)"
ENTER = "\ue007"


class SimLines:
    """Every line the simulator prints, as it comes."""

    def __init__(self, sim):
        self.sim = sim
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.sim.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def mark(self):
        with self.lock:
            return len(self.lines)

    def first(self, prefix, since=0, limit_s=30):
        """The first line from `since` on that begins with `prefix`; None at the limit."""
        def found():
            with self.lock:
                return next((line for line in self.lines[since:] if line.startswith(prefix)), None)
        wait_for(found, limit_s)
        return found()

    def settings(self):
        since = self.mark()
        tell(self.sim, "settings")
        line = self.first("settings ", since)
        return json.loads(line[len("settings "):]) if line else {}


def status_of(session, sid):
    listed = invoke(session, "scripts_status", "{}").get("value") or []
    return next((s for s in listed if s.get("id") == sid), {})


def wait_state(session, sid, state, limit_s=30):
    return wait_for(lambda: status_of(session, sid).get("state") == state, limit_s)


def stored(session, sid):
    listed = invoke(session, "scripts_list", "{}").get("value") or []
    return next((s for s in listed if s.get("id") == sid), {})


def lines_of(session, css):
    return session.run(f"""return [...document.querySelectorAll({js(css + ' .line')})]
        .map(l => [[...l.classList].find(c => c.startsWith('level-'))?.slice(6), l.textContent]);""")


def minutes_between(start, end):
    """Every local HH:MM from `start` to `end` (seconds since the epoch), a minute turning included."""
    out, t = [], start - start % 60
    while t <= end:
        out.append(time.strftime("%H:%M", time.localtime(t)))
        t += 60
    return out


def editor_state(session):
    """What the editor shows, for a failed check."""
    return session.run("""return {
        banners: [...document.querySelectorAll('.editor .banner')].map(b => b.textContent.trim()),
        buttons: [...document.querySelectorAll('.editor .toolbar button')].map(b => [b.textContent.trim(), b.disabled]),
        dialog: document.querySelector('.dialog')?.textContent?.trim()};""")


def keep_running(session, ui, name):
    """Runs from "Keep running?", whose two boxes come ticked; whether the dialog asked as it should."""
    title = wait_in_page(session, "document.querySelector('.dialog .keep') && document.querySelector('.dialog h2').textContent")
    boxes = session.run("return [...document.querySelectorAll('.keep input[type=checkbox]')].map(b => b.checked)")
    if not check("Run asks whether to keep it running, both boxes ticked", title == f'Keep "{name}" running?'
                 and boxes == [True, True], [title, boxes, editor_state(session)]):
        return False
    ui.click(".keep-run")
    return True


def answers_status(session, lines, when=""):
    """The simulator asks "status" on channel 1; the reply it receives there, and the minutes it may name."""
    since = lines.mark()
    before = time.time()
    tell(lines.sim, f"text {ASKER:08x} broadcast 1 status")
    reply = lines.first("text-sent ", since, limit_s=60)
    after = time.time()
    wanted = [f"text-sent !ffffffff 1 Base OK at {m}" for m in minutes_between(before, after)]
    check(f"the simulator receives the answer on channel 1{when}", reply in wanted, [reply, wanted])


def run_auto_reply(session, ui, lines, shots):
    ui.click("[data-view=scripts]")
    wait_in_page(session, "document.querySelector('.list-side .new')")
    ui.click(".list-side .new")
    wait_in_page(session, "document.querySelector(\".template[data-name='Auto-reply']\")")
    ui.click(".template[data-name='Auto-reply']")
    sid = wait_in_page(session, "document.querySelector('.editor')?.dataset.id")
    check("the example is saved as a new script and opened", bool(sid)
          and stored(session, sid).get("name") == "Auto-reply", stored(session, sid or ""))
    ui.click(".toolbar .run")
    if not keep_running(session, ui, "Auto-reply"):
        return sid
    check("it is listening", wait_state(session, sid, "listening"), status_of(session, sid))
    kept = stored(session, sid)
    check("it is kept enabled and in the background", (kept.get("enabled"), kept.get("background")) == (True, True), kept)
    pill = wait_in_page(session, f"document.querySelector(\".script-row[data-id='{sid}'] .pill-active\")?.textContent")
    check("its row shows it active", pill == "active", pill)
    answers_status(session, lines)
    said = wait_in_page(session, """[...document.querySelectorAll('[data-testid=script-output] .line')]
        .map(l => l.textContent).find(t => t.includes('Base OK at')) ?? null""")
    check("its output says where the answer went in plain words", said is not None
          and re.search(r'Sending "Base OK at \d\d:\d\d" to everyone on channel 1$', said), said)

    ui.click(".toolbar .check")
    dry = wait_in_page(session, "document.querySelectorAll('[data-testid=check-output] .line').length >= 2 && 1")
    shown = lines_of(session, "[data-testid=check-output]") if dry else None
    now = minutes_between(time.time() - 60, time.time())
    check("Check shows what it would do", shown is not None and shown[0] == [
        "info", 'When a message arrives on channel 1 containing "status":'] and len(shown) == 2
          and shown[1][0] == "did" and shown[1][1] in [f'  Would send "Base OK at {m}" to everyone on channel 1' for m in now],
          shown)

    ui.click(".toolbar .stop")
    check("Stop ends it", wait_state(session, sid, "idle"), status_of(session, sid))
    wait_in_page(session, "document.querySelector('.toolbar .run:not([disabled])')")
    ui.click(".toolbar .run")
    if not keep_running(session, ui, "Auto-reply"):
        return sid
    check("Run starts it again", wait_state(session, sid, "listening"), status_of(session, sid))
    ok, detail = shot(session, ui, shots, "scripts.png")
    check("Scripts tab screenshot not blank", ok, detail)
    return sid


def after_restart(session, ui, lines, sid, address):
    check("after a restart it is listening again", wait_state(session, sid, "listening"), status_of(session, sid))
    ui.click("[data-view=scripts]")
    row = f".script-row[data-id='{sid}']"
    pill = wait_in_page(session, f"document.querySelector(\"{row} .pill-active\")?.textContent")
    check("its row shows it active after a restart", pill == "active", pill)
    ui.click(row)
    resumed = wait_in_page(session, f"""[...document.querySelectorAll('[data-testid=script-output] .line')]
        .some(l => l.textContent.endsWith({js(RESUMED)}))""")
    check("its output has the resume line", resumed, lines_of(session, "[data-testid=script-output]"))
    name = connect(session, ui, address)
    check("connected again after a restart", name == "Meshtastic 2c3d", name)
    answers_status(session, lines, " after a restart")


def command(session, ui, line):
    """Runs one line in the command box with the Enter key; the output lines it added."""
    before = session.run("return document.querySelectorAll('[data-testid=command-output] .line').length")
    field = ui.find(".command-input")
    session.driver.request("POST", f"/session/{session.id}/element/{field}/clear", {})
    ui.type(".command-input", line + ENTER)
    wait_in_page(session, f"""document.querySelectorAll('[data-testid=command-output] .line').length > {before} + 1
        && !document.querySelector('.command-box .run').disabled""", limit_s=60)
    return lines_of(session, "[data-testid=command-output]")[before:]


def held_hop_limit(session):
    """The hop limit in the program's copy of the radio's settings."""
    config = ((invoke(session, "radio_snapshot", "{}").get("value") or {}).get("snapshot") or {}).get("config") or []
    return next((c["lora"].get("hopLimit") for c in config if "lora" in c), None)


def command_box(session, ui, lines, shots):
    ui.click("[data-view=scripts]")
    wait_in_page(session, "document.querySelector('.tab[data-tab=console]')")
    ui.click(".tab[data-tab=console]")
    wait_in_page(session, "document.querySelector('.command-input:not([disabled])')")
    since = lines.mark()
    shown = command(session, ui, "meshtastic --set lora.hop_limit 5")
    check("the change runs without an error", shown[:1] == [["cmd", "$ meshtastic --set lora.hop_limit 5"]]
          and len(shown) > 1 and all(level in ("did", "warn") for level, _ in shown[1:]), shown)
    check("the radio is sent the setting", lines.first(f"admin !{RADIO:08x} set_config", since) is not None,
          lines.lines[since:])
    lora = next((c["lora"] for c in lines.settings().get("config", []) if "lora" in c), {})
    check("the radio holds hop limit 5", lora.get("hopLimit") == 5, lora)
    # The program reads the radio's settings again a little after a change; --get answers from that copy.
    check("the program reads hop limit 5 back from the radio", wait_for(lambda: held_hop_limit(session) == 5, 30),
          held_hop_limit(session))
    shown = command(session, ui, "--get lora.hop_limit")
    check("--get reads 5 back", shown == [["cmd", "$ --get lora.hop_limit"], ["did", "lora.hop_limit: 5"]], shown)
    ok, detail = shot(session, ui, shots, "scripts-command-line.png")
    check("Command line tab screenshot not blank", ok, detail)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    env = program_environment("scripts")
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "2", "--channel", "Ops", "--control")
    lines = SimLines(sim)
    log = open(os.path.join(shots, "scripts_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, places["tcp"])
        check("connected to the simulated radio", name == "Meshtastic 2c3d", name)
        sid = run_auto_reply(session, ui, lines, shots)
        stop_program(driver, session)
        check("the program ended", not programs_of(driver), programs_of(driver))
        session, ui = start_program(driver, binary)
        after_restart(session, ui, lines, sid, places["tcp"])
        command_box(session, ui, lines, shots)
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
