#!/usr/bin/python3
"""The Scripts view's editor in the real window: suggestions from the simulated radio's nodes and
channels, accepted into the text, and the check of what was written.

Usage: script_editor_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from chat_e2e import connect, invoke, program_environment, save_screenshot, start_program, stop_program, wait_in_page  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

ENTER, DOWN, END = "\ue007", "\ue015", "\ue010"
EDITOR = ".editor textarea.source"
BLANK = "# One meshtastic command per line, e.g.\n# meshtastic --sendtext \"Hello\" --ch-index 1\n"


def suggestions(session):
    """The open suggestion list as [label, detail] pairs, once it shows."""
    return wait_in_page(session, """(() => {
        const items = [...document.querySelectorAll('.script-editor .suggestions [role=option]')];
        return items.length ? items.map(i => [i.querySelector('.item-label').textContent,
                                             i.querySelector('.item-detail').textContent]) : null;
      })()""")


def list_closed(session):
    return wait_in_page(session, "!document.querySelector('.script-editor .suggestions')")


def source(session):
    return session.run(f"return document.querySelector({EDITOR!r}).value")


def write_with_suggestions(session, ui, shots):
    ui.click(".list-side .new")
    wait_in_page(session, "document.querySelector('.template[data-name=Blank]')")
    ui.click(".template[data-name=Blank]")
    opened = wait_in_page(session, f"document.querySelector({EDITOR!r})?.value")
    check("a new blank script opens in the editor", opened == BLANK, repr(opened))

    # Typing goes in at the end of the text, on the empty line after the two comments.
    ui.type(EDITOR, "meshtastic --dest ")
    nodes = suggestions(session)
    check("--dest offers the simulator's nodes by id and name, not the radio itself",
          nodes == [["!10000001", "Node 0001"], ["!10000002", "Node 0002"]], nodes)
    ui.type(EDITOR, ENTER)
    check("Enter writes the chosen node and a space",
          wait_in_page(session, f"document.querySelector({EDITOR!r}).value.endsWith('--dest !10000001 ')"),
          repr(source(session)[len(BLANK):]))

    ui.type(EDITOR, "--sendtext hello")
    list_closed(session)
    ui.type(EDITOR, ENTER + "when message on ")
    channels = suggestions(session)
    check("after \"when message on\" it offers the channels in quotes",
          channels == [['"LongFast"', "Channel 0"], ['"Hikers"', "Channel 1"]], channels)
    session.run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
    ok, detail = save_screenshot(ui, os.path.join(shots, "script-editor-suggestions.png"))
    check("a screenshot with the suggestion list open", ok, detail)

    ui.type(EDITOR, DOWN + ENTER)
    # The rule goes on: after the channel, what the message may hold.
    following = suggestions(session)
    check("after the channel it offers the rest of a message rule",
          [label for label, _ in following or []] == ["on ", "from ", 'contains ""'], following)
    ui.type(EDITOR, "con")
    wait_in_page(session, "document.querySelectorAll('.script-editor .suggestions [role=option]').length === 1")
    ui.type(EDITOR, ENTER + "status")
    # The cursor was left between the quotes; End leaves them, and Enter after a when line indents.
    ui.type(EDITOR, END + ENTER + "log heard {text}")
    written = source(session)[len(BLANK):]
    check("what was accepted and typed is in the text",
          written == 'meshtastic --dest !10000001 --sendtext hello\nwhen message on "Hikers" contains "status"\n'
                     '  log heard {text}', repr(written))
    return written


def check_it(session, ui):
    ui.click(".editor .check")
    lines = wait_in_page(session, """(() => {
        const out = document.querySelector('[data-testid=check-output]');
        const lines = out ? [...out.querySelectorAll('.line')].map(l => l.textContent) : [];
        return lines.some(l => l.includes('Would log')) ? lines : null;
      })()""", limit_s=30)
    if lines is None:
        print("     output: " + repr(session.run("return document.querySelector('.output-side')?.textContent")))
    check("Check shows the dry run of what was written", lines == [
        "When the script starts:",
        '  Would send "hello" to !10000001 on channel 0',
        'When a message arrives on "Hikers" containing "status":',
        "  Would log: heard status?",
    ], lines)


def save_it(session, ui, written):
    ui.click(".editor .save")
    saved = wait_in_page(session, "!document.querySelector('.editor .save')")
    stored = invoke(session, "scripts_list", "{}").get("value") or []
    check("Save stores what was written", saved and [s.get("source") for s in stored] == [BLANK + written],
          stored)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    env = program_environment("script-editor")
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "2", "--channel", "Hikers")
    log = open(os.path.join(shots, "script_editor_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, places["tcp"])
        check("connected to the simulated radio", name == "Meshtastic 2c3d", name)
        ui.click("[data-view=scripts]")
        wait_in_page(session, "document.querySelector('.scripts-view .list-side .new')")
        written = write_with_suggestions(session, ui, shots)
        check_it(session, ui)
        save_it(session, ui, written)
        stop_program(driver, session)
        session = None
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
