"""Emitter: the binary codec, one source file per schema file.

The generic proto3 rules are departed from here, deliberately:
- a one-of is written at the position of its lowest member number (Message.units);
- floats and doubles are written when they compare unequal to 0.0: -0.0 is left out, NaN written;
- a repeated scalar whose field carries options is written unpacked (parse._packed);
- unknown fields are skipped and never kept;
- decode errors carry (message, field) pairs in the spellings of the model."""

from . import cpp
from .model import SCALARS, Field, Message, Model
from .emit_records import oneof_definitions

FIXED4 = {"fixed32", "sfixed32", "float"}
FIXED8 = {"fixed64", "sfixed64", "double"}
WIRE_ENUM = ["WireType::Varint", "WireType::SixtyFourBit", "WireType::LengthDelimited",
             "WireType::StartGroup", "WireType::EndGroup", "WireType::ThirtyTwoBit"]


def _prefix(model: Model, f: Field) -> str:
    return model.messages[f.message].function_prefix


def _value_len(model: Model, f: Field, v: str) -> str:
    if f.kind == "message":
        pre = _prefix(model, f)
        return (f"wire::delimited_len(wire::measure_nested(c, [&](wire::SizeCache* cc) "
                f"{{ return detail::{pre}_len({v}, cc); }}))")
    k = f.kind
    if k in ("uint32", "uint64"):
        return f"wire::varint_len({v})"
    if k in ("int32", "enum"):
        return f"wire::int32_len({v})"
    if k == "int64":
        return f"wire::varint_len(static_cast<std::uint64_t>({v}))"
    if k == "sint32":
        return f"wire::varint_len(wire::zigzag32({v}))"
    if k == "sint64":
        return f"wire::varint_len(wire::zigzag64({v}))"
    if k == "bool":
        return "1"
    if k in FIXED4:
        return "4"
    if k in FIXED8:
        return "8"
    if k in ("string", "bytes"):
        return f"wire::delimited_len({v}.size())"
    raise AssertionError(k)


def _put_value(model: Model, f: Field, v: str) -> str:
    k = f.kind
    if k in ("uint32", "uint64"):
        return f"p = wire::put_varint(p, {v});"
    if k in ("int32", "enum"):
        return f"p = wire::put_int32(p, {v});"
    if k == "int64":
        return f"p = wire::put_varint(p, static_cast<std::uint64_t>({v}));"
    if k == "sint32":
        return f"p = wire::put_varint(p, wire::zigzag32({v}));"
    if k == "sint64":
        return f"p = wire::put_varint(p, wire::zigzag64({v}));"
    if k == "bool":
        return f"*p++ = {v} ? 1 : 0;"
    if k == "fixed32":
        return f"p = wire::put_le32(p, {v});"
    if k == "sfixed32":
        return f"p = wire::put_le32(p, static_cast<std::uint32_t>({v}));"
    if k == "float":
        return f"p = wire::put_float(p, {v});"
    if k == "fixed64":
        return f"p = wire::put_le64(p, {v});"
    if k == "sfixed64":
        return f"p = wire::put_le64(p, static_cast<std::uint64_t>({v}));"
    if k == "double":
        return f"p = wire::put_double(p, {v});"
    if k in ("string", "bytes"):
        return f"p = wire::put_varint(p, {v}.size()); p = wire::put_raw(p, {v}.data(), {v}.size());"
    pre = _prefix(model, f)
    return (f"{{ const std::size_t slot = c.take(); const std::size_t len = c.cached(slot) ? c.at(slot) : "
            f"detail::{pre}_len({v}, nullptr); p = wire::put_varint(p, len); p = detail::{pre}_write({v}, p, c); }}")


def _is_set(f: Field, v: str) -> str:
    """When a plain member differs from its default and so is written."""
    k = f.kind
    if k == "bool":
        return v
    if k in ("string", "bytes"):
        return f"!{v}.empty()"
    if k == "message":
        return f"{v}.has_value()"
    if k == "float":
        return f"{v} != 0.0f"  # -0.0 compares equal and stays out; NaN does not
    if k == "double":
        return f"{v} != 0.0"
    return f"{v} != 0"


def _element_body_len(model: Model, f: Field, v: str) -> list[str]:
    if f.kind in FIXED4 or f.kind in FIXED8 or f.kind == "bool":
        width = 4 if f.kind in FIXED4 else 8 if f.kind in FIXED8 else 1
        return [f"const std::size_t body = {v}.size() * {width};"]
    return ["std::size_t body = 0;", f"for (const auto& e : {v}) body += {_value_len(model, f, 'e')};"]


