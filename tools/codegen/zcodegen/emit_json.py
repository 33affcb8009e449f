"""Emitter: the JSON mapping, one header and source per schema file.

Each message gets a field table (json::Schema<M>) that the generic writer and reader in
meshtastic/json/rules.hpp walk, and its named functions (<prefix>_to_json, _to_json_text,
_from_json). Departures from the generic rules are rows of json_exceptions.tsv (JsonExceptions)."""

from dataclasses import dataclass, field as dc_field

from . import cpp, naming
from .model import Field, Message, Model

J = "::zorvi::meshtastic::json"

KIND = {
    "bool": "boolean", "int32": "int32", "sint32": "int32", "sfixed32": "int32",
    "uint32": "uint32", "fixed32": "uint32", "int64": "int64", "sint64": "int64", "sfixed64": "int64",
    "uint64": "uint64", "fixed64": "uint64", "float": "float32", "double": "float64",
    "string": "string", "bytes": "bytes", "enum": "enumeration", "message": "message",
}


@dataclass
class JsonExceptions:
    pretty: set = dc_field(default_factory=set)            # messages with an indented writer
    optional_reader: set = dc_field(default_factory=set)   # readers where null gives no message
    error_builder: dict = dc_field(default_factory=dict)   # message.field -> builder name
    enum_reader: dict = dc_field(default_factory=dict)     # enum -> (name, null gives no value)
    field_writers: set = dc_field(default_factory=set)     # envelopes whose sections get member writers
    null_float_nan: set = dc_field(default_factory=set)    # messages whose floats read null as NaN
    open_enums: set = dc_field(default_factory=set)        # messages whose unnamed enum numbers pass
    closed_reader: set = dc_field(default_factory=set)     # open messages whose own reader is not


def load_exceptions(path: str) -> JsonExceptions:
    ex = JsonExceptions()
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            kind, subject = parts[0], parts[1]
            value = parts[2] if len(parts) > 2 else ""
            if kind == "pretty":
                ex.pretty.add(subject)
            elif kind == "optional_reader":
                ex.optional_reader.add(subject)
            elif kind == "error_builder":
                ex.error_builder[subject] = value
            elif kind == "enum_reader":
                ex.enum_reader[subject] = (value, False)
            elif kind == "enum_reader_optional":
                ex.enum_reader[subject] = (value, True)
            elif kind == "field_writers":
                ex.field_writers.add(subject)
            elif kind == "null_float_nan":
                ex.null_float_nan.add(subject)
            elif kind == "open_enums":
                ex.open_enums.add(subject)
            elif kind == "closed_reader":
                ex.closed_reader.add(subject)
            else:
                raise SystemExit(f"{path}:{lineno}: unknown row kind {kind}")
    return ex


def json_name(name: str) -> str:
    out, up = [], False
    for c in name:
        if c == "_":
            up = True
        elif up:
            out.append(c.upper())
            up = False
        else:
            out.append(c)
    return "".join(out)


def enum_table(full: str) -> str:
    return "k" + full.replace(".", "_")


def accessor(msg: Message, f: Field) -> str:
    return f"{msg.cpp_name}_{f.name}_alt"


def _rows(model: Model, jx: JsonExceptions, msg: Message) -> list[str]:
    rows = []
    ns = model.namespace
    plain = [f for f in msg.fields if f.oneof is None]
    for f in plain:
        k = KIND[f.kind]
        shape = "Rep" if f.repeated else "Opt" if (f.optional or f.kind == "message") else "Plain"
        e = f", &::{ns}::json_tables::{enum_table(f.enum)}" if f.kind == "enum" else ""
        if f.kind in ("float", "double") and shape == "Plain" and msg.full_name in jx.null_float_nan:
            e = ", nullptr, true"
        rows.append(f"{J}::{shape}<{J}::Kind::{k}, &::{ns}::{msg.cpp_name}::{f.member}>"
                    f"{{{cpp.cstr(json_name(f.name))}, {cpp.cstr(f.name)}{e}}}")
    for o in msg.oneofs:
        for f in o.fields:
            k = KIND[f.kind]
            e = f", &::{ns}::json_tables::{enum_table(f.enum)}" if f.kind == "enum" else ""
            rows.append(f"{J}::Alt<{J}::Kind::{k}, detail::{accessor(msg, f)}>"
                        f"{{{cpp.cstr(json_name(f.name))}, {cpp.cstr(f.name)}{e}}}")
    return rows


