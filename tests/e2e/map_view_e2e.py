#!/usr/bin/python3
"""The Map view in the real window: an offline map that ogr2ogr made (land west of the simulator's
nodes, water east of them) drawn with WebGL, the simulator's nodes and a waypoint it shares as
markers, a place's name drawn with the map's own glyphs, a waypoint added from the map's menu that
the simulator receives, a download from a loopback map host cancelled, then finished, a PMTiles
file imported through the file dialog, and the points of a survey recorded with a USB GPS.

Usage: map_view_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY, a session bus and gdal-bin)
"""

import base64
import fcntl
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, start_program, text_of, wait_for, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from map_host import MapHost, archive_from_mbtiles  # noqa: E402
from mesh_commands_e2e import next_line_starting  # noqa: E402
from simulator import output_lines, start_simulator, tell  # noqa: E402
from survey_e2e import talk, track_sentences  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.join(HERE, "..", "..", "ui")
NODE_LON = 4.89  # the simulator's nodes stand at 52.37 N on this meridian
WITH_POSITION, WITHOUT_POSITION = (0x10000001, 0x10000002), 0x10000003
PLACE = ("Harbourton", 52.3700, 4.8855)  # a town on the land 300 m west of the nodes, level with them
# A survey walked along the water east of the nodes, on their latitude.
SURVEY_TRACK = [(52.3700 + i * 0.00002, 4.9250 + i * 0.0012) for i in range(8)]
SURVEY_COLOURS = [(0x2f, 0x9e, 0x44), (0xf2, 0xc4, 0x0f), (0xe8, 0x59, 0x0c), (0x86, 0x8e, 0x96)]


def box(west, south, east, north):
    return {"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {}, "geometry": {
        "type": "Polygon", "coordinates": [[[west, south], [east, south], [east, north], [west, north], [west, south]]]}}]}


def make_map(folder, scratch):
    """An MBTiles map with the basemap's `earth` and `water` layers, split at the nodes' meridian, and
    one town in its `places` layer."""
    source = os.path.join(scratch, "source.gpkg")
    name, lat, lon = PLACE
    town = {"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {
        "kind": "locality", "name": name, "min_zoom": 8, "population_rank": 10},
        "geometry": {"type": "Point", "coordinates": [lon, lat]}}]}
    for layer, shape in (("earth", box(4.80, 52.30, NODE_LON, 52.44)), ("water", box(NODE_LON, 52.30, 4.98, 52.44)),
                         ("places", town)):
        part = os.path.join(scratch, layer + ".geojson")
        with open(part, "w") as f:
            json.dump(shape, f)
        extra = ["-update"] if os.path.exists(source) else []
        subprocess.run(["ogr2ogr", "-f", "GPKG", *extra, "-nln", layer, source, part], check=True, capture_output=True)
    os.makedirs(folder)
    target = os.path.join(folder, "harbour.mbtiles")
    subprocess.run(["ogr2ogr", "-f", "MBTILES", target, source,
                    "-dsco", "MINZOOM=8", "-dsco", "MAXZOOM=15"], check=True, capture_output=True)
    return target


def light_colours():
    """The light flavour's water, earth and town label colours, from the front end's own basemap package."""
    script = ("const f = require('@protomaps/basemaps').namedFlavor('light'); "
              "console.log(JSON.stringify([f.water, f.earth, f.city_label]));")
    out = subprocess.run(["node", "-e", script], cwd=UI, capture_output=True, text=True, check=True).stdout
    return [tuple(int(c[i:i + 2], 16) for i in (1, 3, 5)) for c in json.loads(out)]


def pixel(path, x, y):
    text = subprocess.run(["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],%[fx:int(255*p{{{x},{y}}}.g)],"
                           f"%[fx:int(255*p{{{x},{y}}}.b)]", "info:"], capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in text.split(","))


def near(a, b, by=3):
    return all(abs(p - q) <= by for p, q in zip(a, b))


# Strips of bare map canvas level with the first node's marker: "west" from the canvas's edge to the
# westmost marker, "east" from the eastmost marker to the panel or the canvas's edge.
STRIPS = f"""
const node = document.querySelector('.node-marker[data-node="{WITH_POSITION[0]}"]');
const canvas = document.querySelector('.maplibregl-canvas');
if (!node || !canvas) return null;
const markers = [...document.querySelectorAll('.maplibregl-marker')].map(m => m.getBoundingClientRect());
const c = canvas.getBoundingClientRect(), n = node.getBoundingClientRect();
const panel = document.querySelector('.map-panel')?.getBoundingClientRect();
const y = Math.round(n.top + n.height / 2);
const west = [Math.ceil(c.left) + 2, Math.floor(Math.min(...markers.map(r => r.left))) - 6];
const east = [Math.ceil(Math.max(...markers.map(r => r.right))) + 6,
              Math.floor(Math.min(c.right, panel && panel.width ? panel.left : c.right)) - 2];
return {{west, east, top: y - 40, bottom: y + 40}};
"""


