"""The exception table: per-message and per-field departures from the generic rules."""

import re
from dataclasses import dataclass, field


@dataclass
class Exceptions:
    depth_budget: int = 100
    function_prefix: dict[str, str] = field(default_factory=dict)
    error_name: dict[str, str] = field(default_factory=dict)
    field_error_name: dict[str, str] = field(default_factory=dict)
    packing: dict[str, bool] = field(default_factory=dict)
    operations: dict[str, tuple[bool, bool]] = field(default_factory=dict)


def load(path: str) -> Exceptions:
    ex = Exceptions()
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            # A comment starts at a "#" that begins the line or follows a blank ("r#type" is a value).
            line = re.split(r"(?:^|\s)#", raw, maxsplit=1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 3:
                raise SystemExit(f"{path}:{lineno}: expected three columns: row kind, subject, value")
            kind, subject, value = parts
            if kind == "depth_budget":
                ex.depth_budget = int(value)
            elif kind == "function_prefix":
                ex.function_prefix[subject] = value
            elif kind == "error_name":
                ex.error_name[subject] = value
            elif kind == "field_error_name":
                ex.field_error_name[subject] = value
            elif kind == "packing":
                if value not in ("packed", "unpacked"):
                    raise SystemExit(f"{path}:{lineno}: packing is packed or unpacked")
                ex.packing[subject] = value == "packed"
            elif kind == "operations":
                if value not in ("encode", "decode", "both"):
                    raise SystemExit(f"{path}:{lineno}: operations are encode, decode or both")
                ex.operations[subject] = (value != "decode", value != "encode")
            else:
                raise SystemExit(f"{path}:{lineno}: unknown row kind {kind}")
    return ex
