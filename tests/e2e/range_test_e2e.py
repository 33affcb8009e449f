#!/usr/bin/python3
"""A range test from the Survey view against the simulated radio: the page starts it with pings every
15 seconds, the simulator reads each ping and answers only once told to, so an unanswered ping is
sent again under its number; the neighbours' numbered packets become samples in the table and the
arrival figures, a plain text message does not; the samples are stored and shown after a restart.

Usage: range_test_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import (connect, invoke, program_environment, save_screenshot, start_program, stop_program,  # noqa: E402
                      wait_in_page)
from checks import check, summary  # noqa: E402
from mesh_commands_e2e import next_line_starting  # noqa: E402
from simulator import output_lines, start_simulator, tell  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

NEAR, FAR = 0x10000001, 0x10000002  # the simulator's first two nodes
NAME = "Rooftop to levee"
# Packets heard from the neighbours: sender, sequence number, SNR, RSSI. The near node's 2 is lost.
HEARD = [(NEAR, 1, 6.5, -80), (NEAR, 3, -3.5, -101), (FAR, 7, -8.0, -112)]

ROWS = """[...document.querySelectorAll('.samples tbody tr')].map(r => [...r.cells].map(c => c.textContent.trim()))"""


def choose(session, css, value):
    session.run(f"""const s = document.querySelector({css!r}); s.value = {value!r};
        s.dispatchEvent(new Event('change', {{bubbles: true}}));""")


def recording_line(session):
    return session.run("return document.querySelector('.recording-line')?.textContent.replace(/\\s+/g, ' ').trim()")


def start_range_test(session, ui):
    ui.click("[data-view=survey]")
    wait_in_page(session, "document.querySelector('.new-survey')")
    session.run("""[...document.querySelectorAll('.new-survey .kind')].find(b => b.textContent.includes('Range test')).click();""")
    wait_in_page(session, "document.querySelector('.new-survey input.sends')")
    ui.click(".new-survey input.sends")
    wait_in_page(session, "document.querySelector('.new-survey select.period')")
    choose(session, ".new-survey select.period", "15")
    ui.type(".new-survey .survey-name-field", NAME)
    enabled = wait_in_page(session, "!document.querySelector('.new-survey button.start').disabled")
    check("Start recording is offered for a range test without a location source", enabled, enabled)
    ui.click(".new-survey button.start")
    return wait_in_page(session, "document.querySelector('.survey-detail')?.dataset.id")


def first_ping(sim, lines):
    """The first ping, which the radio leaves unanswered: only later ones are answered."""
    first = next_line_starting(lines, "range-sent ", 30)
    words = (first or "").split(" ", 7)
    check("the first ping reaches the radio: a broadcast on the primary channel at the radio's hop limit, "
          "hop start alike, no acknowledgement asked, an odd id, numbered 1",
          len(words) == 8 and words[1:6] == ["!ffffffff", "0", "3", "3", "0"] and int(words[6]) % 2 == 1
          and 0 < int(words[6]) < 2 ** 31 and words[7] == "seq 1", first)
    # Told once the radio has taken the first, so that one stays unanswered.
    tell(sim, "answer broadcast repeated")
    return first


def later_pings(session, lines, first):
    again = next_line_starting(lines, "range-sent ", 45)
    check("the unanswered ping is sent again with the same number and a new id",
          again is not None and again.endswith(" seq 1") and again.split(" ")[6] != first.split(" ")[6], again)
    counted = wait_in_page(session, "document.querySelector('.recording-line')?.textContent.includes('(1 sent)')", 30)
    check("the answered ping is counted in the page", counted, recording_line(session))
    second = next_line_starting(lines, "range-sent ", 45)
    check("the next ping carries the next number", second is not None and second.endswith(" seq 2"), second)
    counted = wait_in_page(session, "document.querySelector('.recording-line')?.textContent.includes('(2 sent)')", 30)
    check("and raises the count to two", counted, recording_line(session))
    status = invoke(session, "survey_status", "{}").get("value") or {}
    check("the status agrees: every 15 s, 2 sent", status.get("pingSecs") == 15 and status.get("pingsSent") == 2,
          status)


def heard(session, sim, survey):
    # A plain message carries no number: a range test leaves it out.
    tell(sim, f"text {NEAR:08x} broadcast 0 Not a numbered packet")
    for i, (node, seq, snr, rssi) in enumerate(HEARD):
        tell(sim, f"rangetest {node:08x} {seq} {snr} {rssi}")
        shown = wait_in_page(session, f"document.querySelectorAll('.samples tbody tr').length > {i}", 30)
        check(f"the packet numbered {seq} shows in the table", shown, session.run(f"return {ROWS}"))
    rows = session.run(f"return {ROWS}")
    seqs = sorted(r[5] for r in rows) if rows and all(len(r) == 8 for r in rows) else rows
    check("the table lists the three numbered packets with their numbers, and nothing else",
          seqs == ["1", "3", "7"], rows)
    snrs = sorted(r[2] for r in rows) if rows and all(len(r) == 8 for r in rows) else rows
    check("with their SNR", snrs == sorted(["6.5 dB", "-3.5 dB", "-8.0 dB"]), rows)
    arrivals = session.run("return [...document.querySelectorAll('.arrival-text')].map(e => e.textContent.trim()).sort()")
    check("the arrival figures count the lost packet", arrivals == ["1 of 1 (100%)", "2 of 3 (67%)"], arrivals)

    stored = invoke(session, "survey_samples", f"{{id: {survey}}}").get("value") or []
    got = sorted((s.get("fromNode"), s.get("seq"), s.get("snr"), s.get("rssi"), s.get("hops"), s.get("port"), s.get("lat"))
                 for s in stored)
    want = sorted((node, seq, snr, rssi, 1, 66, None) for node, seq, snr, rssi in HEARD)
    check("the samples are stored with sender, number, signal, one hop, the range-test port and no position",
          got == want, stored)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    env = program_environment("range-test")
    home = env["HOME"]
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "2", "--control")
    lines = output_lines(sim)
    log = open(os.path.join(shots, "range_test_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        check("connected to the simulator", bool(connect(session, ui, places["tcp"])), places["tcp"])
        survey = start_range_test(session, ui)
        check("the range test starts and is shown", survey is not None, survey)
        first = first_ping(sim, lines)
        heard(session, sim, survey)
        if first:
            later_pings(session, lines, first)
        ok, detail = save_screenshot(ui, os.path.join(shots, "range-test.png"))
        check("the range test's screenshot is not blank", ok, detail)
        ui.click(".survey-detail button.stop")
        stopped = wait_in_page(session, "!document.querySelector('.recording-line')")
        check("Stop recording ends it", stopped, recording_line(session))
        status = invoke(session, "survey_status", "{}").get("value") or {}
        check("no survey runs and no pings are due", status.get("active") is None and status.get("pingSecs") is None,
              status)

        stop_program(driver, session)
        session, ui = start_program(driver, binary)
        check("connected again after a restart", bool(connect(session, ui, places["tcp"])), places["tcp"])
        ui.click("[data-view=survey]")
        meta = wait_in_page(session, f"""(() => {{
            const row = [...document.querySelectorAll('.survey-row')].find(r => r.textContent.includes({NAME!r}));
            return row?.querySelector('.row-meta')?.textContent; }})()""")
        check("the range test is listed after the restart with its count", meta is not None and "3 heard" in meta, meta)
        session.run(f"""[...document.querySelectorAll('.survey-row')].find(r => r.textContent.includes({NAME!r}))?.click();""")
        rows = wait_in_page(session, f"document.querySelectorAll('.samples tbody tr').length === 3 && {ROWS}")
        check("its samples are shown again", rows and sorted(r[5] for r in rows) == ["1", "3", "7"], rows)
    except (WebDriverError, subprocess.SubprocessError) as e:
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
