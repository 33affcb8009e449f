#!/usr/bin/python3
"""The Stats view in the real window against the simulated radio: telemetry that the simulator
reports for the radio and for a node, the chart menu's CSV on the X clipboard, the packet count
growing with traffic, and a trace route and node action from the page's command channel.

Usage: stats_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, save_screenshot, start_program, text_of, wait_for, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from simulator import output_lines, start_simulator, tell, tell_applied  # noqa: E402
from sounds_menus_e2e import choose, clipboard, right_click  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RADIO = 0x0a1b2c3d
NEIGHBOUR, FAR = 0x10000001, 0x10000002  # the simulator's first two nodes


def start_stats_simulator(binary):
    process, places = start_simulator(binary, "--no-pty", "--nodes", "2", "--control")
    # Its output is read as it comes so the pipe never fills.
    process.output = output_lines(process)
    return process, places["tcp"]


def packet_total(session):
    text = session.run("return document.querySelector('.packets .total b')?.textContent ?? null")
    return int(text) if text and text.isdigit() else None


def commands(session, sim):
    # The route must be in place before the request reaches the simulator.
    tell_applied(sim, sim.output, f"route {FAR:08x} {NEIGHBOUR:08x} 25,-128 {NEIGHBOUR:08x} -40")
    traced = invoke(session, "traceroute", f"{{node: {FAR}}}").get("value") or {}
    check("a scripted route comes back with its SNRs in dB",
          traced.get("towards") == [NEIGHBOUR] and traced.get("snrTowards") == [6.25, None]
          and traced.get("snrBack") == [-10], traced)
    stored = invoke(session, "traceroutes", f"{{node: {FAR}}}").get("value")
    check("the trace is stored", stored == [traced], stored)
    again = invoke(session, "traceroute", f"{{node: {NEIGHBOUR}}}")
    check("a second trace within 30 s is refused",
          "The radio sends one trace route every 30 seconds at most." in str(again.get("error")), again)
    favourite = invoke(session, "node_action", f"{{node: {NEIGHBOUR}, action: 'favorite'}}")
    check("favourite reaches the radio", favourite == {"value": None}, favourite)
    wrong = invoke(session, "node_action", f"{{node: {NEIGHBOUR}, action: 'Favorite'}}")
    check("an action's name is exact", wrong.get("error") == "Unknown action Favorite", wrong)


def stats(session, ui, sim, shots):
    tell(sim, f"telemetry {RADIO:08x} battery=87 voltage=4.02 chutil=14.5 airtx=2.1")
    tell(sim, f"telemetry {NEIGHBOUR:08x} battery=64 chutil=9.5")
    reported = wait_for(lambda: len(invoke(session, "telemetry_nodes", "{}").get("value") or []) >= 2)
    check("both reports are stored", reported, invoke(session, "telemetry_nodes", "{}"))

    ui.click("[data-view=stats]")
    cards = wait_in_page(session, """(() => {
        const c = [...document.querySelectorAll('.summary .label')].map(e => e.textContent);
        return c.includes('Battery') && c.includes('Channel use') ? c : null; })()""")
    check("the radio's cards show", cards is not None, cards)
    charts = wait_in_page(session, """(() => {
        const ok = document.querySelector('[data-metric=battery] circle, [data-metric=battery] path.line')
            && document.querySelector('[data-metric=chutil] circle, [data-metric=chutil] path.line');
        return ok ? [...document.querySelectorAll('.chart-card h2')].map(e => e.textContent) : null; })()""")
    check("the battery and channel use charts are drawn", charts is not None, charts)
    options = session.run("return [...document.querySelectorAll('.stats-view select option')].map(o => o.textContent)")
    check("the node selector lists the node with its report count",
          any("(this radio)" in o for o in options)
          and any("(this radio)" not in o and " reports, last " in o for o in options),
          options)

    labels = right_click(session, "[data-metric=battery]")
    check("the chart's menu", labels[:3] == ["Copy the latest value", "Copy all values (CSV)", "Save as CSV…"], labels)
    choose(session, "Copy all values (CSV)")
    check("the CSV is on the X clipboard",
          wait_for(lambda: (clipboard() or "").startswith("time,Battery (%)\n")), clipboard())

    before = wait_in_page(session, "document.querySelector('.packets .total b')?.textContent")
    check("the packet count shows", before is not None, before)
    start = packet_total(session) or 0
    for i in range(3):
        tell(sim, f"text {NEIGHBOUR:08x} broadcast 0 Stats traffic {i}")
    grew = wait_for(lambda: (packet_total(session) or 0) > start, limit_s=40)
    check("the packet total grows with traffic", grew, [start, packet_total(session)])

    ok, detail = save_screenshot(ui, os.path.join(shots, "stats.png"))
    check("the Stats view's screenshot is not blank", ok, detail)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-stats-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0")
    sim, address = start_stats_simulator(sim_binary)
    log = open(os.path.join(shots, "stats_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, address)
        check("connected to the simulator", bool(name), name)
        stats(session, ui, sim, shots)
        commands(session, sim)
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
