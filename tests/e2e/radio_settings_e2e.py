#!/usr/bin/python3
"""The Radio settings view in the real window against the simulated radio: LoRa changes reviewed and applied
in one transaction, kept after a restart, the palette's way in, and a remote node's long name changed.

Usage: radio_settings_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from chat_e2e import (RADIO, connect, save_screenshot, start_program, stop_program, text_of, wait_for,  # noqa: E402
                      wait_in_page)
from settings_e2e import REMOTE, REMOTE_ID, AdminLines  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RADIO_ID = f"!{RADIO:08x}"
CLI = "meshtastic --set lora.hop_limit 5 --set lora.tx_power 20"


def js(value):
    return json.dumps(value)


def set_field(session, css, value):
    """Types a value into a field as a person would finish it: the value, then a change event."""
    return session.run(f"""const el = document.querySelector({js(css)});
        if (!el) return false;
        el.value = {js(value)};
        el.dispatchEvent(new Event('change', {{bubbles: true}}));
        return true;""")


def click_text(session, css, text):
    return session.run(f"""const el = [...document.querySelectorAll({js(css)})]
        .find(e => e.textContent.trim().startsWith({js(text)}));
        if (!el) return false;
        el.click();
        return true;""")


def open_settings(session, ui, section):
    ui.click("[data-view=radio]")
    wait_in_page(session, "document.querySelector('.settings-nav')")
    return click_text(session, ".settings-nav .nav-item", section)


def hop_input_value(session):
    return wait_in_page(session, "document.querySelector('.setting-row[data-path=\"lora.hop_limit\"] input')?.value")


def lora_changes(session, ui, admin, shots):
    check("the LoRa page opens", open_settings(session, ui, "LoRa"), None)
    wait_in_page(session, "document.querySelector('.setting-row[data-path=\"lora.hop_limit\"] input')")
    check("the radio's hop limit shows", hop_input_value(session) == "3", hop_input_value(session))
    set_field(session, ".setting-row[data-path='lora.hop_limit'] input", "5")
    set_field(session, ".setting-row[data-path='lora.tx_power'] input", "20")
    bar = wait_in_page(session, text_of(".pending-bar span"))
    check("the bar counts two changes", bar == "2 changes for Meshtastic 2c3d", bar)
    click_text(session, ".pending-bar button", "Review")
    cli = wait_in_page(session, f"(() => {{ const t = {text_of('.review-cli')}; return t && t !== '…' ? t : null; }})()")
    check("the review shows the command line", cli == CLI, cli)
    rows = session.run("""return [...document.querySelectorAll('.review-table tr')].map(tr =>
        [...tr.querySelectorAll('td')].slice(0, 4).map(td => td.textContent.trim()))""")
    check("the review shows from and to", rows == [["LoRa › Hop limit", "3", "", "5"], ["LoRa › TX power", "27", "", "20"]],
          rows)
    shot_ok, detail = save_screenshot(ui, os.path.join(shots, "radio-settings-review.png"))
    check("the review screenshot shows something", shot_ok, detail)

    before = len(admin.lines)
    click_text(session, ".review-foot button", "Apply 2 changes")
    result = wait_in_page(session, text_of("[data-testid=review-result]"), limit_s=60)
    check("the apply reports its success", (result or "").startswith("Saved 2 changes. "), result)
    wait_for(lambda: admin.seen(RADIO_ID, "commit_edit_settings"), limit_s=30)
    sent = [p for n, p in admin.lines[before:] if n == RADIO_ID]
    check("one transaction with one set_config", sent == ["begin_edit_settings", "set_config", "commit_edit_settings"],
          sent)
    click_text(session, ".review-foot button", "Close")
    # The radio restarts and the connection comes back with the configuration read again.
    shown = wait_in_page(session, """(() => {
        const v = document.querySelector('.setting-row[data-path="lora.hop_limit"] input')?.value;
        return document.querySelector('.radio-pill.on') && v === '5' ? v : null; })()""", limit_s=90)
    check("once read again the page shows 5", shown == "5", hop_input_value(session))
    check("nothing is pending", session.run("return document.querySelectorAll('.pending-bar').length") == 0, None)


def after_restart(session, ui, address, shots):
    connect(session, ui, address)
    open_settings(session, ui, "LoRa")
    check("still 5 after a restart", hop_input_value(session) == "5", hop_input_value(session))
    session.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}))")
    wait_in_page(session, "document.querySelector('.palette-input')")
    session.run("""const el = document.querySelector('.palette-input');
        el.value = 'hop limit'; el.dispatchEvent(new Event('input', {bubbles: true}));""")
    wait_in_page(session, "[...document.querySelectorAll('.palette-row')].some(r => r.textContent.includes('LoRa › Hop limit'))")
    click_text(session, ".palette-row", "LoRa › Hop limit")
    lit = wait_in_page(session, "document.querySelector('.setting-row.highlight')?.dataset.path")
    check("the palette's hop limit opens LoRa with the row highlighted", lit == "lora.hop_limit", lit)
    shot_ok, detail = save_screenshot(ui, os.path.join(shots, "radio-settings-lora.png"))
    check("the LoRa screenshot shows something", shot_ok, detail)


def remote_admin(session, ui, admin, shots):
    click_text(session, ".settings-nav .nav-item", "User")
    offered = wait_in_page(session, f"[...document.querySelectorAll('.radio-settings select option')]"
                                    f".some(o => o.value === '{REMOTE}')")
    check("the admin node is offered as a remote target", offered,
          session.run("return [...document.querySelectorAll('.radio-settings select option')].map(o => o.textContent)"))
    session.run("window.__steps = []; window.__ZORVI__.listen('remote-progress', e => window.__steps.push(e.step));")
    set_field(session, ".radio-settings select", str(REMOTE))
    steps = []

    def step_seen():
        text = session.run("return document.querySelector('.remote-step')?.textContent || ''")
        if text and text not in steps:
            steps.append(text)
        return session.run("return !!document.querySelector('.remote-banner')")

    wait_for(step_seen, limit_s=90)
    check("the read shows its step texts", len(steps) >= 2 and all(s.endswith(" This can take a minute or two.")
                                                                  for s in steps), steps[:4])
    long_name = ".user-row[data-field='long_name'] input"
    set_field(session, long_name, "Ridge relay")
    wait_in_page(session, "document.querySelector('.pending-bar')")
    click_text(session, ".pending-bar button", "Review")
    wait_in_page(session, "document.querySelector('.review-foot')")
    click_text(session, ".review-foot button", "Apply 1 change")
    result = wait_in_page(session, text_of("[data-testid=review-result]"), limit_s=60)
    check("the remote node acknowledged", result == "Sent 1 change to the remote node, and it acknowledged them.",
          result)
    check("the node took the transaction", wait_for(lambda: admin.seen(REMOTE_ID, "commit_edit_settings")),
          admin.lines[-5:])
    click_text(session, ".review-foot button", "Close")
    click_text(session, ".remote-banner button", "Re-read")
    name = wait_in_page(session, f"""(() => {{
        const v = document.querySelector("{long_name}")?.value;
        return !document.querySelector('.remote-banner button')?.disabled && v === 'Ridge relay' ? v : null; }})()""",
                        limit_s=90)
    check("read back, the node has the new long name", name == "Ridge relay", name)
    shot_ok, detail = save_screenshot(ui, os.path.join(shots, "radio-settings-remote.png"))
    check("the remote screenshot shows something", shot_ok, detail)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-radio-settings-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions="
               + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"))
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3", "--admin-node", "10000002", "--control")
    admin = AdminLines(sim)
    log = open(os.path.join(shots, "radio_settings_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, places["tcp"])
        check("connected to the simulated radio", name == "Meshtastic 2c3d", name)
        lora_changes(session, ui, admin, shots)
        stop_program(driver, session)
        session, ui = start_program(driver, binary)
        after_restart(session, ui, places["tcp"], shots)
        remote_admin(session, ui, admin, shots)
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