def count_colours(path, strips, side, colours, by):
    """Pixels in a strip of the screenshot at `path` that are within `by` of one of `colours`."""
    x0, x1 = strips[side]
    width, height = x1 - x0, strips["bottom"] - strips["top"]
    if width <= 0 or height <= 0:
        return 0
    raw = subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x0}+{strips['top']}", "+repage", "rgb:-"],
                         capture_output=True, check=True).stdout
    return sum(1 for i in range(0, len(raw) - 2, 3) if any(near(raw[i:i + 3], c, by) for c in colours))


def strip_count(session, ui, path, side, colours, by, at_least, limit_s=30):
    """Screenshots until a strip holds `at_least` pixels of `colours`; the last count."""
    seen = 0

    def enough():
        nonlocal seen
        strips = session.run("return (() => {" + STRIPS + "})()")
        if not strips:
            return False
        with open(path, "wb") as f:
            f.write(base64.b64decode(ui.screenshot()))
        seen = count_colours(path, strips, side, colours, by)
        return seen >= at_least

    wait_for(enough, limit_s)
    return seen


# Two map points in the viewport, 150 px west and east of the first node's marker, where the map's
# canvas itself is on top.
PROBES = f"""
const m = document.querySelector('.node-marker[data-node="{WITH_POSITION[0]}"]');
if (!m) return null;
const r = m.getBoundingClientRect();
const y = Math.round(r.top + r.height / 2 + 120);
const at = dx => {{ const x = Math.round(r.left + r.width / 2 + dx);
  return document.elementFromPoint(x, y)?.classList.contains('maplibregl-canvas') ? [x, y] : null; }};
const land = at(-150), water = at(150);
return land && water ? {{land, water}} : null;
"""


def waypoints(session, ui, sim, lines, land):
    tell(sim, f"waypoint !{WITH_POSITION[1]:08x} 4242 52.3702 4.8880 Fuel dock")
    shared = wait_in_page(session, "document.querySelector('.waypoint-marker[data-waypoint=\"4242\"]')?.title")
    check("a waypoint the simulator shares shows as a marker", shared == "Fuel dock", shared)

    x, y = land
    session.driver.request("POST", f"/session/{session.id}/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
            {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}]}]})
    session.driver.request("DELETE", f"/session/{session.id}/actions")
    item = wait_in_page(session, """(() => {
        const i = [...document.querySelectorAll('.menu-item')].find(b => b.textContent.includes('Add a waypoint here'));
        if (i) i.click();
        return !!i; })()""")
    check("the map's menu offers a waypoint there", item, item)
    wait_in_page(session, "document.querySelector('.wp-name')")
    ui.type(".wp-name", "slipway")
    ui.click("form button[type=submit]")
    heard = next_line_starting(lines, "waypoint-sent ") or ""
    found = re.search(r"id: (\d+) latitude_i: (-?\d+) longitude_i: (-?\d+) name: \"slipway\"", heard)
    check("the simulator receives the waypoint on the land where the menu was opened", found
          and 52.30e7 < int(found[2]) < 52.44e7 and 4.80e7 < int(found[3]) < NODE_LON * 1e7, heard)
    if found:
        marker = wait_in_page(session, f"document.querySelector('.waypoint-marker[data-waypoint=\"{found[1]}\"]')?.title")
        check("the new waypoint shows as a marker", marker == "slipway", marker)


def click_button(session, text, within=".map-panel"):
    return wait_in_page(session, f"""(() => {{
        const b = [...document.querySelectorAll({within + ' button'!r})].find(x => x.textContent.trim() === {text!r});
        const ready = !!b && !b.disabled;
        if (ready) b.click();
        return ready; }})()""")


