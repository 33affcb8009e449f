#!/usr/bin/python3
"""Generates the JSON mapping of the schema: the same stages as codegen.py (parse, model,
output) with the JSON emitter, and its own table of departures (json_exceptions.tsv)."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zcodegen import emit_json, exceptions, output, parse  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptor-set", required=True)
    ap.add_argument("--exceptions", required=True, help="the codec's table (names of functions)")
    ap.add_argument("--json-exceptions", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--namespace", default="zorvi::meshtastic")
    ap.add_argument("--umbrella", default="meshtastic")
    args = ap.parse_args()

    model = parse.build(parse.read_descriptor_set(args.descriptor_set), exceptions.load(args.exceptions),
                        args.namespace)
    model.umbrella = args.umbrella
    jx = emit_json.load_exceptions(args.json_exceptions)
    files = {f"{args.umbrella}/json.hpp": emit_json.emit_umbrella(model)}
    for f in model.files:
        files[f"{f.stem}.json.hpp"] = emit_json.emit_file_header(model, jx, f)
        files[f"{f.stem}.json.cpp"] = emit_json.emit_file_source(model, jx, f)
    output.write_all(args.out, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