def _enum_lines(model: Model, full: str) -> list[str]:
    e = model.enums[full]
    t = enum_table(full)
    names = [v.name for v in e.values]
    expectation = "expected one of: [" + ", ".join(f'"{n}"' for n in names) + "]"
    quoted = [f"`{n}`" for n in names]
    if len(quoted) == 1:
        variants = quoted[0]
    elif len(quoted) == 2:
        variants = f"{quoted[0]} or {quoted[1]}"
    else:
        variants = "one of " + ", ".join(quoted)
    vals = ", ".join(f"{{{v.number}, {cpp.cstr(v.name)}}}" for v in e.values)
    return [f"inline constexpr {J}::EnumName {t}_names[] = {{{vals}}};",
            f"inline constexpr {J}::EnumTable {t}{{{cpp.cstr(full)}, {t}_names, {len(names)}, "
            f"{cpp.cstr(expectation)}, {cpp.cstr(variants)}}};"]


def _builders(model: Model, jx: JsonExceptions, msg: Message) -> list[tuple[str, Field]]:
    out = []
    for f in msg.fields:
        if f.kind == "enum":
            key = f"{msg.full_name}.{f.name}"
            name = jx.error_builder.get(key, f"invalid_{msg.function_prefix}_{naming.snake(f.name)}_error")
            out.append((name, f))
    return out


def _field_writers(model: Model, jx: JsonExceptions, msg: Message) -> list[tuple[str, Message, str]]:
    """(function, section message, member name) for each section alternative of an envelope."""
    if msg.full_name not in jx.field_writers:
        return []
    out = []
    for o in msg.oneofs:
        for f in o.fields:
            if f.kind == "message":
                sec = model.messages[f.message]
                out.append((f"{sec.function_prefix}_field_to_json", sec, json_name(f.name)))
    return out


def emit_file_header(model: Model, jx: JsonExceptions, file) -> str:
    ns = model.namespace
    lines = [f"// Generated by tools/codegen from {file.name}. Do not edit.", "#pragma once", "",
             "#include <optional>", "#include <string>", "",
             '#include "meshtastic/json/rules.hpp"', f'#include "{cpp.header_of(file.stem)}"']
    for dep in file.dependencies:
        lines.append(f'#include "{dep[:-len(".proto")]}.json.hpp"')
    lines += ["", f"namespace {ns} {{", "", "namespace json_tables {"]
    for e in file.enums:
        lines += _enum_lines(model, e)
    lines += ["}  // namespace json_tables", ""]
    msgs = model.message_order(file)
    for m in msgs:
        t, p = m.cpp_name, m.function_prefix
        lines += [f"Result<{J}::Value> {p}_to_json(const {t}& m);",
                  f"Result<std::string> {p}_to_json_text(const {t}& m);",
                  f"Result<std::string> {p}_to_json_text(const std::optional<{t}>& m);"]
        if m.full_name in jx.pretty:
            lines.append(f"Result<std::string> {p}_to_pretty_json(const std::optional<{t}>& m);")
        if m.full_name in jx.optional_reader:
            lines.append(f"Result<std::optional<{t}>> {p}_from_json({J}::Value v);")
        else:
            lines.append(f"Result<{t}> {p}_from_json({J}::Value v);")
        for name, f in _builders(model, jx, m):
            lines.append(f"Error {name}(std::int32_t number);")
        for name, sec, member in _field_writers(model, jx, m):
            lines.append(f"// Adds \"{member}\" holding the section to `object` (a JSON object), or nothing on failure.")
            lines.append(f"Status {name}({J}::Value& object, const {sec.cpp_name}& m);")
        lines.append("")
    for e in file.enums:
        if e in jx.enum_reader:
            name, opt = jx.enum_reader[e]
            r = "std::optional<std::int32_t>" if opt else "std::int32_t"
            lines.append(f"Result<{r}> {name}_from_json({J}::Value v);")
    lines += ["", f"}}  // namespace {ns}"]
    return "\n".join(lines) + "\n"


