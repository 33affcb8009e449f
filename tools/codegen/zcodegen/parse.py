"""Stage 1: read the descriptor set that protoc wrote and resolve it into the model."""

from google.protobuf import descriptor_pb2

from . import naming
from .exceptions import Exceptions
from .model import Enum, EnumValue, Field, File, Message, Model, Oneof, flattened

FDP = descriptor_pb2.FieldDescriptorProto

KIND = {
    FDP.TYPE_DOUBLE: "double", FDP.TYPE_FLOAT: "float", FDP.TYPE_INT64: "int64",
    FDP.TYPE_UINT64: "uint64", FDP.TYPE_INT32: "int32", FDP.TYPE_FIXED64: "fixed64",
    FDP.TYPE_FIXED32: "fixed32", FDP.TYPE_BOOL: "bool", FDP.TYPE_STRING: "string",
    FDP.TYPE_MESSAGE: "message", FDP.TYPE_BYTES: "bytes", FDP.TYPE_UINT32: "uint32",
    FDP.TYPE_ENUM: "enum", FDP.TYPE_SFIXED32: "sfixed32", FDP.TYPE_SFIXED64: "sfixed64",
    FDP.TYPE_SINT32: "sint32", FDP.TYPE_SINT64: "sint64",
}

# Files present only for their option definitions; they carry no messages we encode.
OPTION_FILES = {"google/protobuf/descriptor.proto", "nanopb.proto", "meshtastic/field_metadata.proto"}


def read_descriptor_set(path: str) -> descriptor_pb2.FileDescriptorSet:
    fds = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        fds.ParseFromString(f.read())
    return fds


def _packed(fd: FDP, syntax: str, full: str, ex: Exceptions) -> bool:
    if full in ex.packing:
        return ex.packing[full]
    opts = fd.options
    if opts.HasField("packed"):
        return opts.packed
    # A repeated scalar whose field carries any option (and says nothing about packing) is
    # written one key per element; proto3 packs the rest.
    if opts.SerializeToString():
        return False
    return syntax == "proto3"


def build(fds: descriptor_pb2.FileDescriptorSet, ex: Exceptions, namespace: str) -> Model:
    messages: dict[str, Message] = {}
    enums: dict[str, Enum] = {}
    files: list[File] = []

    for fp in fds.file:
        if fp.name in OPTION_FILES:
            continue
        package = fp.package
        syntax = fp.syntax or "proto2"
        stem = fp.name[:-len(".proto")] if fp.name.endswith(".proto") else fp.name
        file = File(fp.name, package, stem, [d for d in fp.dependency if d not in OPTION_FILES], [], [])
        files.append(file)

        def add_enum(ep, parent_full, scope):
            full = f"{scope}.{ep.name}" if scope else ep.name
            enums[full] = Enum(full, flattened(full, package), ep.name, parent_full,
                               [EnumValue(v.name, v.number) for v in ep.value], fp.name)
            file.enums.append(full)
            return full

        def add_message(mp, parent_full, scope):
            full = f"{scope}.{mp.name}" if scope else mp.name
            nested_msgs = [add_message(n, full, full) for n in mp.nested_type if not n.options.map_entry]
            nested_enums = [add_enum(e, full, full) for e in mp.enum_type]
            oneofs = []
            real_oneof = {}
            for i, od in enumerate(mp.oneof_decl):
                # proto3 `optional` hides behind a synthetic one-of holding only that field.
                synthetic = any(f.oneof_index == i and f.HasField("oneof_index") and f.proto3_optional
                                for f in mp.field)
                if synthetic:
                    continue
                o = Oneof(od.name, naming.cpp_identifier(od.name), naming.upper_camel(od.name),
                          naming.snake(od.name))
                real_oneof[i] = o
                oneofs.append(o)
            fields = []
            for fd in mp.field:
                kind = KIND[fd.type]
                if fd.type == FDP.TYPE_GROUP:
                    raise SystemExit(f"codegen: groups are not supported ({full}.{fd.name})")
                ffull = f"{full}.{fd.name}"
                f = Field(
                    name=fd.name,
                    member=naming.cpp_identifier(fd.name),
                    number=fd.number,
                    kind=kind,
                    repeated=fd.label == FDP.LABEL_REPEATED,
                    optional=fd.proto3_optional,
                    message=fd.type_name.lstrip(".") if kind == "message" else None,
                    enum=fd.type_name.lstrip(".") if kind == "enum" else None,
                    error_name=ex.field_error_name.get(ffull, naming.snake(fd.name)),
                )
                if f.repeated and kind not in ("message", "string", "bytes"):
                    f.packed = _packed(fd, syntax, ffull, ex)
                if fd.HasField("oneof_index") and fd.oneof_index in real_oneof:
                    f.oneof = real_oneof[fd.oneof_index]
                    f.oneof.fields.append(f)
                fields.append(f)
            encode, decode = ex.operations.get(full, (True, True))
            rel = flattened(full, package)
            messages[full] = Message(
                full_name=full,
                cpp_name=rel,
                short_name=mp.name,
                parent=parent_full,
                file=fp.name,
                fields=fields,
                oneofs=oneofs,
                error_name=ex.error_name.get(full, naming.upper_camel(mp.name)),
                function_prefix=ex.function_prefix.get(full, naming.snake(rel)),
                encode=encode,
                decode=decode,
                nested_messages=nested_msgs,
                nested_enums=nested_enums,
            )
            file.messages.append(full)
            return full

        for ep in fp.enum_type:
            add_enum(ep, None, package)
        for mp in fp.message_type:
            add_message(mp, None, package)

    unknown = [k for k in list(ex.function_prefix) + list(ex.error_name) + list(ex.operations)
               if k not in messages]
    if unknown:
        raise SystemExit("codegen: the exception table names unknown messages: " + ", ".join(unknown))
    return Model(files, messages, enums, ex.depth_budget, namespace)
