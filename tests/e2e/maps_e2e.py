#!/usr/bin/python3
"""Offline map tiles in the real window: a vector map made by ogr2ogr sits in the maps folder before
the start; the page and a Web Worker fetch its tiles through the tiles scheme.

Usage: maps_e2e.py ZORVI_BINARY   (needs DISPLAY, a session bus and Debian's gdal-bin)
"""

import gzip
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from webdriver import Driver, Session  # noqa: E402

TRAIL = {"type": "FeatureCollection", "features": [
    {"type": "Feature", "properties": {"name": "hut"}, "geometry": {"type": "Point", "coordinates": [8.5, 47.3]}},
    {"type": "Feature", "properties": {"name": "trail"},
     "geometry": {"type": "LineString", "coordinates": [[8.4, 47.2], [8.7, 47.45]]}}]}

# Fetches a tile from the page, or (in a worker) from a Web Worker; answers status, type and bytes in hex.
FETCH = """
const [url, inWorker] = [arguments[0], arguments[1]];
const go = u => fetch(u).then(r => r.arrayBuffer().then(b => ({status: r.status,
    type: r.headers.get('Content-Type'),
    hex: Array.from(new Uint8Array(b), x => x.toString(16).padStart(2, '0')).join('')})),
  e => ({error: String(e)}));
if (!inWorker) {
  go(url).then(done);
} else {
  const code = `const go = ${go.toString()}; onmessage = e => go(e.data).then(postMessage);`;
  const w = new Worker(URL.createObjectURL(new Blob([code], {type: 'text/javascript'})));
  w.onmessage = e => { w.terminate(); done(e.data); };
  w.postMessage(url);
}
"""


def button(text):
    return f"""[...document.querySelectorAll('.map-panel button')].find(b => b.textContent.trim() === {text!r})"""


def offline_size_check(session):
    """In the Map view's Maps tab: the area on screen, "Check the size", then the tab's error line."""
    session.run("document.querySelector('[data-view=map]').click();")
    if not wait_in_page(session, f"{button('Maps')} ? ({button('Maps')}.click(), true) : null"):
        return "no Maps tab"
    if not wait_in_page(session, """(() => { const i = document.querySelector('input[name=area][value=screen]');
            if (i) i.click(); return i?.checked || null; })()"""):
        return "no screen area"
    if not wait_in_page(session, f"""(() => {{ const b = {button('Check the size')};
            return b && !b.disabled ? (b.click(), true) : null; }})()""", limit_s=60):
        return "Check the size never enabled"
    return wait_in_page(session, "document.querySelector('.maps-error')?.textContent?.trim()", limit_s=60)


def make_map(folder, scratch):
    source = os.path.join(scratch, "trail.geojson")
    with open(source, "w") as f:
        json.dump(TRAIL, f)
    os.makedirs(folder)
    target = os.path.join(folder, "trail.mbtiles")
    subprocess.run(["ogr2ogr", "-f", "MBTILES", target, source, "-dsco", "MAXZOOM=6", "-dsco", "MINZOOM=2"],
                   check=True, capture_output=True)
    with sqlite3.connect(f"file:{target}?mode=ro", uri=True) as db:
        return db.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles").fetchall()


def main():
    if not os.environ.get("DISPLAY"):
        print("FAIL no display: run under xvfb-run")
        return 1
    if not shutil.which("ogr2ogr"):
        print("FAIL the ogr2ogr command is missing: install Debian's gdal-bin (scripts/install-deps.sh)")
        return 1
    binary = os.path.abspath(sys.argv[1])
    # A map server nobody answers for, as when the computer is offline.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        gone = f"http://127.0.0.1:{s.getsockname()[1]}"
    home = tempfile.mkdtemp(prefix="zorvi-maps-e2e-")
    data = os.path.join(home, "data")
    tiles = make_map(os.path.join(data, "org.zorvi-mesh.app", "maps"), home)
    check("ogr2ogr made tiles", len(tiles) > 0, len(tiles))
    env = dict(os.environ, ZORVI_AUTOMATION="1", HOME=home, XDG_DATA_HOME=data, ASAN_OPTIONS="detect_leaks=0",
               NO_AT_BRIDGE="1", ZORVI_TEST_MAP_BUILDS=gone + "/builds.json", ZORVI_TEST_MAP_HOST=gone)
    for name in ("ZORVI_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    driver = Driver(env=env)
    session = None
    try:
        session = Session(driver, binary)
        session.run_async("""
            const wait = () => window.__ZORVI__ && document.readyState === 'complete' ? done(true) : setTimeout(wait, 20);
            wait();""")
        listed = session.run_async("""
            window.__ZORVI__.invoke('map_list', {}).then(v => done(v), e => done({error: String(e)}));""")
        check("map_list shows the map", isinstance(listed, list) and [m.get("file") for m in listed] == ["trail.mbtiles"]
              and listed[0].get("minZoom") == 2 and listed[0].get("maxZoom") == 6, listed)

        for in_worker in (False, True):
            where = "worker" if in_worker else "page"
            for z, x, row, blob in tiles:
                y = (1 << z) - 1 - row
                expected = gzip.decompress(blob) if blob[:2] == b"\x1f\x8b" else blob
                r = session.run_async(FETCH, f"tiles://localhost/v/{z}/{x}/{y}.pbf", in_worker)
                check(f"{where} tile {z}/{x}/{y}", r.get("status") == 200 and r.get("type") == "application/x-protobuf"
                      and r.get("hex") == expected.hex(), {k: (v[:40] if isinstance(v, str) else v) for k, v in r.items()})
            r = session.run_async(FETCH, "tiles://localhost/v/6/0/0.pbf", in_worker)
            check(f"{where} outside the area", r.get("status") == 204 and r.get("hex") == "", r)
            r = session.run_async(FETCH, "tiles://localhost/r/6/33/22.png", in_worker)
            check(f"{where} raster layer of a vector map", r.get("status") == 204, r)

        # Offline, "Check the size" says so instead of blaming the list of map builds.
        said = offline_size_check(session)
        check("offline, the size check says the computer is offline or the server unreachable",
              said == "Couldn't reach the map server: this computer seems to be offline, or the server can't be reached",
              said)
    finally:
        if session:
            session.close()
        driver.close()
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
