#!/usr/bin/python3
"""A map downloaded from the Map view: a loopback map host serves its build list and a PMTiles archive
of fixture tiles (some missing, some sharing one content, detail only to zoom 12); the size check
shows the count that the archive gives for the area around the simulator's nodes, the download
reports its bytes, the new map file holds exactly the planned tiles, and the page's `tiles://`
requests answer with them.

Usage: map_download_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import gzip
import math
import os
import re
import shutil
import sqlite3
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, program_environment, start_program, text_of, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from map_host import MapHost, archive_from_tiles  # noqa: E402
from map_view_e2e import click_button  # noqa: E402
from maps_e2e import FETCH  # noqa: E402
from simulator import start_simulator  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

COVER = (3.5, 51.5, 6.5, 53.2)  # what the archive covers; the simulator's nodes stand at 52.37 N 4.89 E
TOP_ZOOM = 12
SHARED = b"open water"


def column(lon, n):
    return min(max(int(math.floor((lon + 180) / 360 * n)), 0), n - 1)


def row(lat, n):
    phi = max(min(lat, 85.051128), -85.051128) * math.pi / 180
    value = math.floor((1 - math.log(math.tan(phi) + 1 / math.cos(phi)) / math.pi) / 2 * n)
    return min(max(int(value), 0), n - 1)


def ranges(west, south, east, north, z):
    n = 1 << z
    return column(west, n), column(east, n), row(north, n), row(south, n)


def fixture_tiles():
    """Every tile over COVER to zoom 12, but for a few holes from zoom 9 on; from zoom 11 on every
    fifth tile has the shared content."""
    tiles = {}
    for z in range(TOP_ZOOM + 1):
        x0, x1, y0, y1 = ranges(*COVER, z)
        for x in range(x0, x1 + 1):
            for y in range(y0, y1 + 1):
                if z >= 9 and (x * 7 + y) % 11 == 0:
                    continue
                tiles[(z, x, y)] = SHARED if z >= 11 and (x + y) % 5 == 0 else f"tile {z}/{x}/{y}".encode()
    return tiles


def plan(tiles, stored_length, area, zoom):
    """The tiles a download of `area` fetches, in order, and the bytes of their distinct contents."""
    west, south, east, north = area
    top = min(zoom, TOP_ZOOM)
    cx, cy, hx, hy = (west + east) / 2, (south + north) / 2, (east - west) / 2, (north - south) / 2
    wide = (max(cx - 8 * hx, -180), max(cy - 8 * hy, -85), min(cx + 8 * hx, 180), min(cy + 8 * hy, 85))
    planned, contents = [], set()
    for z in range(top + 1):
        x0, x1, y0, y1 = ranges(*(wide if z <= 10 else area), z)
        for x in range(x0, x1 + 1):
            for y in range(y0, y1 + 1):
                if (z, x, y) in tiles:
                    planned.append((z, x, y))
                    contents.add(tiles[(z, x, y)])
    return planned, sum(stored_length[c] for c in contents)


def listen_progress(session):
    session.run_async("""window.__mapProgress = [];
        window.__ZORVI__.listen('mapProgress', e => window.__mapProgress.push(e)).then(() => done(true), e => done(String(e)));""")


def download(session, ui):
    ui.click("button[data-view=map]")
    check("the Maps tab opens", click_button(session, "Maps"), None)
    wait_in_page(session, "document.querySelector('.map-name')")
    mesh = wait_in_page(session, "document.querySelector('input[name=area][value=mesh]')?.checked && !document.querySelector('input[name=area][value=mesh]').disabled")
    check("the area around the mesh is chosen", mesh, mesh)
    session.run("""const s = document.querySelector('.maps-tab label.field select'); s.value = '5';
        s.dispatchEvent(new Event('change', {bubbles: true}));""")
    ui.type(".map-name", "harbour fixtures")
    asked = click_button(session, "Check the size")
    estimate = wait_in_page(session, text_of(".estimate"), 60)
    check("the size check answers", asked and estimate, [asked, session.run("return " + text_of(".maps-error"))])
    check("the download starts", click_button(session, "Download"), None)
    listed = wait_in_page(session, "[...document.querySelectorAll('.map-entry strong')].some(e => e.textContent.trim() === 'harbour fixtures')", 120)
    check("the downloaded map is listed", listed, session.run("return " + text_of(".maps-error")))
    return estimate


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    tiles = fixture_tiles()
    archive = archive_from_tiles(tiles, COVER, ["earth", "water"], gap=0)
    stored_length = {c: len(gzip.compress(c, mtime=0)) for c in set(tiles.values())}
    host = MapHost(archive, struct.unpack_from("<Q", archive, 56)[0])
    env = program_environment("map-download")
    home = env["HOME"]
    env.update(ZORVI_TEST_MAP_BUILDS=host.url + "/builds.json", ZORVI_TEST_MAP_HOST=host.url)
    for name in ("ZORVI_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3")
    log = open(os.path.join(shots, "map_download_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        check("connected to the simulator", bool(connect(session, ui, places["tcp"])), places["tcp"])
        listen_progress(session)
        estimate = download(session, ui)
        maps = invoke(session, "map_list", "{}").get("value") or []
        got = next((m for m in maps if m.get("name") == "harbour fixtures"), {})
        b = got.get("bounds") or {}
        area = (b.get("west"), b.get("south"), b.get("east"), b.get("north"))
        check("the map keeps the area around the nodes, to the archive's top zoom",
              None not in area and area[0] < 4.89 < area[2] and area[1] < 52.37 < area[3]
              and got.get("maxZoom") == TOP_ZOOM, got)
        if None in area:
            return summary()
        planned, total = plan(tiles, stored_length, area, 14)
        pieces = int(re.sub(r"\D", "", (estimate or "").split(" pieces")[0]) or -1)
        check("the size check counts the archive's tiles of the area, holes left out",
              pieces == len(planned) and len(planned) > 20, [estimate, len(planned)])
        events = session.run("return window.__mapProgress")
        downloading = [e for e in events if e.get("phase") == "downloading"]
        check("the download plans first, then counts up to the bytes of the distinct contents",
              events and events[0] == {"phase": "planning", "done": 0, "total": 0} and downloading
              and downloading[-1]["done"] == downloading[-1]["total"] == total, [events[:2], events[-1:], total])

        path = os.path.join(env["XDG_DATA_HOME"], "org.zorvi-mesh.app", "maps", got.get("file", ""))
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            rows = db.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles").fetchall()
        written = {(z, x, (1 << z) - 1 - r): gzip.decompress(d) if d[:2] == b"\x1f\x8b" else d for z, x, r, d in rows}
        check("the map file holds exactly the planned tiles with their contents",
              written == {k: tiles[k] for k in planned}, [len(written), len(planned)])

        wrong = []
        for z, x, y in planned:
            r = session.run_async(FETCH, f"tiles://localhost/v/{z}/{x}/{y}.pbf", False)
            if r.get("status") != 200 or r.get("hex") != tiles[(z, x, y)].hex():
                wrong.append([(z, x, y), r])
        check("the page's tiles:// requests answer with every downloaded tile", not wrong, wrong[:3])
        x0, x1, y0, y1 = ranges(*area, TOP_ZOOM)
        hole = next(((x, y) for x in range(x0, x1 + 1) for y in range(y0, y1 + 1) if (TOP_ZOOM, x, y) not in tiles), None)
        outside = ranges(*COVER, TOP_ZOOM)[1] + 1
        check("the area has a hole of the archive at the top zoom", hole is not None, [x0, x1, y0, y1])
        for what, (x, y) in (("a hole of the archive", hole or (x0, y0)), ("a tile outside the area", (outside, y0))):
            r = session.run_async(FETCH, f"tiles://localhost/v/{TOP_ZOOM}/{x}/{y}.pbf", False)
            check(f"{what} answers with no content", r.get("status") == 204 and r.get("hex") == "", r)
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
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
