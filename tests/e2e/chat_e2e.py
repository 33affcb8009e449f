#!/usr/bin/python3
"""Connect and chat in the real Zorvi window, against the simulated radio on loopback TCP.

Usage: chat_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import base64
import glob
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from webdriver import Driver, Elements, Session, WebDriverError  # noqa: E402
from window_e2e import notification_calls, start_notification_daemon  # noqa: E402

RADIO = 0x0a1b2c3d
FRIEND, STRANGER = 0x10000001, 0x10000002  # the simulator's first two nodes
CHANNEL_TEXT = "Anyone on the hill today?"
DIRECT_TEXT = "Meet at the trailhead at nine"
INCOMING_TEXT = "On my way up now"
HEARD_TEXT = "Fog is lifting on the ridge"


def wait_in_page(session, expression, limit_s=60):
    """Polls a page expression until it is truthy; its value, or None at the limit."""
    deadline = time.monotonic() + limit_s
    while True:
        try:
            value = session.run(f"try {{ return ({expression}); }} catch (e) {{ return null; }}")
        except WebDriverError:
            value = None  # the page is still loading
        if value or time.monotonic() > deadline:
            return value or None
        time.sleep(0.05)


def text_of(css):
    return f"document.querySelector({css!r})?.textContent?.trim()"


def wait_for(predicate, limit_s=60):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def start_chat_simulator(binary):
    process, places = start_simulator(binary, "--no-pty", "--nodes", "3", "--channel", "Hikers",
                                      "--route-error", "broadcast:4", "--control")
    return process, places["tcp"]


def program_environment(name):
    """The environment of one run of the program: a fresh home, the test switch and the sanitizers' options."""
    home = tempfile.mkdtemp(prefix=f"zorvi-{name}-e2e-")
    return dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
                UBSAN_OPTIONS="print_stacktrace=1:suppressions="
                + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"))


def start_program(driver, binary):
    session = Session(driver, binary)
    wait_in_page(session, "window.__ZORVI__ && document.querySelector('.shell')")
    return session, Elements(session)


