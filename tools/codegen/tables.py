#!/usr/bin/python3
"""Writes the board-model tables of the schema's HardwareModel enum as a C++ source."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zcodegen import emit_enum_tables, exceptions, output, parse  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptor-set", required=True)
    ap.add_argument("--exceptions", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--namespace", default="zorvi::meshtastic")
    args = ap.parse_args()
    model = parse.build(parse.read_descriptor_set(args.descriptor_set), exceptions.load(args.exceptions),
                        args.namespace)
    output.write_all(os.path.dirname(args.out), {os.path.basename(args.out): emit_enum_tables.emit_hardware_model_tables(model)})
    return 0


if __name__ == "__main__":
    sys.exit(main())
