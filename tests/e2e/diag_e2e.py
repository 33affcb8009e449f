#!/usr/bin/python3
"""The Diagnostics view in the real window against a simulated radio with a hop limit of 5: the radio's
checks, a node's checks, a connection test whose second packet comes back PKI_FAILED with the key
exchange it offers, a test stopped early, the History tab, the radio log picking out a direct message's
lines, and a diagnostics file saved and another side's file compared.

Usage: diag_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, start_program, wait_for, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from radio_pages_e2e import shot  # noqa: E402
from radio_settings_e2e import click_text, js, set_field  # noqa: E402
from simulator import output_lines, start_simulator, tell_applied  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

NEIGHBOUR = 0x10000001  # the simulator's first node: heard directly
RIDGE = 0x1000001A
RIDGE_NAME = "Ridge's Relay #2"
SETUP = {"config": [{"lora": {"hopLimit": 5}}]}


def start_diag_simulator(binary):
    process, places = start_simulator(binary, "--no-pty", "--nodes", "2", "--node", f"{RIDGE:08x}:{RIDGE_NAME}", "--control", "--setup", json.dumps(SETUP))
    # Its output is read away so the pipe never fills; a changed script waits on it to be in place.
    process.output = output_lines(process)
    return process, places["tcp"]


def script_texts(sim, answers):
    # Before the page sends: on a loaded machine a control line can otherwise come after the packet.
    tell_applied(sim, sim.output, "texts " + answers)


def findings(session, scope):
    """[id, level, title] of each finding shown under `scope`, in their order on screen."""
    return session.run(f"""return [...document.querySelectorAll({js(scope + ' .finding')})]
        .map(f => [f.dataset.id, f.classList[1], f.querySelector('.title').textContent.trim()]);""")


def wait_findings(session, scope, limit_s=60):
    return wait_in_page(session, f"document.querySelectorAll({js(scope + ' .finding')}).length > 0", limit_s)


def tab(session, label):
    return click_text(session, ".diag-view .tab", label)


def card_button(session, label):
    return click_text(session, ".test-card button", label)


def watch_status(session):
    """Keeps every status text the running card shows, in order, in window.__statuses."""
    session.run("""window.__statuses = [];
        const seen = () => {
            const s = document.querySelector('.test-card .status')?.textContent?.trim();
            if (s && window.__statuses.at(-1) !== s) window.__statuses.push(s);
        };
        window.__statusWatch?.disconnect();
        window.__statusWatch = new MutationObserver(seen);
        window.__statusWatch.observe(document.body, {subtree: true, childList: true, characterData: true});""")


def packet_lines(session):
    return session.run("""return [...document.querySelectorAll('.test-card .packet')]
        .map(p => [p.querySelector('.which').textContent.trim(), p.querySelector('.outcome').textContent.trim()]);""")


def this_radio(session, ui, shots):
    ui.click("[data-view=diagnostics]")
    shown = wait_findings(session, ".tab-body > .finding-list")
    check("This radio lists its findings", shown, session.run("return document.querySelector('.tab-body')?.innerText"))
    rows = findings(session, ".tab-body > .finding-list")
    hops = [r for r in rows if r[0] == "hops"]
    check("hop limit 5 warns", hops == [["hops", "warn", "Hop limit 5"]], rows)
    levels = [r[1] for r in rows]
    rank = {"problem": 0, "warn": 1, "info": 2, "ok": 3}
    check("worst first", levels == sorted(levels, key=lambda level: rank[level]), levels)
    ok, detail = shot(session, ui, shots, "diag-radio.png")
    check("the This radio screenshot is not blank", ok, detail)


def a_node(session, ui, shots):
    tab(session, "A node")
    wait_in_page(session, "document.querySelector('.picker select')")
    options = session.run("return [...document.querySelectorAll('.picker option')].map(o => o.textContent.trim())")
    check("the picker starts with Pick a node… and leaves out this radio",
          options[:1] == ["Pick a node…"] and len(options) == 4, options)
    set_field(session, ".picker select", str(NEIGHBOUR))
    name = wait_in_page(session, "document.querySelector('.node-head h2')?.textContent?.trim()")
    check("the node's name is the heading", name == "Node 0001", name)
    shown = wait_findings(session, ".tab-body > .finding-list")
    rows = findings(session, ".tab-body > .finding-list") if shown else []
    ids = [r[0] for r in rows]
    check("A node checks the simulated node", "heard" in ids and "theirKey" in ids, rows)
    ok, detail = shot(session, ui, shots, "diag-node.png")
    check("the A node screenshot is not blank", ok, detail)
    return name


def connection_test(session, ui, sim, shots, name):
    script_texts(sim, "ack error:34 ack")
    card_button_shown = click_text(session, ".node-head button", "Test the connection")
    check("Test the connection opens the card", card_button_shown and wait_in_page(session, "document.querySelector('.test-card')"))
    setup = session.run("return document.querySelector('.test-card .setup')?.innerText")
    check("the card's estimate takes the radio's hop limit of 5", "It takes up to about 5 minutes." in (setup or ""), setup)
    check("the card says the test packets show in the node's chat",
          f"so they show in your chat with {name}" in (setup or "") and "private port" not in (setup or ""), setup)

    watch_status(session)
    card_button(session, "Start the test")
    done = wait_in_page(session, "document.querySelectorAll('.test-card .packet').length === 3", limit_s=90)
    statuses = session.run("return window.__statuses")
    check("the test ended with three packets", done, session.run("return document.querySelector('.test-card')?.innerText"))
    check("the card walked through the traceroute and the packets",
          "Traceroute: asking the way there and back…" in statuses and "Test packet 1 of 3…" in statuses
          and statuses.index("Traceroute: asking the way there and back…") < statuses.index("Test packet 1 of 3…"),
          statuses)
    lines = packet_lines(session)
    check("each packet's outcome", lines == [["Direct 1", "Confirmed"], ["Direct 2", "Failed (PKI_FAILED)"],
                                             ["Direct 3", "Confirmed"]], lines)
    verdict = findings(session, ".test-card")
    check("the verdict counts the confirmed packets",
          ["packets", "warn", "2 of 3 test packets confirmed"] in verdict, verdict)
    offered = session.run("""return [...document.querySelectorAll('.test-card .finding[data-id=packets] .fix')]
        .map(b => b.textContent.trim())""")
    check("a PKI_FAILED packet offers Exchange keys", offered == ["Exchange keys"], offered)
    rechecked = wait_in_page(session, """[...document.querySelectorAll('.tab-body > .finding-list .finding')]
        .some(f => f.dataset.id === 'ourKey' && f.classList.contains('problem'))""")
    check("the node checks ran again and name the key failure", rechecked, findings(session, ".tab-body > .finding-list"))
    tally = wait_in_page(session, """document.querySelector('.tab-body > .finding-list .finding[data-id=tally] .detail')
        ?.textContent?.trim()""")
    check("the failed packet's reason reads in words", tally is not None and "failed (keys don't match \u00d71)" in tally
          and "PKI_FAILED" not in tally, tally)

    click_text(session, ".test-card .finding[data-id=packets] .fix", "Exchange keys")
    note = wait_in_page(session, """(() => {
        const n = document.querySelector('.test-card .finding[data-id=packets] .note')?.textContent?.trim();
        return n && !n.startsWith('Sending') ? n : null; })()""", limit_s=90)
    check("Exchange keys reaches the simulator, which answers with its node info",
          note == "They answered with their node info: keys exchanged.", note)
    ok, detail = shot(session, ui, shots, "diag-test-result.png")
    check("the test result screenshot is not blank", ok, detail)


def stopped_test(session, ui, sim, shots):
    # Nobody answers the next packets, so the test waits until it is stopped.
    script_texts(sim, "silent silent silent")
    card_button(session, "Test again")
    wait_in_page(session, "document.querySelector('.test-card .setup')")
    watch_status(session)
    card_button(session, "Start the test")
    waiting = wait_in_page(session, "document.querySelector('.test-card .status')?.textContent?.trim() === 'Test packet 1 of 3…'",
                           limit_s=90)
    check("the second test waits on its first packet", waiting, session.run("return window.__statuses"))
    ok, detail = shot(session, ui, shots, "diag-test-running.png")
    check("the running test screenshot is not blank", ok, detail)
    card_button(session, "Stop")
    stopped = wait_in_page(session, """[...document.querySelectorAll('.test-card .finding')]
        .some(f => f.dataset.id === 'cancelled' && f.querySelector('.title').textContent === 'Stopped early')""",
                           limit_s=30)
    check("Stop gives Stopped early", stopped, findings(session, ".test-card"))
    lines = packet_lines(session)
    check("only the first packet was sent", lines == [["Direct 1", "No answer yet"]], lines)
    card_button(session, "Done")
    closed = wait_in_page(session, "!document.querySelector('.test-card')")
    check("Done closes the card", closed)


def history(session, ui, shots, name):
    tab(session, "History")
    row = wait_in_page(session, f"""(() => {{
        const r = document.querySelector('.history .row[data-num="{NEIGHBOUR}"]');
        return r ? [...r.querySelectorAll('td')].slice(0, 5).map(td => td.textContent.trim()) : null; }})()""")
    check("History lists the node with its four test messages", row is not None and row[0].startswith(name)
          and row[1] == "4" and row[2].startswith("2 ("), row)
    bars = session.run(f"return document.querySelectorAll('.history .row[data-num=\"{NEIGHBOUR}\"] .bar').length")
    check("a bar for the day", bars == 1, bars)
    ok, detail = shot(session, ui, shots, "diag-history.png")
    check("the History screenshot is not blank", ok, detail)


def dialogs(title):
    return subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True).stdout.split()


def answer_file_dialog(title, keys, typed, tries=1):
    """Waits for the file dialog titled `title`, presses `keys`, types `typed` and presses Return.
    With `tries`, does it again while the dialog stays open: keys sent before it is ready are lost,
    so only keys that give the same field each time may be repeated."""
    if not wait_for(lambda: dialogs(title)):
        return False
    dialog = dialogs(title)[-1]
    for _ in range(tries):
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog], check=False)
        for key in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=False)
        subprocess.run(["xdotool", "type", "--delay", "20", typed], check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], check=False)
        if wait_for(lambda: dialog not in dialogs(title), 15):
            return True
    return tries == 1


def radio_log(session, ui, sim, shots):
    """Records while a direct message goes to Ridge; the radio's line naming its id is picked out."""
    tab(session, "Radio log")
    click_text(session, ".radio-log button", "Start recording")
    wait_in_page(session, "document.querySelector('.radio-log .stop')")
    script_texts(sim, "ack")
    ui.click("[data-view=chat]")
    ui.click("button[aria-label='New direct message']")
    wait_in_page(session, "[...document.querySelectorAll('.node-row')].some(r => r.textContent.includes('!1000001a'))")
    session.run("[...document.querySelectorAll('.node-row')].find(r => r.textContent.includes('!1000001a')).click();")
    wait_in_page(session, f"document.querySelector('.conv-list .row[data-conv=\"dm:{RIDGE}\"][aria-current=true]')")
    ui.type("textarea[aria-label=Message]", "Radio log check")
    ui.click(".compose-row .btn-primary")
    def sent_packet():
        stored = invoke(session, "messages", f"{{conv: 'dm:{RIDGE}'}}").get("value") or []
        return next((m["packetId"] for m in stored if m.get("text") == "Radio log check" and m.get("packetId")), None)
    wait_for(lambda: sent_packet() is not None)
    packet = sent_packet()
    ui.click("[data-view=diagnostics]")
    tab(session, "Radio log")
    marked = wait_in_page(session, """(() => {
        const l = [...document.querySelectorAll('.radio-log .line.mine .text')].map(t => t.textContent);
        return l.some(t => t.includes('Enqueued local (id=0x')) ? l : null; })()""", limit_s=30)
    check("the radio's line naming the message's id is highlighted", marked is not None,
          session.run("return document.querySelector('.radio-log')?.innerText"))
    ids = [t.split("id=0x")[1][:8] for t in (marked or []) if "id=0x" in t]
    check("the highlighted line names the sent packet", packet is not None and f"{packet:08x}" in ids, [packet, ids])
    click_text(session, ".radio-log button", "Stop (")
    count = wait_in_page(session, "document.querySelector('.radio-log .only-label')?.textContent?.trim()")
    check("the filter counts the lines about the message",
          count == f"Only lines about messages I sent ({len(marked or [])})", [count, marked])
    session.run("document.querySelector('.radio-log button[role=switch]').click()")
    only = wait_in_page(session, """(() => { const all = document.querySelectorAll('.radio-log .line').length;
        const mine = document.querySelectorAll('.radio-log .line.mine').length;
        return all > 0 && all === mine ? all : null; })()""")
    check("the switch leaves only those lines", only == len(marked or []), only)
    ok, detail = shot(session, ui, shots, "diag-radio-log.png")
    check("the Radio log screenshot is not blank", ok, detail)

    folder = tempfile.mkdtemp(prefix="zorvi-diag-log-")
    click_text(session, ".radio-log button", "Save…")
    # Selecting all and typing the path gives the same field each time: it may be tried again.
    answered = answer_file_dialog("Save the radio log", ["ctrl+a"], os.path.join(folder, "radio-log.txt"), tries=3)
    target = os.path.join(folder, "radio-log.txt")
    if answered:
        wait_for(lambda: os.path.exists(target))
    text = open(target, encoding="utf-8").read() if os.path.exists(target) else ""
    lines = text.split("\n") if text else []
    iso = [line.split(" ", 1)[0] for line in lines]
    check("Save… writes the shown lines with ISO UTC times",
          answered and len(lines) == len(marked or []) and all(len(t) == 24 and t.endswith("Z") and t[10] == "T" for t in iso)
          and any("Enqueued local (id=0x" in line for line in lines), text[:400])
    shutil.rmtree(folder, ignore_errors=True)
    return packet