def download(session, ui, host):
    check("the Maps tab opens", click_button(session, "Maps"), None)
    wait_in_page(session, "document.querySelector('.map-name')")
    ui.type(".map-name", "harbour download")
    host.hold.set()
    asked = click_button(session, "Check the size")
    estimate = wait_in_page(session, text_of(".estimate"), 60)
    check("the size check answers", asked and estimate and "pieces, about" in estimate, [asked, estimate])
    # A cancelled download keeps the size it was asked for, so the second try starts from Download.
    for attempt in ("first", "second"):
        check(f"the {attempt} download starts", click_button(session, "Download"), None)
        if attempt == "first":
            busy = wait_in_page(session, "document.querySelector('[role=progressbar][aria-label=\"Map download\"]')") \
                and host.held.wait(60)
            check("the download shows its progress bar while a piece is being fetched", busy, None)
            check("the download is cancelled", click_button(session, "Cancel"), None)
            host.hold.clear()
            host.go.set()
            ended = wait_in_page(session, "!document.querySelector('[role=progressbar]') && " + text_of(".maps-error"), 60)
            check("a cancelled download ends with its sentence", ended == "Cancelled", ended)
    listed = wait_in_page(session, """(() => { const names = [...document.querySelectorAll('.map-entry strong')]
        .map(e => e.textContent.trim()); return names.length === 2 ? names : null; })()""", 120)
    check("the downloaded map is listed beside the first", listed and "harbour download" in listed, listed)
    maps = invoke(session, "map_list", "{}").get("value") or []
    got = next((m for m in maps if m.get("name") == "harbour download"), {})
    check("the downloaded map covers the nodes' area to the detail asked for", got.get("maxZoom") == 14
          and got.get("bytes", 0) > 0 and got.get("bounds", {}).get("west", 99) < NODE_LON < got["bounds"]["east"], maps)


def settled(session, limit_s=60):
    """Waits until the first node's marker stands still: the map has ended its move."""
    last = None

    def still():
        nonlocal last
        r = session.run(f"""const m = document.querySelector('.node-marker[data-node="{WITH_POSITION[0]}"]');
            return m ? m.getBoundingClientRect().left + ',' + m.getBoundingClientRect().top : null;""")
        same = r is not None and r == last
        last = r
        if not same:
            time.sleep(0.25)
        return same

    return wait_for(still, limit_s)


def visible_windows():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""], capture_output=True, text=True).stdout
    return set(out.split())


def answer_open(before, path):
    """Waits for a window that was not there `before` (the file dialog), types `path` into its
    location field and accepts it; tries again while the dialog stays open, since keys sent before
    it is ready are lost."""
    deadline = time.monotonic() + 60
    new = []
    while not new and time.monotonic() < deadline:
        new = sorted(visible_windows() - before, key=int)
        if not new:
            time.sleep(0.05)
    if not new:
        return False
    dialog = new[0]
    for _ in range(3):
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog], check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+l", "ctrl+a"], check=False)
        subprocess.run(["xdotool", "type", "--clearmodifiers", path], check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], check=False)
        if wait_for(lambda: dialog not in visible_windows(), 15):
            return True
    return False


def import_map(session, archive, home):
    path = os.path.join(home, "harbour-import.pmtiles")
    with open(path, "wb") as f:
        f.write(archive)
    before = visible_windows()
    check("the Maps tab offers to import a map file", click_button(session, "Import a map file…"), None)
    check("the file dialog opens and takes the PMTiles file", answer_open(before, path), None)
    listed = wait_in_page(session, """(() => { const names = [...document.querySelectorAll('.map-entry strong')]
        .map(e => e.textContent.trim()); return names.includes('harbour-import') ? names : null; })()""", 120)
    check("the imported map is listed beside the others", listed and len(listed) == 3, listed)
    error = session.run("return document.querySelector('.maps-error')?.textContent?.trim() || null")
    check("the import leaves no error", error is None, error)


