#!/usr/bin/python3
"""Generates the JSON mapping of the schema: the same stages as codegen.py (parse, model,
output) with the JSON emitter, and its own table of departures (json_exceptions.tsv)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zcodegen import cli, emit_json, output  # noqa: E402


def main() -> int:
    ap = cli.parser()
    ap.add_argument("--json-exceptions", required=True)
    ap.add_argument("--umbrella", default="meshtastic")
    args = ap.parse_args()

    model = cli.load_model(args)
    model.umbrella = args.umbrella
    jx = emit_json.load_exceptions(args.json_exceptions)
    files = {f"{args.umbrella}/json.hpp": emit_json.emit_umbrella(model),
             f"{args.umbrella}/json_schema.hpp": emit_json.emit_schema_umbrella(model)}
    for f in model.files:
        files[f"{f.stem}.json.hpp"] = emit_json.emit_file_header(model, jx, f)
        files[f"{f.stem}.json_schema.hpp"] = emit_json.emit_file_schema(model, jx, f)
        files[f"{f.stem}.json.cpp"] = emit_json.emit_file_source(model, jx, f)
    output.write_all(args.out, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