def programs_of(driver):
    """Pids of the programs WebKitWebDriver started."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                name, rest = f.read().rsplit(")", 1)
            if name.endswith("(zorvi") and int(rest.split()[1]) == driver.process.pid:
                pids.append(int(entry))
        except (OSError, ValueError):
            continue
    return pids


def stop_program(driver, session):
    session.close()
    # Ending the session ends the program; it must be gone before the next one starts.
    wait_for(lambda: not programs_of(driver))


def connect(session, ui, address):
    wait_in_page(session, "document.querySelector('[data-view=radios]')")
    ui.click("[data-view=radios]")
    wait_in_page(session, "document.querySelector(\"input[aria-label='Network address']\")")
    ui.type("input[aria-label='Network address']", address)
    ui.click("form.address button[type=submit]")
    return wait_in_page(session, text_of(".this-radio .name"))


def save_screenshot(ui, path):
    with open(path, "wb") as f:
        f.write(base64.b64decode(ui.screenshot()))
    colours = int(subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True, text=True,
                                 check=True).stdout.strip())
    spread = float(subprocess.run(["convert", path, "-format", "%[fx:standard_deviation]", "info:"],
                                  capture_output=True, text=True, check=True).stdout.strip())
    return colours > 16 and spread > 0.01, f"{path}: {colours} colours, deviation {spread:.3f}"


def page_state(session):
    return session.run("""return {
        composer: document.querySelector('textarea[aria-label=Message]')?.value,
        sendError: document.querySelector('.send-error')?.textContent,
        banner: document.querySelector('.banner.bad')?.textContent,
        messages: [...document.querySelectorAll('.msg')].map(m => m.textContent.trim().slice(0, 120)),
        view: document.querySelector('.view')?.className};""")


def message_status(session, text):
    """The status line under the outgoing message whose text is `text`."""
    found = wait_in_page(session, f"""(() => {{
        const m = [...document.querySelectorAll('.msg')].find(x => x.querySelector('.text')?.textContent === {text!r});
        const s = m?.querySelector('.status-text')?.textContent?.trim();
        return s && !s.startsWith('Waiting') ? s : null;
      }})()""")
    if found is None:
        print(f"     page: {page_state(session)}")
        print("     stored: " + str(session.run_async("""window.__ZORVI__.invoke('messages', {conv: 'ch:0'})
            .then(v => done(v), e => done('error ' + e));""")))
    return found


def record_radio_events(session):
    session.run_async("""window.__radioEvents = [];
        window.__ZORVI__.listen('radio', e => window.__radioEvents.push(e)).then(() => done(true), e => done(String(e)));""")


def phases_seen(session):
    return session.run("return window.__radioEvents.filter(e => e.type === 'status').map(e => e.phase)")


def invoke(session, command, args):
    return session.run_async(f"""window.__ZORVI__.invoke({command!r}, {args})
        .then(v => done({{value: v}}), e => done({{error: String(e)}}));""")


def connect_sequence(session, address):
    """The connection as the page sees it: its phases, the snapshot, and a message of its own."""
    phases = phases_seen(session)
    check("the page saw the phases in order", phases[-3:] == ["connecting", "configuring", "ready"], phases)
    host, port = address.rsplit(":", 1)
    snapshot = invoke(session, "radio_snapshot", "{}").get("value") or {}
    check("radio_snapshot names the target and this radio",
          snapshot.get("target") == {"kind": "tcp", "host": host, "port": int(port)}
          and snapshot.get("snapshot", {}).get("myInfo", {}).get("myNodeNum") == RADIO,
          [snapshot.get("target"), snapshot.get("snapshot", {}).get("myInfo")])
    sent = invoke(session, "send_to_radio", "{msg: {wantConfigId: 4242}}")
    check("send_to_radio is taken", sent == {"value": None}, sent)
    answered = wait_in_page(session, """window.__radioEvents.some(e => e.type === 'fromRadio'
        && e.msg.configCompleteId === 4242)""")
    check("the radio answers the page's own message", answered, sent)


def first_session(session, ui, sim, address, shots):
    record_radio_events(session)
    name = connect(session, ui, address)
    check("connected to the simulator", name == "Meshtastic 2c3d", name)
    connect_sequence(session, address)
    ok, detail = save_screenshot(ui, os.path.join(shots, "radios.png"))
    check("Radios view screenshot not blank", ok, detail)

    ui.click("[data-view=chat]")
    channels = wait_in_page(session, """(() => {
        const rows = [...document.querySelectorAll('.conv-list .row[data-conv^="ch:"]')];
        return rows.length >= 2 ? rows.map(r => r.dataset.conv + ' ' + r.querySelector('.name').textContent.trim()) : null;
      })()""")
    check("the radio's channels in use are listed", channels == ["ch:0 LongFast", "ch:1 Hikers"], channels)

    # A channel message: the simulator answers it with a routing error.
    ui.click(".conv-list .row[data-conv='ch:0']")
    ui.type("textarea[aria-label=Message]", CHANNEL_TEXT)
    ui.click(".compose-row .btn-primary")
    status = message_status(session, CHANNEL_TEXT)
    check("the channel message was not sent", status is not None and status.startswith("Not sent"), status)
    session.run(f"""[...document.querySelectorAll('.msg')]
        .find(x => x.querySelector('.text')?.textContent === {CHANNEL_TEXT!r})
        .querySelector('button[aria-label^="Why?"]').click();""")
    verdict = wait_in_page(session, """(() => {
        const p = document.querySelector('.delivery-panel');
        const title = p?.querySelector('.verdict-title')?.textContent?.trim();
        return title ? {title, steps: [...p.querySelectorAll('.steps button')].map(b => b.textContent.trim())} : null;
      })()""")
    check("the explanation and its fix", verdict is not None and verdict["title"] == "Your radio can't transmit"
          and "Check this radio" in verdict["steps"], verdict)
    session.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    message_menus(session, sim)

    # A direct message to a node of the radio's node list: acknowledged.
    ui.click("button[aria-label='New direct message']")
    nodes = wait_in_page(session, """(() => {
        const rows = [...document.querySelectorAll('.node-row')];
        return rows.length >= 3 ? rows.map(r => r.textContent.trim()) : null;
      })()""")
    check("the radio's nodes are listed", nodes is not None and len(nodes) == 3, nodes)
    session.run(f"""[...document.querySelectorAll('.node-row')].find(r => r.textContent.includes('!{FRIEND:08x}')).click();""")
    wait_in_page(session, f"document.querySelector('.conv-list .row[data-conv=\"dm:{FRIEND}\"][aria-current=true]')")
    ui.type("textarea[aria-label=Message]", DIRECT_TEXT)
    ui.click(".compose-row .btn-primary")
    status = message_status(session, DIRECT_TEXT)
    check("the direct message was delivered", status == "Delivered", status)

    # A message from the mesh, in a conversation that isn't open: listed, with a notification.
    tell(sim, f"text {STRANGER:08x} {RADIO:08x} 0 {INCOMING_TEXT}")
    unread = wait_in_page(session, f"""(() => {{
        const row = document.querySelector('.conv-list .row[data-conv="dm:{STRANGER}"]');
        return row && row.textContent.includes({INCOMING_TEXT!r}) ? row.querySelector('.badge')?.textContent?.trim() : null;
      }})()""")
    check("the incoming message is listed as unread", unread == "1", unread)
    return time.monotonic()


def right_click(session, css):
    """A context-menu event in the middle of the element, as a right-click makes it; the menu's labels."""
    return right_click_element(session, f"document.querySelector({css!r})")