def survey_points(session, ui, port, sim, shots):
    """Records a wardrive with a USB GPS walking the water east of the nodes, then selects it."""
    # The harbour's own frame (the imported copy has its bounds), where the walk lies east of the nodes.
    shown = wait_in_page(session, """(() => { const b = document.querySelector('button[aria-label="Show harbour-import"]');
        if (b) b.click();
        return !!b; })()""")
    check("the harbour map's area is shown", shown and settled(session), shown)
    path = os.path.join(shots, "map_view_survey.png")
    # Without the grey band: in this frame the town's grey label reaches past the node into the strip.
    before = strip_count(session, ui, path, "east", SURVEY_COLOURS[:3], 30, 0)
    check("no survey points are drawn before one is chosen", before == 0, before)
    check("the Layers tab opens", click_button(session, "Layers"), None)

    on = invoke(session, "position_set", json.dumps({"source": "usb", "on": True, "port": port}))
    check("the USB GPS is switched on", "value" in on, on)

    def usb_fix():
        status = invoke(session, "position_status", "{}").get("value") or {}
        return any(s.get("source") == "usb" and s.get("fix") for s in status.get("sources", []))

    check("the GPS gives a position", wait_for(usb_fix, 45), None)
    started = invoke(session, "survey_start", json.dumps({"kind": "wardrive", "name": "Harbour walk"}))
    check("a wardrive starts", "value" in started, started)
    option = """[...document.querySelectorAll('.survey-select option')].find(o => o.textContent.startsWith('Harbour walk ('))"""
    for i in range(4):
        tell(sim, f"text {WITH_POSITION[0]:08x} broadcast 0 Walk traffic {i}")
        wait_in_page(session, f"(() => {{ const o = {option}; return o && parseInt(o.textContent.split('(')[1]) > {i}; }})()",
                     20)
    invoke(session, "survey_stop", "{}")
    invoke(session, "position_stop_all", "{}")
    counted = wait_in_page(session, f"(() => {{ const o = {option}; return o && parseInt(o.textContent.split('(')[1]); }})()",
                           20)
    check("the survey selector lists the walk with its points", counted and counted >= 3, counted)
    chosen = session.run(f"""const o = {option}; const s = document.querySelector('.survey-select');
        if (!o || !s) return false;
        s.value = o.value; s.dispatchEvent(new Event('change', {{bubbles: true}})); return true;""")
    check("the walk is chosen under Survey points", chosen, chosen)
    drawn = strip_count(session, ui, path, "east", SURVEY_COLOURS, 30, 30)
    check("the walk's points are drawn on the water east of the nodes in their band colours", drawn >= 30, drawn)


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    if not os.environ.get("DISPLAY"):
        print("FAIL no display: run under xvfb-run")
        return 1
    for tool, package in (("ogr2ogr", "gdal-bin"), ("convert", "imagemagick"), ("node", "nodejs")):
        if not shutil.which(tool):
            print(f"FAIL the {tool} command is missing: install Debian's {package} (scripts/install-deps.sh)")
            return 1
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-map-view-e2e-")
    data = os.path.join(home, "data")
    made = make_map(os.path.join(data, "org.zorvi-mesh.app", "maps"), home)
    archive = archive_from_mbtiles(made, (4.80, 52.30, 4.98, 52.44), ["earth", "water", "places"])
    host = MapHost(archive, struct.unpack_from("<Q", archive, 56)[0])
    water, earth, town = light_colours()
    master, slave = os.openpty()
    port = os.ttyname(slave)
    os.close(slave)
    fcntl.fcntl(master, fcntl.F_SETFL, fcntl.fcntl(master, fcntl.F_GETFL) | os.O_NONBLOCK)
    gps_stop = threading.Event()
    threading.Thread(target=talk, args=(master, track_sentences(home, SURVEY_TRACK), gps_stop), daemon=True).start()
    env = dict(os.environ, ZORVI_AUTOMATION="1", HOME=home, XDG_DATA_HOME=data,
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions=" + os.path.join(HERE, "ubsan.supp"),
               # No graphics card under Xvfb: Mesa's software renderer gives the page its WebGL.
               LIBGL_ALWAYS_SOFTWARE="1",
               ZORVI_TEST_MAP_BUILDS=host.url + "/builds.json", ZORVI_TEST_MAP_HOST=host.url)
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3", "--channel", "Harbour", "--control")
    lines = output_lines(sim)
    log = open(os.path.join(shots, "map_view_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, places["tcp"])
        check("connected to the simulator", bool(name), name)
        theme = session.run("return document.documentElement.dataset.theme ?? null")
        ui.click("button[data-view=map]")
        drawn = wait_in_page(session, "document.querySelector('.maplibregl-canvas') && "
                                      "document.querySelectorAll('.node-marker').length >= 2", 60)
        error = session.run("return document.querySelector('.map-error')?.textContent ?? null")
        check("the map starts with WebGL", drawn and error is None, error)
        nodes = session.run("return [...document.querySelectorAll('.node-marker')].map(m => Number(m.dataset.node))")
        check("the simulator's nodes with a position show as markers, the one without doesn't",
              sorted(nodes) == sorted(WITH_POSITION) and WITHOUT_POSITION not in nodes, [nodes, theme])
        probes = wait_in_page(session, "(() => {" + PROBES + "})()", 30)
        check("the map has room west and east of the nodes", probes, probes)
        if probes:
            path = os.path.join(shots, "map_view.png")
            seen = None

            def coloured():
                nonlocal seen
                with open(path, "wb") as f:
                    f.write(base64.b64decode(ui.screenshot()))
                seen = (pixel(path, *probes["land"]), pixel(path, *probes["water"]))
                return near(seen[0], earth) and near(seen[1], water)

            wait_for(coloured, 60)
            check("the land west of the nodes has the light flavour's earth colour", seen and near(seen[0], earth),
                  [seen, earth])
            check("the sea east of the nodes has the light flavour's water colour", seen and near(seen[1], water),
                  [seen, water])
            # Labels draw only with their glyphs, which the page gets from the program's own files.
            label = strip_count(session, ui, os.path.join(shots, "map_view_label.png"), "west", [town], 40, 25)
            check("the town's name is drawn on the land in the light flavour's label colour", label >= 25, label)
        if probes:
            waypoints(session, ui, sim, lines, probes["land"])
        download(session, ui, host)
        import_map(session, archive, home)
        survey_points(session, ui, port, sim, shots)
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        log.close()
        host.close()
        gps_stop.set()
        os.close(master)
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
