#!/usr/bin/python3
"""The safety audit and the setup wizard in the real window against a simulated radio set up with MQTT on,
Bluetooth on the public fixed PIN, a public primary at exact precision and no region: the rail badge and the
chat banner, "Fix K and review" applied in one transaction, and the wizard's names, region and group channel.

Usage: safety_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import base64
import json
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from chat_e2e import (RADIO, connect, start_program, stop_program, text_of, wait_for,  # noqa: E402
                      wait_in_page)
from radio_settings_e2e import click_text, js, set_field  # noqa: E402
from radio_pages_e2e import shot  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RADIO_ID = f"!{RADIO:08x}"
SETUP = {
    "config": [{"bluetooth": {"enabled": True, "mode": "FIXED_PIN", "fixedPin": 640279}},
               {"lora": {"region": "UNSET"}}],
    "moduleConfig": [{"mqtt": {"enabled": True}}],
    "channels": [{"index": 0, "settings": {"moduleSettings": {"positionPrecision": 32}}}],
}


class SimLines:
    """The simulator's admin lines and its answers to "settings", as they come."""

    def __init__(self, sim):
        self.sim = sim
        self.admin = []
        self.settings = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.sim.stdout:
            with self.lock:
                if line.startswith("admin "):
                    self.admin.append(line.split()[1:])
                elif line.startswith("settings "):
                    self.settings.append(json.loads(line[len("settings "):]))

    def own_admin(self, since=0):
        with self.lock:
            return [p for n, p in self.admin[since:] if n == RADIO_ID]

    def current_settings(self):
        with self.lock:
            before = len(self.settings)
        tell(self.sim, "settings")
        wait_for(lambda: len(self.settings) > before)
        with self.lock:
            return self.settings[-1] if len(self.settings) > before else {}


def statuses(session):
    return session.run("""return Object.fromEntries([...document.querySelectorAll('[data-rule]')]
        .map(r => [r.dataset.rule, r.dataset.status]))""")


def badge(session):
    return session.run("return document.querySelector('[data-view=safety] .badge')?.textContent?.trim() || ''")


def banner(session):
    session.run("document.querySelector('[data-view=chat]').click()")
    return wait_in_page(session, text_of("[data-testid=privacy-banner] .grow")) or ""


def open_audit(session):
    session.run("document.querySelector('[data-view=safety]').click()")
    return wait_in_page(session, "document.querySelectorAll('[data-rule]').length")


def apply_review(session, lines, what):
    before = len(lines.admin)
    wait_in_page(session, "document.querySelector('.review-foot')")
    wait_in_page(session, f"(() => {{ const t = {text_of('.review-cli')}; return t && t !== '…' ? t : null; }})()")
    click_text(session, ".review-foot button", "Apply")
    result = wait_in_page(session, text_of("[data-testid=review-result]"), limit_s=60)
    check(f"{what}: the apply reports its success", (result or "").startswith("Saved "), result)
    wait_for(lambda: "commit_edit_settings" in lines.own_admin(before), limit_s=30)
    sent = lines.own_admin(before)
    check(f"{what}: one transaction", sent[:1] == ["begin_edit_settings"] and sent[-1:] == ["commit_edit_settings"]
          and sent.count("begin_edit_settings") == 1 and sent.count("commit_edit_settings") == 1, sent)
    click_text(session, ".review-foot button", "Close")
    return sent


def audit_and_fix(session, ui, lines, shots):
    failed = wait_in_page(session, "document.querySelector('[data-view=safety] .badge')?.textContent", limit_s=30)
    check("the rail badge counts the failures", failed == "6", failed)
    text = banner(session)
    check("the chat warns of the high risks",
          text == "5 privacy risks on this radio: no region set, so it can't transmit; no private channel; "
                  "it shares an exact position; MQTT sends traffic to the internet; Bluetooth has no private PIN.", text)
    open_audit(session)
    seen = statuses(session)
    fails = sorted(k for k, v in seen.items() if v == "fail")
    check("the audit fails the set-up's rules",
          fails == sorted(["region", "private-channel", "position-precision", "mqtt", "bt-pin", "ignore-mqtt"]), seen)
    head = session.run("return document.querySelector('[data-testid=audit-summary]')?.innerText")
    check("the summary counts them", head and "6 things to fix on Meshtastic 2c3d" in head
          and "9 of 15 checks pass. 4 can be fixed automatically." in head, head)
    ok, detail = shot(session, ui, shots, "safety-audit.png")
    check("the audit screenshot shows something", ok, detail)

    click_text(session, "[data-testid=audit-summary] button", "Fix 4 and review")
    rows = wait_in_page(session, """(() => { const r = [...document.querySelectorAll('.review-table .review-label')]
        .map(td => td.textContent.trim()); return r.length ? r : null; })()""")
    check("the review holds the four fixes in the audit's order",
          rows == ["Channels › Primary", "MQTT › Enabled", "Bluetooth › Mode", "LoRa › Ignore MQTT"], rows)
    ok, detail = shot(session, ui, shots, "safety-fix-review.png")
    check("the fix review screenshot shows something", ok, detail)
    apply_review(session, lines, "the fixes")
    done = wait_in_page(session, """(() => { const s = Object.fromEntries([...document.querySelectorAll('[data-rule]')]
        .map(r => [r.dataset.rule, r.dataset.status]));
        return ['position-precision', 'mqtt', 'bt-pin', 'ignore-mqtt'].every(k => s[k] === 'ok') &&
            document.querySelector('.radio-pill.on') ? s : null; })()""", limit_s=90)
    check("read again, the fixed rules pass", done is not None, statuses(session))
    check("the badge follows", wait_for(lambda: badge(session) == "2", limit_s=60), badge(session))
    text = banner(session)
    check("the banner follows",
          text == "2 privacy risks on this radio: no region set, so it can't transmit; no private channel.", text)


