#!/usr/bin/python3
"""The Nodes view in the real window against the simulated radio: the listed nodes, a traced route
with its SNRs, asking for battery and signal, favouriting, sharing a contact as a QR code that a
scanner reads, adding a contact from a pasted link, and removing nodes with one question each.

Usage: nodes_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, save_screenshot, start_program, wait_for, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from sounds_menus_e2e import choose, right_click  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RADIO = 0x0a1b2c3d
NEIGHBOUR, FAR = 0x10000001, 0x10000002  # the simulator's first two nodes
NEW = 0x30000001  # in no node list until its contact is added


class SimLines:
    """The simulator's output lines, kept as they come so the pipe never fills."""

    def __init__(self, process):
        self.lines = []
        threading.Thread(target=lambda: [self.lines.append(line.strip()) for line in process.stdout],
                         daemon=True).start()

    def has(self, *words):
        return any(all(w in line for w in words) for line in list(self.lines))


def field(number, payload):
    """A length-delimited protobuf field, written by hand so the link is made outside Zorvi."""
    data = payload.encode() if isinstance(payload, str) else payload
    return varint(number << 3 | 2) + varint(len(data)) + data


def varint(n):
    out = b""
    while True:
        byte, n = n & 0x7F, n >> 7
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


def contact_link():
    user = field(1, "!30000001") + field(2, "Ridge hut") + field(3, "RH") + field(8, bytes(range(1, 33)))
    contact = varint(1 << 3) + varint(NEW) + field(2, user)
    return "https://meshtastic.org/v/#" + base64.urlsafe_b64encode(contact).decode().rstrip("=")


def press(session, scope, label):
    return session.run(f"""const b = [...document.querySelectorAll({scope + ' button'!r})]
        .find(x => x.textContent.trim() === {label!r});
        if (b) b.click();
        return !!b;""")


def row_nums(session):
    return session.run("return [...document.querySelectorAll('.nodes-view .row')].map(r => Number(r.dataset.num))")


def select(session, num):
    session.run(f"document.querySelector('.nodes-view .row[data-num=\"{num}\"]').click()")
    return wait_in_page(session, "document.querySelector('aside[aria-label=\"Node details\"] h2')?.textContent")


def result_line(session):
    return wait_in_page(session, "document.querySelector('aside[aria-label=\"Node details\"] .result')?.textContent?.trim()",
                        limit_s=60)


def scanned(svg_text, folder):
    svg_path, png_path = os.path.join(folder, "contact.svg"), os.path.join(folder, "contact.png")
    with open(svg_path, "w") as f:
        f.write(svg_text)
    subprocess.run(["rsvg-convert", "-o", png_path, svg_path], check=True, timeout=30)
    r = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sbinary", png_path], capture_output=True, timeout=30)
    return r.stdout.decode() if r.returncode == 0 else None