def compare(session, ui, shots, packet):
    """Saves a file about Ridge, then opens Ridge's file: another region, and each arrival."""
    tab(session, "Compare")
    wait_in_page(session, "document.querySelector('.save-card select.about')")
    set_field(session, ".save-card select.about", str(RIDGE))
    folder = tempfile.mkdtemp(prefix="zorvi-diag-files-")
    click_text(session, ".save-card button", "Save…")
    # The name the dialog proposes stays; only the folder goes before it.
    answered = answer_file_dialog("Save your diagnostics file", ["Home"], folder + "/")
    message = wait_in_page(session, "document.querySelector('.save-message')?.textContent?.trim()")
    check("Save… says where to send it", answered and message == f"Saved. Send it to {RIDGE_NAME} any way you like; ask them for theirs.",
          message)
    saved = [f for f in os.listdir(folder)]
    check("the proposed name cleans Ridge's name", len(saved) == 1 and saved[0].startswith("zorvi-diagnostics-")
          and saved[0].endswith("-for-Ridges-Relay-2.json"), saved)
    if len(saved) != 1:
        return
    mine_path = os.path.join(folder, saved[0])
    check("the file is private", (os.stat(mine_path).st_mode & 0o777) == 0o600, oct(os.stat(mine_path).st_mode))
    mine = json.load(open(mine_path, encoding="utf-8"))
    check("the file is a diagnostics file about Ridge", mine.get("format") == "zorvi-diagnostics"
          and mine.get("about", {}).get("num") == RIDGE, {k: mine.get(k) for k in ("format", "version", "about")})

    # Ridge's side, made from ours: another region, our message received, and two of theirs.
    now = int(time.time() * 1000)
    own = mine["radio"]["num"]
    theirs = json.loads(json.dumps(mine))
    theirs["radio"].update({"num": RIDGE, "name": RIDGE_NAME, "region": "US" if mine["radio"]["region"] != "US" else "EU_868"})
    theirs["about"] = dict(mine["about"], num=own, name=mine["radio"]["name"])
    theirs["received"] = [{"packetId": packet, "time": now - 2000, "pki": False, "snr": None, "hops": None}] if packet else []
    # Sent while this side was recording but never received here; and sent days before this side listened.
    theirs["sent"] = [
        {"packetId": 0x2222, "time": now - 5 * 86_400_000, "pki": False, "outcome": "unconfirmed", "code": None},
        {"packetId": 0x1111, "time": now - 1000, "pki": False, "outcome": "failed", "code": None},
    ]
    theirs["listening"] = [[now - 60_000, now]]
    their_path = os.path.join(folder, "from-ridge.json")
    with open(their_path, "w", encoding="utf-8") as f:
        json.dump(theirs, f, indent=2, ensure_ascii=False)

    click_text(session, ".open-card button", "Open their file…")
    answered = answer_file_dialog("Open their diagnostics file", ["ctrl+l", "ctrl+a"], their_path, tries=3)
    shown = wait_in_page(session, "document.querySelector('.comparison h2')?.textContent?.trim()", limit_s=30)
    check("the comparison names both radios", answered and shown is not None and shown.endswith(f" and {RIDGE_NAME}"),
          shown or session.run("return document.querySelector('.compare')?.innerText"))
    region = session.run("""const r = [...document.querySelectorAll('.side-row')].find(tr => tr.querySelector('.what').textContent.startsWith('Region'));
        if (!r) return null;
        const probe = document.createElement('span'); probe.style.color = 'var(--bad)'; document.body.append(probe);
        const bad = getComputedStyle(probe).color; probe.remove();
        return [r.querySelector('.what').textContent.trim(), getComputedStyle(r.querySelector('.what')).color === bad];""")
    check("Region must match and shows in red", region == ["Region *", True], region)
    arrivals = session.run("""return [...document.querySelectorAll('.comparison .message')].map(m =>
        [m.querySelector('.way').textContent.trim(), m.querySelector('.arrived').textContent.trim()]);""")
    check("each message's arrival", arrivals == [["Them → you", "can't tell (their Zorvi wasn't connected)"],
                                                  ["You → them", "arrived"], ["Them → you", "never arrived"]], arrivals)
    ok, detail = shot(session, ui, shots, "diag-compare.png")
    check("the Compare screenshot is not blank", ok, detail)
    shutil.rmtree(folder, ignore_errors=True)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-diag-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0")
    sim, address = start_diag_simulator(sim_binary)
    log = open(os.path.join(shots, "diag_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        connected = connect(session, ui, address)
        check("connected to the simulator", bool(connected), connected)
        this_radio(session, ui, shots)
        name = a_node(session, ui, shots)
        connection_test(session, ui, sim, shots, name)
        stopped_test(session, ui, sim, shots)
        history(session, ui, shots, name)
        packet = radio_log(session, ui, sim, shots)
        compare(session, ui, shots, packet)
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
