#!/usr/bin/python3
"""Generates the C++ records and binary codec of the Meshtastic schema.

Stages: read the descriptor set protoc made (parse), resolve it into a plain model (model), render
it with the emitters (emit_*), write the files (output). A new emitter, such as a JSON mapping,
renders from the same model."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zcodegen import cli, cpp, emit_records, emit_visit, emit_wire, output  # noqa: E402


def main() -> int:
    ap = cli.parser()
    ap.add_argument("--umbrella", default="meshtastic", help="folder of codec.hpp and its companions")
    args = ap.parse_args()

    model = cli.load_model(args)
    model.umbrella = args.umbrella

    files = {
        f"{args.umbrella}/codec_rules.hpp": emit_records.emit_rules_header(model),
        f"{args.umbrella}/codec.hpp": emit_records.emit_umbrella(model),
        f"{args.umbrella}/visit.hpp": emit_visit.emit_visit_header(model),
    }
    for f in model.files:
        files[cpp.header_of(f.stem)] = emit_records.emit_file_header(model, f)
        files[cpp.source_of(f.stem)] = emit_wire.emit_file_source(model, f)
    output.write_all(args.out, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