def _len_lines(model: Model, msg: Message, u) -> list[str]:
    if hasattr(u, "fields"):
        out = [f"switch (m.{u.member}.alternative()) {{"]
        for i, f in enumerate(u.fields, 1):
            klen = len(f.key_bytes())
            out.append(f"case {i}:  // {f.name}")
            out.append(f"    n += {klen} + {_value_len(model, f, f'(*m.{u.member}.{f.member}())')};")
            out.append("    break;")
        out += ["default: break;", "}"]
        return out
    f = u
    v = f"m.{f.member}"
    klen = len(f.key_bytes())
    if f.repeated:
        if f.packed:
            return [f"if (!{v}.empty()) {{"] + ["    " + l for l in _element_body_len(model, f, v)] + [
                f"    n += {len(f.key_bytes(2))} + wire::delimited_len(body);", "}"]
        return [f"for ([[maybe_unused]] const auto& e : {v}) n += {klen} + {_value_len(model, f, 'e')};"]
    if f.optional:
        return [f"if ({v}.has_value()) n += {klen} + {_value_len(model, f, '(*' + v + ')')};"]
    if f.kind == "message":
        return [f"if ({v}.has_value()) n += {klen} + {_value_len(model, f, '(*' + v + ')')};"]
    return [f"if ({_is_set(f, v)}) n += {klen} + {_value_len(model, f, v)};"]


def _write_lines(model: Model, msg: Message, u) -> list[str]:
    if hasattr(u, "fields"):
        out = [f"switch (m.{u.member}.alternative()) {{"]
        for i, f in enumerate(u.fields, 1):
            out.append(f"case {i}: {{  // {f.name}")
            out.append(f"    const auto& v = *m.{u.member}.{f.member}();")
            out.append(f"    {cpp.key_literal(f)} {_put_value(model, f, 'v')}")
            out.append("    break;")
            out.append("}")
        out += ["default: break;", "}"]
        return out
    f = u
    v = f"m.{f.member}"
    if f.repeated:
        if f.packed:
            return [f"if (!{v}.empty()) {{"] + ["    " + l for l in _element_body_len(model, f, v)] + [
                f"    {cpp.key_literal(f, 2)} p = wire::put_varint(p, body);",
                f"    for (const auto& e : {v}) {{ {_put_value(model, f, 'e')} }}", "}"]
        return [f"for (const auto& e : {v}) {{ {cpp.key_literal(f)} {_put_value(model, f, 'e')} }}"]
    if f.optional or f.kind == "message":
        return [f"if ({v}.has_value()) {{ {cpp.key_literal(f)} {_put_value(model, f, '(*' + v + ')')} }}"]
    return [f"if ({_is_set(f, v)}) {{ {cpp.key_literal(f)} {_put_value(model, f, v)} }}"]


def _reader_call(model: Model, f: Field, target: str) -> str:
    if f.kind == "message":
        return f"{_prefix(model, f)}_merge(wt, {target}, r, depth)"
    return f"wire::{SCALARS[f.kind][3]}(wt, {target}, r)"


def _checked(call: str, ctx: str) -> list[str]:
    """Runs a reader; a failure leaves with this field's pair added."""
    return [f"    if (auto s = {call}; !s) [[unlikely]] {{",
            f"        s.error().push({ctx});",
            "        return s;",
            "    }",
            "    return {};"]


def _merge_case(model: Model, msg: Message, f: Field) -> list[str]:
    ctx = f"{cpp.cstr(msg.error_name)}, {cpp.cstr(f.oneof.error_name if f.oneof else f.error_name)}"
    v = f"m.{f.member}"
    if f.oneof is not None:
        o = f"m.{f.oneof.member}"
        t = cpp.value_type(model, f)
        # The current member is merged into; another member is decoded aside and replaces it only
        # once it succeeded. With no member yet, decoding in place is the same thing, only cheaper.
        return [
            f"case {f.number}: {{",
            f"    {t}* target = {o}.{f.member}();",
            f"    if (!target && !{o}.has_value()) target = &{o}.set_{f.name}();",
            "    if (target) {",
            ] + ["    " + l for l in _checked(_reader_call(model, f, '*target'), ctx)] + [
            "    }",
            f"    {t} fresh{{}};",
            f"    if (auto s = {_reader_call(model, f, 'fresh')}; !s) [[unlikely]] {{",
            f"        s.error().push({ctx});",
            "        return s;",
            "    }",
            f"    {o}.set_{f.name}(std::move(fresh));",
            "    return {};",
            "}",
        ]
    if f.repeated:
        if f.kind in ("message", "string", "bytes"):
            return [f"case {f.number}: {{", f"    {v}.emplace_back();"] + \
                _checked(_reader_call(model, f, v + '.back()'), ctx) + ["}"]
        t = cpp.value_type(model, f)
        reader = SCALARS[f.kind][3]
        own = WIRE_ENUM[SCALARS[f.kind][1]]
        call = (f"wire::merge_repeated({own}, wt, {v}, r, "
                f"[](WireType w, {t}& e, Reader& rr) {{ return wire::{reader}(w, e, rr); }})")
        return [f"case {f.number}: {{"] + _checked(call, ctx) + ["}"]
    if f.optional or f.kind == "message":
        return [f"case {f.number}: {{", f"    if (!{v}) {v}.emplace();"] + \
            _checked(_reader_call(model, f, '*' + v), ctx) + ["}"]
    return [f"case {f.number}: {{"] + _checked(_reader_call(model, f, v), ctx) + ["}"]


