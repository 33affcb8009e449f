#!/usr/bin/python3
"""The Logs view in the real window against the simulated radio on loopback TCP: the packet list,
a hex packet from the form read back by the simulator, the serial monitor on a second
pseudo-terminal that the device list's test switch lists as a USB port, and the Tools tab's remote
GPIO on a simulated node, then its refusal on a radio without a channel named gpio.

Usage: logs_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import json
import os
import select
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, start_program, text_of, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from mesh_commands_e2e import RELAY_NODE, next_line_starting, start_gpio_simulator  # noqa: E402
from simulator import start_simulator  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402


def choose(session, css, value):
    """Sets a select element as the user would, so the page's binding hears it."""
    session.run(f"""const s = document.querySelector({css!r}); s.value = {value!r};
        s.dispatchEvent(new Event('change', {{bubbles: true}}));""")


def fill(session, css, text):
    session.run(f"""const f = document.querySelector({css!r}); f.value = {text!r};
        f.dispatchEvent(new Event('input', {{bubbles: true}}));""")


def read_master(fd, count, limit_s=60):
    out = b""
    deadline = time.monotonic() + limit_s
    while len(out) < count and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            out += os.read(fd, 256)
    return out


def packets(session, ui, lines):
    ui.click(".rail .rail-btn[data-view=logs]")
    wait_in_page(session, "document.querySelector('.logs-view')")
    ui.click(".logs-view .tabs button:nth-child(2)")
    sent = invoke(session, "send_message", "{conv: 'ch:0', text: 'hello from the logs test'}")
    check("a chat message is sent", "error" not in sent, sent)
    listed = wait_in_page(session, """[...document.querySelectorAll('table.packets td.summary')]
        .some(td => td.textContent === '“hello from the logs test”')""")
    check("the Packets tab lists the sent message", listed is True, listed)
    # The radio's own packets may still be on their way when the sent one shows.
    rows = wait_in_page(session, """document.querySelectorAll('table.packets tbody tr').length >= 2
        && document.querySelectorAll('table.packets tbody tr').length""")
    check("the handshake's packets are listed too", isinstance(rows, int) and rows >= 2, rows)

    ui.click(".logs-view .toolbar button:nth-of-type(1)")  # Send a packet
    form = wait_in_page(session, "!!document.querySelector('form.sender')")
    check("the sender form opens", form is True, form)
    choose(session, "select[name=port]", "256")
    choose(session, "select[name=encoding]", "hex")
    fill(session, "input[name=payload]", "0x0A:0b 0c ff")
    ui.click("form.sender button[type=submit]")
    heard = next_line_starting(lines, "private-sent ")
    check("the simulator reads the form's bytes, with the radio's own hop limit",
          heard == "private-sent !ffffffff 0 3 0a0b0cff",
          heard)
    result = wait_in_page(session, "document.querySelector('form.sender [role=status]')?.textContent")
    check("the form says it was sent", isinstance(result, str) and result.startswith("Sent (id "),
          [result, session.run("return document.querySelector('form.sender')?.innerText")])


def serial_monitor(session, ui, master, port):
    ui.click(".logs-view .tabs button:nth-child(3)")
    offered = wait_in_page(session, f"""[...document.querySelectorAll('select[aria-label=Port] option')]
        .some(o => o.value === {port!r})""")
    check("the second pseudo-terminal is offered", offered is True, offered)
    choose(session, "select[aria-label=Port]", port)
    ui.click(".logs-view .toolbar button:nth-of-type(2)")  # Watch
    watching = wait_in_page(session, "!document.querySelector('input[aria-label=\"Line to send\"]').disabled")
    check("watching the port", watching is True, session.run("return document.querySelector('.error')?.textContent"))
    os.write(master, b"$GPGGA,from the port\r\n")
    shown = wait_in_page(session, """[...document.querySelectorAll('.serial-output .line')]
        .some(l => l.textContent === '$GPGGA,from the port')""")
    check("the port's line is shown", shown is True, shown)
    choose(session, "select[aria-label='Line ending']", "crlf")
    fill(session, "input[aria-label='Line to send']", "ping")
    ui.click("form.send-line button[type=submit]")
    got = read_master(master, 6)
    check("the line goes out with CR LF", got == b"ping\r\n", got)
    invoke(session, "serial_monitor_stop", "{}")
    ended = wait_in_page(session, f"""[...document.querySelectorAll('.serial-output .line')]
        .some(l => l.textContent === '— Stopped watching {port}')""")
    check("stopping says so", ended is True, ended)