def wizard(session, ui, lines, shots):
    open_audit(session)
    click_text(session, ".setup button", "Start setup")
    step = lambda: session.run("return document.querySelector('[data-testid=setup-wizard]')?.dataset.step")  # noqa
    check("the wizard opens at its names", wait_for(lambda: step() == "Name"), step())
    set_field_input(session, "[data-testid=setup-wizard] label:nth-of-type(1) input", "Heron 42")
    set_field_input(session, "[data-testid=setup-wizard] label:nth-of-type(2) input", "HE42")
    ok, detail = shot(session, ui, shots, "setup-1-name.png")
    check("the name step screenshot shows something", ok, detail)
    click_text(session, "[data-testid=setup-wizard] footer button", "Next")
    check("then the region", wait_for(lambda: step() == "Region"), step())
    start = session.run("return document.querySelector('[data-testid=setup-wizard] select')?.value")
    check("an unset region starts at US", start == "US", start)
    set_field(session, "[data-testid=setup-wizard] select", "EU_868")
    ok, detail = shot(session, ui, shots, "setup-2-region.png")
    check("the region step screenshot shows something", ok, detail)
    click_text(session, "[data-testid=setup-wizard] footer button", "Next")
    check("then the channel", wait_for(lambda: step() == "Channel"), step())
    name = session.run("return document.querySelector('[data-testid=setup-wizard] input[aria-label=\"Channel name\"]')?.value")
    check("a new channel named group is the default", name == "group", name)
    ok, detail = shot(session, ui, shots, "setup-3-channel.png")
    check("the channel step screenshot shows something", ok, detail)
    click_text(session, "[data-testid=setup-wizard] footer button", "Next")
    check("then privacy", wait_for(lambda: step() == "Privacy"), step())
    chosen = session.run("return document.querySelector('[data-testid=setup-wizard] input[name=profile]:checked')?.value")
    check("the audit's profile is chosen", chosen == "community", chosen)
    ok, detail = shot(session, ui, shots, "setup-4-privacy.png")
    check("the privacy step screenshot shows something", ok, detail)
    click_text(session, "[data-testid=setup-wizard] footer button", "Review changes")
    rows = wait_in_page(session, """(() => { const r = [...document.querySelectorAll('.review-table .review-label')]
        .map(td => td.textContent.trim()); return r.length ? r : null; })()""")
    check("the review holds the wizard's changes",
          rows == ["User › Long name", "User › Short name", "LoRa › Region", "Channels › group"], rows)
    cli = session.run("return document.querySelector('.review-cli')?.textContent || ''")
    ok, detail = shot(session, ui, shots, "setup-review.png")
    check("the wizard review screenshot shows something", ok, detail)
    apply_review(session, lines, "the wizard")

    def held():
        s = lines.current_settings()
        owner = s.get("owner", {})
        lora = next((c["lora"] for c in s.get("config", []) if "lora" in c), {})
        slot = next((c for c in s.get("channels", []) if c.get("index") == 1), {})
        return owner, lora, slot

    wait_for(lambda: held()[1].get("region") == "EU_868", limit_s=30)
    owner, lora, slot = held()
    check("the radio holds the names", (owner.get("longName"), owner.get("shortName")) == ("Heron 42", "HE42"), owner)
    check("the radio holds the region", lora.get("region") == "EU_868", lora)
    settings = slot.get("settings", {})
    key = base64.b64decode(settings.get("psk", ""))
    check("slot 1 holds the group channel with a 32-byte key at precision 13",
          slot.get("role") == "SECONDARY" and settings.get("name") == "group" and len(key) == 32
          and settings.get("moduleSettings", {}).get("positionPrecision") == 13, slot)
    check("the review's command lines did not show the new key", settings.get("psk") and settings["psk"] not in cli,
          cli[:300])
    cleared = wait_in_page(session, """(() => { const r = [...document.querySelectorAll('[data-rule]')];
        return r.length && !r.some(x => x.dataset.status === 'fail') && document.querySelector('.radio-pill.on')
            ? true : null; })()""", limit_s=90)
    check("read again, nothing fails", cleared, statuses(session))
    check("the badge is gone", wait_for(lambda: badge(session) == "", limit_s=60), badge(session))
    session.run("document.querySelector('[data-view=chat]').click()")
    wait_in_page(session, "document.querySelector('.composer, textarea[aria-label=Message]')")
    check("the banner is gone", session.run("return !document.querySelector('[data-testid=privacy-banner]')"), None)


def set_field_input(session, css, value):
    """Types into a bound text field: the value, then an input event."""
    return session.run(f"""const el = document.querySelector({js(css)});
        if (!el) return false;
        el.value = {js(value)};
        el.dispatchEvent(new Event('input', {{bubbles: true}}));
        return true;""")


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-safety-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions="
               + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"))
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3", "--control", "--setup", json.dumps(SETUP))
    lines = SimLines(sim)
    log = open(os.path.join(shots, "safety_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, places["tcp"])
        check("connected to the simulated radio", name == "Meshtastic 2c3d", name)
        audit_and_fix(session, ui, lines, shots)
        wizard(session, ui, lines, shots)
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