def emit_file_schema(model: Model, jx: JsonExceptions, file) -> str:
    """The field tables the mapping's templates walk, apart from the declarations: building these
    tuples costs every file that sees them seconds and hundreds of megabytes, so only the mapping's
    sources and code that calls its templates itself include them."""
    ns = model.namespace
    lines = [f"// Generated by tools/codegen from {file.name}. Do not edit.", "#pragma once", "",
             "#include <tuple>", "", f'#include "{file.stem}.json.hpp"']
    for dep in file.dependencies:
        lines.append(f'#include "{dep[:-len(".proto")]}.json_schema.hpp"')
    msgs = model.message_order(file)
    lines += ["", "namespace zorvi::meshtastic::json {", "",
              "namespace detail {", f"using namespace ::{ns}::json_tables;"]
    for m in msgs:
        for o in m.oneofs:
            for f in o.fields:
                vt = cpp.value_type(model, f)
                if f.kind == "message":
                    vt = f"::{ns}::{vt}"
                lines += [f"struct {accessor(m, f)} {{",
                          f"    static const {vt}* get(const ::{ns}::{m.cpp_name}& m) {{ return m.{o.member}.{f.member}(); }}",
                          f"    static {vt}& set(::{ns}::{m.cpp_name}& m) {{ return m.{o.member}.set_{f.name}(); }}",
                          f"    static bool taken(const ::{ns}::{m.cpp_name}& m) {{ return m.{o.member}.has_value(); }}",
                          "};"]
    lines += ["}  // namespace detail", ""]
    for m in msgs:
        rows = _rows(model, jx, m)
        lines += ["template <>", f"struct Schema<::{ns}::{m.cpp_name}> {{",
                  f"    static constexpr std::string_view expectation = {cpp.cstr('struct ' + m.full_name)};",
                  f"    static constexpr bool open_enums = {'true' if m.full_name in jx.open_enums else 'false'};",
                  f"    static constexpr std::size_t kRows = {max(1, len(rows))};",
                  "    static constexpr auto fields = std::tuple{"]
        lines += [f"        {r}," for r in rows]
        lines += ["    };", "};", ""]
    lines.append("}  // namespace zorvi::meshtastic::json")
    return "\n".join(lines) + "\n"


def emit_file_source(model: Model, jx: JsonExceptions, file) -> str:
    ns = model.namespace
    lines = [f"// Generated by tools/codegen from {file.name}. Do not edit.", "",
             f'#include "{file.stem}.json_schema.hpp"', "", f"namespace {ns} {{", "",
             f"using namespace json_tables;", ""]
    for m in model.message_order(file):
        t, p = m.cpp_name, m.function_prefix
        lines += [f"Result<{J}::Value> {p}_to_json(const {t}& m) {{ return {J}::to_json(m); }}",
                  f"Result<std::string> {p}_to_json_text(const {t}& m) {{ return {J}::to_json_text(m); }}",
                  f"Result<std::string> {p}_to_json_text(const std::optional<{t}>& m) {{ return {J}::to_json_text(m); }}"]
        if m.full_name in jx.pretty:
            lines.append(f"Result<std::string> {p}_to_pretty_json(const std::optional<{t}>& m) "
                         f"{{ return {J}::to_json_text(m, true); }}")
        if m.full_name in jx.optional_reader:
            lines += [f"Result<std::optional<{t}>> {p}_from_json({J}::Value v) {{",
                      "    if (v.is_null()) return std::nullopt;",
                      f"    return {J}::from_json<{t}>(std::move(v));",
                      "}"]
        else:
            closed = ", false" if m.full_name in jx.closed_reader else ""
            lines.append(f"Result<{t}> {p}_from_json({J}::Value v) {{ return {J}::from_json<{t}>(std::move(v){closed}); }}")
        for name, f in _builders(model, jx, m):
            lines.append(f"Error {name}(std::int32_t number) {{ return {J}::invalid_variant_error(number); }}")
        for name, sec, member in _field_writers(model, jx, m):
            lines.append(f"Status {name}({J}::Value& object, const {sec.cpp_name}& m) "
                         f"{{ return {J}::field_to_json(object, {cpp.cstr(member)}, m); }}")
        lines.append("")
    for e in file.enums:
        if e in jx.enum_reader:
            name, opt = jx.enum_reader[e]
            t = enum_table(e)
            if opt:
                lines += [f"Result<std::optional<std::int32_t>> {name}_from_json({J}::Value v) {{",
                          "    if (v.is_null()) return std::nullopt;",
                          f"    return {J}::enum_from_json(std::move(v), {t});", "}"]
            else:
                lines.append(f"Result<std::int32_t> {name}_from_json({J}::Value v) "
                             f"{{ return {J}::enum_from_json(std::move(v), {t}); }}")
    lines += ["", f"}}  // namespace {ns}"]
    return "\n".join(lines) + "\n"


def _umbrella(model: Model, suffix: str, what: str) -> str:
    lines = ["// Generated by tools/codegen from the schema. Do not edit.", "#pragma once", "", f"// {what}", ""]
    for f in model.files:
        lines.append(f'#include "{f.stem}.{suffix}"')
    return "\n".join(lines) + "\n"


def emit_umbrella(model: Model) -> str:
    return _umbrella(model, "json.hpp", "The JSON mapping of every message of the schema.")


def emit_schema_umbrella(model: Model) -> str:
    return _umbrella(model, "json_schema.hpp",
                     "The field tables of every message, for code that calls the mapping's templates itself.")