def _indent(lines, n=1):
    return ["    " * n + l if l else l for l in lines]


def _message_functions(model: Model, msg: Message) -> list[str]:
    t, p = msg.cpp_name, msg.function_prefix
    out = []
    if msg.encode:
        # The measuring pass claims a cache slot for each nested message before measuring it, and
        # the writing pass takes slots in the same order, so each length is computed once.
        out.append(f"std::size_t detail::{p}_len([[maybe_unused]] const {t}& m, [[maybe_unused]] wire::SizeCache* c) {{")
        body = ["std::size_t n = 0;"]
        for u in msg.units():
            body += _len_lines(model, msg, u)
        body.append("return n;")
        out += _indent(body) + ["}", ""]

        out.append(f"std::uint8_t* detail::{p}_write([[maybe_unused]] const {t}& m, std::uint8_t* p, [[maybe_unused]] wire::SizeCache& c) {{")
        body = []
        for u in msg.units():
            body += _write_lines(model, msg, u)
        body.append("return p;")
        out += _indent(body) + ["}", ""]

        out += [
            f"std::size_t {p}_encoded_len(const {t}& m) {{ return detail::{p}_len(m, nullptr); }}", "",
            f"Bytes {p}_encode(const {t}& m) {{",
            "    wire::SizeCache c;",
            f"    Bytes out(detail::{p}_len(m, &c));",
            f"    [[maybe_unused]] std::uint8_t* end = detail::{p}_write(m, out.data(), c);",
            "    assert(end == out.data() + out.size());",
            "    return out;",
            "}", "",
            f"void {p}_encode_raw(const {t}& m, Bytes& out) {{",
            "    wire::SizeCache c;",
            f"    const std::size_t n = detail::{p}_len(m, &c);",
            f"    std::uint8_t* at = wire::grow(out, n);",
            f"    [[maybe_unused]] std::uint8_t* end = detail::{p}_write(m, at, c);",
            "    assert(end == at + n);",
            "}", "",
            f"void {p}_encode_field(std::uint32_t number, const {t}& m, Bytes& out) {{",
            "    wire::SizeCache c;",
            f"    const std::size_t n = detail::{p}_len(m, &c);",
            "    const std::uint64_t key = (static_cast<std::uint64_t>(number) << 3) | 2;",
            "    std::uint8_t* at = wire::grow(out, wire::varint_len(key) + wire::delimited_len(n));",
            "    at = wire::put_varint(at, key);",
            "    at = wire::put_varint(at, n);",
            f"    [[maybe_unused]] std::uint8_t* end = detail::{p}_write(m, at, c);",
            "    assert(end == out.data() + out.size());",
            "}", "",
        ]
    if msg.decode:
        has_fields = bool(msg.fields)
        out.append(f"DecodeStatus {p}_merge_field({t}& m, std::uint32_t number, WireType wt, Reader& r, int depth) {{")
        if has_fields:
            body = ["switch (number) {"]
            for f in sorted(msg.fields, key=lambda x: x.number):
                body += _merge_case(model, msg, f)
            body += ["default:", "    return wire::skip_field(wt, number, r, depth);", "}"]
        else:
            body = ["(void)m;", "return wire::skip_field(wt, number, r, depth);"]
        out += _indent(body) + ["}", ""]
        lam = (f"[]({t}& rec, std::uint32_t number, WireType type, Reader& rd, int d) "
               f"{{ return {p}_merge_field(rec, number, type, rd, d); }}")
        out += [
            f"DecodeStatus {p}_merge(WireType wt, {t}& m, Reader& r, int depth) {{",
            f"    return wire::merge_message(wt, m, r, depth, {lam});",
            "}", "",
            f"DecodeResult<{t}> {p}_decode(std::span<const std::uint8_t> data) {{",
            f"    return wire::decode_message<{t}>(data.data(), data.size(), kDepthBudget, {lam});",
            "}", "",
        ]
    return out


def emit_file_source(model: Model, file) -> str:
    lines = [f"// Generated by tools/codegen from {file.name}. Do not edit.", "",
             f'#include "{cpp.header_of(file.stem)}"', "", "#include <cassert>", "",
             f"namespace {model.namespace} {{", ""]
    for m in model.message_order(file):
        lines += oneof_definitions(model, m)
        lines += _message_functions(model, m)
    lines.append(f"}}  // namespace {model.namespace}")
    return "\n".join(lines) + "\n"