def right_click_element(session, element):
    return session.run(f"""const el = {element};
        const r = el.getBoundingClientRect();
        el.dispatchEvent(new MouseEvent('contextmenu', {{bubbles: true, cancelable: true, button: 2,
            clientX: r.left + r.width / 2, clientY: r.top + r.height / 2}}));
        return [...document.querySelectorAll('.menu .menu-label')].map(x => x.textContent);""")


def choose(session, label):
    session.run(f"""[...document.querySelectorAll('.menu .menu-item')]
        .find(b => b.querySelector('.menu-label').textContent === {label!r}).click();""")


def clipboard():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
    return r.stdout if r.returncode == 0 else None


def bubble_of(text):
    return f"""[...document.querySelectorAll('.msg')].find(m => m.querySelector('.text')?.textContent === {text!r})
        ?.querySelector('.bubble')"""


def menu_of(session, text):
    """Right-clicks the bubble of the message whose text is `text`; the menu's labels."""
    return right_click_element(session, bubble_of(text))


def message_menus(session, sim):
    """The message menu on a channel message from the mesh and on the failed one of this radio."""
    wait_in_page(session, "!document.querySelector('.delivery-panel')")
    tell(sim, f"text {FRIEND:08x} broadcast 0 {HEARD_TEXT}")
    shown = wait_in_page(session, f"!!({bubble_of(HEARD_TEXT)})")
    check("a channel message from the mesh is shown", shown, page_state(session))
    labels = menu_of(session, HEARD_TEXT)
    check("its menu", labels[:4] == ["Reply", "React", "Copy text", "Copy time"] and len(labels) == 6
          and labels[4].startswith("Message ") and labels[5].startswith("About ") and labels[4][8:] == labels[5][6:],
          labels)
    choose(session, "Copy text")
    check("Copy text puts the message on the clipboard", wait_for(lambda: clipboard() == HEARD_TEXT), clipboard())

    labels = menu_of(session, CHANNEL_TEXT)
    check("the failed message's menu", labels == ["Reply", "React", "Try again", "What happened to it?", "Copy text",
                                                 "Copy time"], labels)
    choose(session, "What happened to it?")
    story = wait_in_page(session, "document.querySelector('.delivery-panel .verdict-title')?.textContent?.trim()")
    check("What happened to it? opens its delivery story", story == "Your radio can't transmit", story)
    session.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    wait_in_page(session, "!document.querySelector('.delivery-panel')")
    menu_of(session, CHANNEL_TEXT)
    choose(session, "Try again")
    copies = wait_in_page(session, f"""(() => {{
        const n = [...document.querySelectorAll('.msg .text')].filter(t => t.textContent === {CHANNEL_TEXT!r}).length;
        return n === 2 ? n : null; }})()""")
    check("Try again sends it again as a new message", copies == 2, page_state(session))
    stored = invoke(session, "messages", "{conv: 'ch:0', limit: 50}").get("value") or []
    check("and both are stored", sum(1 for m in stored if m.get("text") == CHANNEL_TEXT and m.get("outgoing")) == 2,
          [m.get("text") for m in stored])


