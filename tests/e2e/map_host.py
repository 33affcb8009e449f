"""A loopback map host for end-to-end runs: a PMTiles archive built from an MBTiles map's tiles,
served by byte ranges with its list of builds, and able to hold the first tile fetch."""

import gzip
import http.server
import json
import sqlite3
import struct
import threading

GAP = 100_000  # wider than the downloader joins, so each tile is a fetch of its own


def tile_id(z, x, y):
    """The archive's tile id: the tiles of lower zooms, then the Hilbert index at zoom z."""
    acc = sum(4 ** i for i in range(z))
    d, s = 0, (1 << z) // 2
    while s > 0:
        rx, ry = int(x & s > 0), int(y & s > 0)
        d += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                x, y = s - 1 - x, s - 1 - y
            x, y = y, x
        s //= 2
    return acc + d


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def archive_from_mbtiles(path, bounds, layers):
    """PMTiles v3 bytes holding every tile of the MBTiles file at `path`, gzip throughout."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        rows = db.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles").fetchall()
    return archive_from_tiles({(z, x, (1 << z) - 1 - row): blob for z, x, row, blob in rows}, bounds, layers)


def archive_from_tiles(tiles, bounds, layers, gap=GAP):
    """PMTiles v3 bytes holding `tiles` ({(z, x, y): content}, rows from the north), gzip throughout.
    Tiles of equal content share one stored copy, as an archive's writer stores them; `gap` bytes
    of padding follow each copy."""
    gz = {}
    for key, blob in tiles.items():
        gz[key] = blob if blob[:2] == b"\x1f\x8b" else gzip.compress(blob, mtime=0)
    data, entries, stored = bytearray(), [], {}
    for tid, key in sorted((tile_id(*k), k) for k in gz):
        blob = gz[key]
        if blob not in stored:
            stored[blob] = len(data)
            data += blob + b"\0" * gap
        entries.append((tid, stored[blob], len(blob)))
    directory = varint(len(entries))
    last = 0
    for tid, _, _ in entries:
        directory += varint(tid - last)
        last = tid
    directory += b"".join(varint(1) for _ in entries)
    directory += b"".join(varint(n) for _, _, n in entries)
    directory += b"".join(varint(off + 1) for _, off, _ in entries)
    root = gzip.compress(directory)
    meta = gzip.compress(json.dumps({"name": "harbour", "vector_layers": [{"id": n} for n in layers]}).encode())
    zooms = [z for z, _, _ in tiles]
    west, south, east, north = (round(v * 1e7) for v in bounds)
    header = b"PMTiles" + bytes([3]) + struct.pack(
        "<11Q", 127, len(root), 127 + len(root), len(meta), 0, 0, 127 + len(root) + len(meta), len(data),
        len(entries), len(entries), len(stored))
    header += bytes([1, 2, 2, 1, min(zooms), max(zooms)])
    header += struct.pack("<4iB2i", west, south, east, north, min(zooms), (west + east) // 2, (south + north) // 2)
    assert len(header) == 127
    return header + root + meta + bytes(data)


class MapHost:
    """Serves /builds.json and /harbour.pmtiles on 127.0.0.1; while `hold` is set, a fetch of tile
    data waits for `go`, and `held` tells that one is waiting."""

    def __init__(self, archive, data_offset):
        self.archive, self.data_offset = archive, data_offset
        self.hold, self.held, self.go = threading.Event(), threading.Event(), threading.Event()
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/builds.json":
                    return self.answer(200, json.dumps([{"key": "harbour.pmtiles"}]).encode())
                if self.path != "/harbour.pmtiles":
                    return self.answer(404, b"")
                spec = self.headers.get("Range", "")
                if not spec.startswith("bytes="):
                    return self.answer(200, host.archive)
                first, _, last = spec[6:].partition("-")
                start = int(first)
                end = min(int(last) if last else len(host.archive) - 1, len(host.archive) - 1)
                if start >= host.data_offset and host.hold.is_set():
                    host.held.set()
                    host.go.wait(120)
                self.answer(206, host.archive[start:end + 1],
                            {"Content-Range": f"bytes {start}-{end}/{len(host.archive)}"})

            def answer(self, status, body, headers=None):
                self.send_response(status)
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.go.set()
        self.server.shutdown()
        self.server.server_close()
