#!/usr/bin/python3
"""The Survey view and the location control in the real window: a USB GPS on a pseudo-terminal that
speaks the sentences gpsbabel writes for a short track, switched on from the top bar's pop-over; a
wardrive that records the simulator's packets with their positions; its GPX export through the save
dialog, read back by gpsbabel; and the survey still listed after a restart.

Usage: survey_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, save_screenshot, start_program, stop_program, wait_for, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from radio_pages_e2e import answer_save  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

NEIGHBOUR = 0x10000001  # the simulator's first node
TRACK = [(29.9500 + i * 0.0004, -90.0700 + i * 0.0003) for i in range(8)]


def track_sentences(folder, track=TRACK):
    """NMEA sentences for `track`, written by gpsbabel from a GPX track with 3D fixes."""
    gpx = os.path.join(folder, "track.gpx")
    points = "".join(
        f'<trkpt lat="{lat:.6f}" lon="{lon:.6f}"><ele>3</ele><time>2026-06-01T09:00:{i:02d}Z</time>'
        f"<fix>3d</fix><sat>8</sat><hdop>0.9</hdop></trkpt>" for i, (lat, lon) in enumerate(track))
    with open(gpx, "w") as f:
        f.write('<?xml version="1.0"?><gpx version="1.1" creator="e2e" xmlns="http://www.topografix.com/GPX/1/1">'
                f"<trk><trkseg>{points}</trkseg></trk></gpx>")
    out = subprocess.run(["gpsbabel", "-i", "gpx", "-f", gpx, "-o", "nmea", "-F", "-"], capture_output=True,
                         text=True, check=True).stdout
    lines = [line for line in out.splitlines() if line.startswith("$")]
    # One fix is an RMC, GGA and GSA group.
    return [("\r\n".join(lines[i:i + 3]) + "\r\n").encode() for i in range(0, len(lines), 3)]


def talk(master, fixes, stop):
    i = 0
    while not stop.is_set():
        try:
            os.write(master, fixes[i % len(fixes)])
        except OSError:
            pass
        i += 1
        stop.wait(0.4)


LISTED = """(() => {
    const row = [...document.querySelectorAll('.survey-row')].find(r => r.textContent.includes('Bywater loop!'));
    return row?.querySelector('.row-meta')?.textContent; })()"""


def pill(session):
    return wait_in_page(session, "document.querySelector('.location-pill')?.innerText.replace(/\\s+/g, ' ').trim()")


def window_named(title):
    found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True).stdout
    return bool(found.split())


def location_on(session, ui, port, shots):
    ui.click(".location-off")
    offered = wait_in_page(session, "document.querySelector('[data-source=usb] select.port')?.value")
    check("the pop-over offers the pseudo-terminal as the GPS port", offered == port, offered)
    ok, detail = save_screenshot(ui, os.path.join(shots, "survey-location.png"))
    check("the location pop-over's screenshot is not blank", ok, detail)
    ui.click("[data-source=usb] .switch")
    text = wait_in_page(session, "document.querySelector('.location-pill')?.innerText.includes('USB GPS') "
                                 "&& document.querySelector('.location-pill').innerText.replace(/\\s+/g, ' ').trim()",
                        limit_s=45)
    check("the pill reads that the USB GPS is on", text == "Location on · USB GPS", text)
    fix = wait_in_page(session, "document.querySelector('[data-source=usb] .fix')?.textContent", limit_s=45)
    check("the card shows the receiver's fix", fix is not None and fix.startswith("29.95"), fix)
    check("the window is titled while location is on", wait_for(lambda: window_named("Zorvi · location on")),
          session.title())
    session.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    closed = wait_in_page(session, "!document.querySelector('[aria-label=\"Location sources\"]')")
    check("Escape closes the pop-over", closed, closed)


def wardrive(session, ui, sim, shots):
    ui.click("[data-view=survey]")
    wait_in_page(session, "document.querySelector('.new-survey .survey-name-field')")
    ui.type(".new-survey .survey-name-field", "Bywater loop!")
    enabled = wait_in_page(session, "!document.querySelector('.new-survey button.start').disabled")
    check("Start recording is offered with a source on", enabled, enabled)
    ui.click(".new-survey button.start")
    recording = wait_in_page(session, "document.querySelector('.location-pill')?.innerText.startsWith('Recording location')")
    check("the pill turns to recording", recording, pill(session))
    check("and so does the window's title", wait_for(lambda: window_named("Zorvi · recording location")),
          session.title())
    detail = wait_in_page(session, "document.querySelector('.survey-detail .survey-title')?.value")
    check("the new survey is shown", detail == "Bywater loop!", detail)

    rows = 0
    for i in range(4):
        # One packet at a time, each shown before the next, so they spread over the track.
        tell(sim, f"text {NEIGHBOUR:08x} broadcast 0 Survey traffic {i}")
        rows = wait_in_page(session, f"document.querySelectorAll('.samples tbody tr').length > {i} "
                                     "&& document.querySelectorAll('.samples tbody tr').length", limit_s=40)
    check("the simulator's packets appear in the table", rows and rows >= 4, rows)
    heard = session.run("return document.querySelector('.figure .value')?.textContent")
    check("the figures count them", heard is not None and int(heard) >= 4, heard)
    points = wait_in_page(session, "document.querySelectorAll('.route-plot circle.point').length")
    check("the route plot draws where they were heard", points and points >= 4, points)
    ok, detail = save_screenshot(ui, os.path.join(shots, "survey.png"))
    check("the Survey view's screenshot is not blank", ok, detail)

    ui.click(".survey-detail button.stop")
    stopped = wait_in_page(session, "!document.querySelector('.recording-line') && "
                                    "document.querySelector('.location-pill')?.innerText.startsWith('Location on')")
    check("stopping ends the recording", stopped, pill(session))
    return wait_in_page(session, LISTED)


def export_gpx(session, ui, home):
    target = os.path.join(home, "bywater.gpx")
    ui.click(".survey-detail button.export[title='Save as GPX']")
    answered = answer_save("Save survey", target)
    check("the save dialog opens", answered, answered)
    written = wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 0, limit_s=30)
    check("the GPX file is written", written, target)
    if not written:
        return
    read = subprocess.run(["gpsbabel", "-i", "gpx", "-f", target, "-o", "unicsv", "-F", "-"], capture_output=True,
                          text=True)
    lines = [line for line in read.stdout.splitlines()[1:] if line.strip()]
    check("gpsbabel reads the export's points", read.returncode == 0 and len(lines) >= 4,
          [read.returncode, read.stderr[:300], len(lines)])
    check("the points lie on the track", all("29.95" in line for line in lines), lines[:3])


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-survey-e2e-")
    fixes = track_sentences(home)
    master, slave = os.openpty()
    port = os.ttyname(slave)
    os.close(slave)
    fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
    stop = threading.Event()
    threading.Thread(target=talk, args=(master, fixes, stop), daemon=True).start()
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", ZORVI_TEST_USB_PORTS=f"{port}=1546:01a8",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               ASAN_OPTIONS="detect_leaks=0")
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "2", "--control")
    threading.Thread(target=lambda: [None for _ in sim.stdout], daemon=True).start()
    address = places["tcp"]
    log = open(os.path.join(shots, "survey_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        check("connected to the simulator", bool(connect(session, ui, address)), address)
        location_on(session, ui, port, shots)
        listed_before = wardrive(session, ui, sim, shots)
        export_gpx(session, ui, home)
        invoke(session, "position_stop_all", "{}")

        stop_program(driver, session)
        session, ui = start_program(driver, binary)
        check("connected again after a restart", bool(connect(session, ui, address)), address)
        ui.click("[data-view=survey]")
        listed = wait_in_page(session, LISTED)
        check("the survey is listed after a restart with its count",
              listed is not None and listed == listed_before and " heard" in listed, [listed, listed_before])
    except (WebDriverError, subprocess.SubprocessError) as e:
        check("driving the window", False, str(e)[:500])
    finally:
        stop.set()
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        log.close()
        os.close(master)
    shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