def notified():
    deadline = time.monotonic() + 60
    calls = notification_calls()
    while "New message from" not in calls and time.monotonic() < deadline:
        time.sleep(0.1)
        calls = notification_calls()
    check("a desktop notification for it", "New message from" in calls, calls.strip()[-300:])


def after_restart(session, ui, address, shots):
    name = connect(session, ui, address)
    check("connected again after a restart", name == "Meshtastic 2c3d", name)
    ui.click("[data-view=chat]")
    row = f".conv-list .row[data-conv='dm:{FRIEND}']"
    listed = wait_in_page(session, f"document.querySelector(\"{row}\")")
    if not check("the direct conversation is listed after a restart", listed, [page_state(session), session.run_async(
            "window.__ZORVI__.invoke('conversations', {}).then(v => done(v), e => done('error ' + e));"),
            session.run("return [...document.querySelectorAll('.conv-list .row')].map(r => r.dataset.conv)")]):
        return
    ui.click(row)
    texts = wait_in_page(session, f"""(() => {{
        const t = [...document.querySelectorAll('.msg .text')].map(x => x.textContent);
        return t.includes({DIRECT_TEXT!r}) ? t : null;
      }})()""")
    check("the conversation is still there after a restart", texts is not None, texts)
    status = message_status(session, DIRECT_TEXT)
    check("with its delivery state", status == "Delivered", status)

    incoming = f".conv-list .row[data-conv='dm:{STRANGER}']"
    listed = wait_in_page(session, f"""(() => {{
        const row = document.querySelector("{incoming}");
        return row && row.textContent.includes({INCOMING_TEXT!r});
      }})()""")
    check("the incoming message's conversation is listed after a restart", listed, page_state(session))
    ui.click(incoming)
    texts = wait_in_page(session, f"""(() => {{
        const t = [...document.querySelectorAll('.msg .text')].map(x => x.textContent);
        return t.includes({INCOMING_TEXT!r}) ? t : null;
      }})()""")
    check("the incoming message is still there after a restart", texts is not None, texts)
    ok, detail = save_screenshot(ui, os.path.join(shots, "chat.png"))
    check("Chat view screenshot not blank", ok, detail)

    record_radio_events(session)
    gone = invoke(session, "disconnect", "{}")
    check("disconnect", gone == {"value": None}, gone)
    disconnected = wait_in_page(session, "window.__radioEvents.some(e => e.type === 'status' && e.phase === 'disconnected')")
    check("the page is told the radio is disconnected", disconnected, phases_seen(session))
    snapshot = invoke(session, "radio_snapshot", "{}").get("value") or {}
    check("and the snapshot names no radio", snapshot.get("target") is None, snapshot)


def histories_in(home):
    return glob.glob(os.path.join(home, "data", "**", "*.vault"), recursive=True)


def journals_in(home):
    return glob.glob(os.path.join(home, "data", "**", "*.journal"), recursive=True)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-chat-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"), HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0")
    notifications = start_notification_daemon()
    sim, address = start_chat_simulator(sim_binary)
    log = open(os.path.join(shots, "chat_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        shown = first_session(session, ui, sim, address, shots)
        # Killed outright 0.3 s after the incoming message is shown, long before the next whole
        # save: what the page was shown is in the journal beside the history.
        time.sleep(max(0.0, shown + 0.3 - time.monotonic()))
        for pid in programs_of(driver):
            os.kill(pid, signal.SIGKILL)
        stop_program(driver, session)
        notified()

        histories = histories_in(home) + journals_in(home)
        stored = b"".join(open(p, "rb").read() for p in histories)
        check("the history is stored encrypted", histories != [] and DIRECT_TEXT.encode() not in stored
              and INCOMING_TEXT.encode() not in stored, histories)

        session, ui = start_program(driver, binary)
        after_restart(session, ui, address, shots)
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        notifications.terminate()
        notifications.wait()
        log.close()

    return summary()


if __name__ == "__main__":
    sys.exit(main())