def open_tools(session, ui):
    ui.click(".rail .rail-btn[data-view=logs]")
    wait_in_page(session, "document.querySelector('.logs-view')")
    ui.click(".logs-view .tabs button:nth-child(4)")


def gpio_answer(session, ui, label, pin):
    """Presses Read, Set high or Set low for `pin`; the result or error line that follows (each
    differs from the one before it here)."""
    shown = text_of(".gpio-result, .gpio-error")
    before = session.run(f"return {shown} ?? null")
    fill(session, "input[name=pin]", str(pin))
    session.run(f"""[...document.querySelectorAll('.gpio button')].find(b => b.textContent.trim() === {label!r})
        .click();""")
    return wait_in_page(session, f"(() => {{ const t = {shown}; return t && t !== {json.dumps(before)} ? t : null; }})()")


def tools(session, ui):
    open_tools(session, ui)
    form = wait_in_page(session, "!!document.querySelector('select[name=gpioNode]')")
    check("the Tools tab offers remote GPIO on a radio with a gpio channel", form is True,
          session.run("return document.querySelector('.gpio')?.innerText"))
    offered = wait_in_page(session, f"""[...document.querySelectorAll('select[name=gpioNode] option')]
        .some(o => o.value === '{RELAY_NODE}')""")
    check("the node with Remote Hardware is offered", offered is True,
          session.run("return document.querySelector('select[name=gpioNode]')?.innerText"))
    choose(session, "select[name=gpioNode]", str(RELAY_NODE))
    name = session.run("return document.querySelector('select[name=gpioNode]').selectedOptions[0].textContent.trim()")
    said = gpio_answer(session, ui, "Set high", 5)
    check("setting a pin is asked", said == f"Asked {name} to set GPIO 5 high (1)", said)
    said = gpio_answer(session, ui, "Read", 5)
    check("the pin reads back high", said == f"GPIO 5 on {name} is high (1)", said)
    # Pins 6 and 7 high, 63 low: a read of 63 whose mask lost its exact value on the way (2^63 as
    # JavaScript prints it is 2^63 + 192) would see them.
    for pin in (6, 7):
        gpio_answer(session, ui, "Set high", pin)
    said = gpio_answer(session, ui, "Set low", 63)
    check("pin 63 is set low", said == f"Asked {name} to set GPIO 63 low (0)", said)
    said = gpio_answer(session, ui, "Read", 63)
    check("pin 63 reads low with its own mask alone", said == f"GPIO 63 on {name} is low (0)", said)
    gpio_answer(session, ui, "Set high", 63)
    said = gpio_answer(session, ui, "Read", 63)
    check("pin 63 reads high once set", said == f"GPIO 63 on {name} is high (1)", said)
    lines = session.run("return [...document.querySelectorAll('.command code')].map(c => c.textContent)")
    check("the power and tunnel lines name the connected radio",
          isinstance(lines, list) and len(lines) == 2 and all(" --host 127.0.0.1 " in line for line in lines), lines)


def tools_without_gpio_channel(session, ui, address):
    name = connect(session, ui, address)
    check("connected to a radio without a gpio channel", name is not None, name)
    open_tools(session, ui)
    said = wait_in_page(session, text_of(".gpio .warn-box"))
    check("the Tools tab gives the radio's refusal instead of the form",
          said == 'No channel named "gpio". Add one with the same key on both radios (Radio settings › Channels, '
                  'or --ch-add gpio), so only your radios can use this', said)
    check("and no pin can be asked for", session.run("return document.querySelector('select[name=gpioNode]')") is None)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    master, slave = os.openpty()
    tty.setraw(master)
    port = os.ttyname(slave)
    os.close(slave)
    home = tempfile.mkdtemp(prefix="zorvi-logs-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", ZORVI_TEST_USB_PORTS=f"{port}=1546:01a8",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0")
    sim, address, lines = start_gpio_simulator(sim_binary)
    plain, plain_places = start_simulator(sim_binary, "--no-pty", "--nodes", "2")
    log = open(os.path.join(shots, "logs_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, address)
        check("connected to the simulator", name == "Meshtastic 2c3d", name)
        packets(session, ui, lines)
        serial_monitor(session, ui, master, port)
        tools(session, ui)
        tools_without_gpio_channel(session, ui, plain_places["tcp"])
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        for radio in (sim, plain):
            radio.stdin.close()
            radio.wait(timeout=10)
        log.close()
        os.close(master)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