def nodes(session, ui, sim, lines, shots, work):
    ui.click("[data-view=nodes]")
    listed = wait_for(lambda: {NEIGHBOUR, FAR} <= set(row_nums(session) or []))
    check("the view lists the simulator's nodes", listed, row_nums(session))
    check("this radio is not listed", RADIO not in (row_nums(session) or []), row_nums(session))

    tell(sim, f"route {FAR:08x} {NEIGHBOUR:08x} 25,-128 {NEIGHBOUR:08x} -40")
    name = select(session, FAR)
    check("choosing a row shows its details", name == "Node 0002", name)
    press(session, "aside", "Trace route")
    check("Trace route answers", result_line(session) == "Route traced.", result_line(session))
    path = wait_in_page(session, "document.querySelector('.route .path')?.getAttribute('aria-label')")
    check("the scripted path is drawn with its SNRs", path == "You → 6.25 dB Node 0001 → Node 0002", path)

    press(session, "aside", "Battery & signal")
    battery = wait_in_page(session, """(() => { const t = document.querySelector('aside .result')?.textContent?.trim();
        return t && t !== 'Route traced.' ? t : null; })()""", limit_s=60)
    check("Battery & signal answers", battery == "Battery and signal updated.", battery)
    reported = wait_for(lambda: any(n.get("num") == FAR for n in invoke(session, "telemetry_nodes", "{}").get("value") or []))
    check("the node's report is stored", reported, invoke(session, "telemetry_nodes", "{}"))
    ui.click("[data-view=stats]")
    options = wait_in_page(session, """(() => { const o = [...document.querySelectorAll('.stats-view select option')]
        .map(x => x.textContent); return o.some(t => t.startsWith('Node 0002 · ')) ? o : null; })()""")
    check("the Stats view lists the node's new report", options is not None, options)
    ui.click("[data-view=nodes]")
    wait_in_page(session, "document.querySelector('.nodes-view .row')")

    select(session, FAR)
    press(session, "aside", "Favourite")
    starred = wait_in_page(session, f"document.querySelector('.row[data-num=\"{FAR}\"] .fav')")
    check("Favourite stars the row", starred is not None, starred)
    check("the simulator got set_favorite_node", wait_for(lambda: lines.has("admin", "set_favorite_node")),
          lines.lines[-5:])
    first = session.run("return Number(document.querySelector('.nodes-view .row')?.dataset.num)")
    check("the favourite is listed first", first == FAR, first)

    press(session, "aside", "Share contact")
    src = wait_in_page(session, "document.querySelector('.dialog[aria-label=\"Share contact\"] img.qr')?.src")
    check("Share contact shows the QR as an image", bool(src) and src.startswith("data:image/svg+xml"), (src or "")[:60])
    if src:
        url = scanned(urllib.parse.unquote(src.split(",", 1)[1]), work)
        check("zbarimg reads the contact link", bool(url) and url.startswith("https://meshtastic.org/v/#"), url)
        parsed = invoke(session, "contact_parse", f"{{url: {url!r}}}").get("value") or {}
        check("the scanned link is the node", parsed.get("num") == FAR, parsed)
    ok, detail = save_screenshot(ui, os.path.join(shots, "nodes-share.png"))
    check("the share dialog's screenshot is not blank", ok, detail)
    session.run("document.querySelector('.dialog[aria-label=\"Share contact\"] button[aria-label=Close]').click()")

    ui.click(".nodes-view .head button[aria-label='Add contact']")
    wait_in_page(session, "document.querySelector('.dialog input[aria-label=\"Contact link\"]')")
    ui.type(".dialog input[aria-label='Contact link']", contact_link())
    press(session, ".dialog", "Read")
    preview = wait_in_page(session, "document.querySelector('.dialog .preview b')?.textContent")
    check("the pasted link is read", preview == "Ridge hut", preview)
    session.run("document.querySelector('.dialog .preview input[type=checkbox]').click()")
    press(session, ".dialog .preview", "Add contact")
    added = wait_for(lambda: NEW in (row_nums(session) or []))
    check("the added contact is listed", added, row_nums(session))
    check("the simulator got the contact marked verified",
          wait_for(lambda: lines.has("add_contact", "manually_verified: true")), lines.lines[-5:])
    ok, detail = save_screenshot(ui, os.path.join(shots, "nodes.png"))
    check("the Nodes view's screenshot is not blank", ok, detail)

    session.run("window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; };")
    select(session, NEIGHBOUR)
    press(session, "aside", "Remove")
    gone = wait_for(lambda: NEIGHBOUR not in (row_nums(session) or []))
    check("Remove takes the row away", gone, row_nums(session))
    check("the simulator got remove_by_nodenum", wait_for(lambda: lines.has("admin", "remove_by_nodenum")),
          lines.lines[-5:])
    asked = session.run("return window.__asked")
    check("Remove asked once", asked == ["Remove Node 0001 from your radio's node list and Zorvi's history? "
                                         "It comes back if it's heard again."], asked)

    right_click(session, f".nodes-view .row[data-num=\"{FAR}\"]")
    choose(session, "Remove from the node list")
    gone = wait_for(lambda: FAR not in (row_nums(session) or []))
    check("the node menu's remove takes the row away", gone, row_nums(session))
    asked = session.run("return window.__asked")
    check("the node menu asked only its own question", len(asked) == 2, asked)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-nodes-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0")
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "2", "--control")
    lines = SimLines(sim)
    log = open(os.path.join(shots, "nodes_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, places["tcp"])
        check("connected to the simulator", bool(name), name)
        nodes(session, ui, sim, lines, shots, home)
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
