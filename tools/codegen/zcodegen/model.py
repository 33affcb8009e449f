"""Stage 2: the resolved model. Plain data about files, messages, fields and enums, with every
name and wire decision made, so that emitters only render."""

from dataclasses import dataclass, field as dc_field
from typing import Optional

from . import naming

# Scalar kinds: C++ type, wire type, default test, runtime reader.
SCALARS = {
    "double":   ("double", 1, "!= 0.0", "merge_double"),
    "float":    ("float", 5, "!= 0.0f", "merge_float"),
    "int64":    ("std::int64_t", 0, "!= 0", "merge_int64"),
    "uint64":   ("std::uint64_t", 0, "!= 0", "merge_uint64"),
    "int32":    ("std::int32_t", 0, "!= 0", "merge_int32"),
    "fixed64":  ("std::uint64_t", 1, "!= 0", "merge_fixed64"),
    "fixed32":  ("std::uint32_t", 5, "!= 0", "merge_fixed32"),
    "bool":     ("bool", 0, "", "merge_bool"),
    "string":   ("std::string", 2, ".empty()", "merge_string"),
    "bytes":    ("Bytes", 2, ".empty()", "merge_bytes"),
    "uint32":   ("std::uint32_t", 0, "!= 0", "merge_uint32"),
    "enum":     ("std::int32_t", 0, "!= 0", "merge_int32"),
    "sfixed32": ("std::int32_t", 5, "!= 0", "merge_sfixed32"),
    "sfixed64": ("std::int64_t", 1, "!= 0", "merge_sfixed64"),
    "sint32":   ("std::int32_t", 0, "!= 0", "merge_sint32"),
    "sint64":   ("std::int64_t", 0, "!= 0", "merge_sint64"),
}

WIRE_TYPE_NAMES = ["Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"]


@dataclass
class EnumValue:
    name: str
    number: int


@dataclass
class Enum:
    full_name: str        # "meshtastic.MeshPacket.Priority"
    cpp_name: str         # flattened: "MeshPacket_Priority"
    short_name: str       # "Priority"
    parent: Optional[str]  # full name of the enclosing message
    values: list[EnumValue]
    file: str


@dataclass
class Field:
    name: str             # schema spelling, also the C++ member name (keywords escaped)
    member: str
    number: int
    kind: str             # a key of SCALARS, or "message"
    repeated: bool = False
    optional: bool = False  # proto3 `optional`: presence flag
    oneof: Optional["Oneof"] = None
    message: Optional[str] = None  # full name of the message type
    enum: Optional[str] = None     # full name of the enum type
    packed: bool = False  # repeated scalars only: written as one packed run
    error_name: str = ""  # the field's name in decode errors

    @property
    def wire_type(self) -> int:
        return 2 if self.kind == "message" else SCALARS[self.kind][1]

    def key_bytes(self, wire_type=None) -> list[int]:
        wt = self.wire_type if wire_type is None else wire_type
        key = (self.number << 3) | wt
        out = []
        while key >= 0x80:
            out.append((key & 0x7F) | 0x80)
            key >>= 7
        out.append(key)
        return out


@dataclass
class Oneof:
    name: str
    member: str
    class_name: str       # "PayloadVariant"
    error_name: str
    fields: list[Field] = dc_field(default_factory=list)

    @property
    def position(self) -> int:
        # Written where its lowest member number stands, whichever member is set.
        return min(f.number for f in self.fields)


@dataclass
class Message:
    full_name: str        # "meshtastic.MeshPacket"
    cpp_name: str         # flattened: "MeshPacket", "Config_DeviceConfig"
    short_name: str
    parent: Optional[str]
    file: str
    fields: list[Field]
    oneofs: list[Oneof]
    error_name: str       # spelling in decode errors: "MqttConfig"
    function_prefix: str  # "mesh_packet" in mesh_packet_encode
    encode: bool = True
    decode: bool = True
    nested_messages: list[str] = dc_field(default_factory=list)
    nested_enums: list[str] = dc_field(default_factory=list)

    def units(self):
        """Fields and one-ofs in writing order: a one-of at its lowest member number."""
        items = [(f.number, f) for f in self.fields if f.oneof is None]
        items += [(o.position, o) for o in self.oneofs]
        return [u for _, u in sorted(items, key=lambda t: t[0])]


@dataclass
class File:
    name: str             # "meshtastic/mesh.proto"
    package: str
    stem: str             # "meshtastic/mesh"
    dependencies: list[str]
    messages: list[str]   # full names, in definition order (nested ones included)
    enums: list[str]


@dataclass
class Model:
    files: list[File]
    messages: dict[str, Message]
    enums: dict[str, Enum]
    depth_budget: int
    namespace: str
    umbrella: str = "meshtastic"  # folder of codec.hpp, codec_rules.hpp and visit.hpp

    def max_nesting(self) -> int:
        """Messages in the longest chain from an outer message down through known message
        fields (the schema holds no message inside itself, which message_order checks)."""
        memo: dict[str, int] = {}

        def depth(name: str, seen: tuple) -> int:
            if name in memo:
                return memo[name]
            if name in seen:
                raise SystemExit("codegen: a message contains itself: " + name)
            inner = [depth(f.message, seen + (name,)) for f in self.messages[name].fields if f.kind == "message"]
            memo[name] = 1 + max(inner, default=0)
            return memo[name]

        return max((depth(n, ()) for n in self.messages), default=1)

    def file_of(self, full_name: str) -> str:
        if full_name in self.messages:
            return self.messages[full_name].file
        return self.enums[full_name].file

    def message_order(self, file: File) -> list[Message]:
        """A file's messages, each after the messages it holds by value."""
        msgs = [self.messages[n] for n in file.messages]
        local = {m.full_name for m in msgs}
        done: list[Message] = []
        state: dict[str, int] = {}

        def visit(m: Message, path: list[str]):
            st = state.get(m.full_name)
            if st == 2:
                return
            if st == 1:
                raise SystemExit("codegen: messages hold each other by value: " + " -> ".join(path + [m.full_name]))
            state[m.full_name] = 1
            # Nested types come first so that the parent can name them.
            for n in m.nested_messages:
                visit(self.messages[n], path + [m.full_name])
            for f in m.fields:
                if f.kind == "message" and f.message in local:
                    visit(self.messages[f.message], path + [m.full_name])
            state[m.full_name] = 2
            done.append(m)

        for m in msgs:
            visit(m, [])
        return done


def flattened(full_name: str, package: str) -> str:
    rel = full_name[len(package) + 1:] if package and full_name.startswith(package + ".") else full_name
    return rel.replace(".", "_")
