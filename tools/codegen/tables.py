#!/usr/bin/python3
"""Writes the board-model tables of the schema's HardwareModel enum as a C++ source."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zcodegen import cli, emit_enum_tables, output  # noqa: E402


def main() -> int:
    args = cli.parser().parse_args()
    model = cli.load_model(args)
    output.write_all(os.path.dirname(args.out), {os.path.basename(args.out): emit_enum_tables.emit_hardware_model_tables(model)})
    return 0


if __name__ == "__main__":
    sys.exit(main())
