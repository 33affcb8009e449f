#!/usr/bin/python3
"""Reads survey exports with tools no one here wrote and prints what they found as JSON.

    read_survey_exports.py CSV GPX KML POSITIONED_CSV

The CSV is read with Python's csv module; the GPX with gpxpy; GPX and KML are checked with
xmllint; GPX, KML and POSITIONED_CSV (an export whose samples all have a position, since gpsbabel
refuses rows without one, and reads a quoted line break as the end of its row) are read by
gpsbabel, which writes the GPX and the KML out as GPX for gpxpy, and the CSV as its own CSV for the
csv module.
"""
import csv
import io
import json
import subprocess
import sys

import gpxpy


def time_text(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ") if t else None


def waypoints(gpx):
    return [{"lat": w.latitude, "lon": w.longitude, "ele": w.elevation, "time": time_text(w.time),
             "name": w.name, "desc": w.description} for w in gpx.waypoints]


def tracks(gpx):
    return [{"name": t.name,
             "points": [{"lat": p.latitude, "lon": p.longitude, "time": time_text(p.time)}
                        for s in t.segments for p in s.points]} for t in gpx.tracks]


def run(argv):
    done = subprocess.run(argv, capture_output=True)
    if done.returncode != 0:
        raise SystemExit(" ".join(argv) + " failed: " + done.stderr.decode("utf-8", "replace"))
    return done.stdout


def babel(fmt, path):
    """Waypoints as gpsbabel reads them, written out by it as GPX for gpxpy."""
    out = run(["gpsbabel", "-i", fmt, "-f", path, "-o", "gpx,gpxver=1.1", "-F", "-"])
    return waypoints(gpxpy.parse(out.decode("utf-8")))


def babel_csv(path):
    """Points of a CSV as gpsbabel reads them, written out in its own CSV: its GPX writer would drop
    the characters XML cannot carry, which a CSV name may hold."""
    out = run(["gpsbabel", "-i", "unicsv,utc=0", "-f", path, "-o", "unicsv,utc=0", "-F", "-"])
    number = lambda v: float(v) if v else None
    return [{"lat": number(r["Latitude"]), "lon": number(r["Longitude"]), "ele": number(r.get("Altitude")),
             "time": r["Date"].replace("/", "-") + "T" + r["Time"] + "Z", "name": r["Name"]}
            for r in csv.DictReader(io.StringIO(out.decode("utf-8"), newline=""))]


def main():
    csv_path, gpx_path, kml_path, positioned_csv = sys.argv[1:5]
    with open(csv_path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    # As stored: an XML reader, not Python, decides what a carriage return becomes.
    with open(gpx_path, newline="", encoding="utf-8") as f:
        gpx = gpxpy.parse(f)
    for path in (gpx_path, kml_path):
        run(["xmllint", "--noout", path])
    print(json.dumps({
        "csv": {"header": rows[0] if rows else None, "rows": rows[1:]},
        "gpx": {"name": gpx.name, "time": time_text(gpx.time), "waypoints": waypoints(gpx),
                "tracks": tracks(gpx)},
        "gpsbabel": {"gpx": babel("gpx", gpx_path), "kml": babel("kml", kml_path),
                     "csv": babel_csv(positioned_csv)},
    }))


main()
