"""C++ spellings shared by the emitters."""

from .model import SCALARS, Field, Message, Model


def header_of(stem: str) -> str:
    return f"{stem}.codec.hpp"


def source_of(stem: str) -> str:
    return f"{stem}.codec.cpp"


def value_type(model: Model, f: Field) -> str:
    if f.kind == "message":
        return model.messages[f.message].cpp_name
    return SCALARS[f.kind][0]


def member_type(model: Model, f: Field) -> str:
    t = value_type(model, f)
    if f.repeated:
        return f"std::vector<{t}>"
    if f.optional or (f.kind == "message" and f.oneof is None):
        return f"std::optional<{t}>"
    return t


def default_init(f: Field) -> str:
    if f.repeated or f.optional or f.kind in ("message", "string", "bytes"):
        return "{}"
    if f.kind == "bool":
        return " = false"
    if f.kind == "float":
        return " = 0.0f"
    if f.kind == "double":
        return " = 0.0"
    return " = 0"


def case_name(f: Field) -> str:
    return f.member + "_" if f.member in ("none",) else f.member


def oneof_qualified(msg: Message, oneof) -> str:
    return f"{msg.cpp_name}::{oneof.class_name}"


def cstr(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def key_literal(f: Field, wire_type=None) -> str:
    return " ".join(f"*p++ = 0x{b:02X};" for b in f.key_bytes(wire_type))


def cpp_identifier_value(name: str) -> str:
    from .naming import cpp_identifier
    return cpp_identifier(name)
