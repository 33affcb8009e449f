/*
 * Reduces a protobuf field descriptor to the few kinds of value that a typed setting word can
 * have. Enum fields also get their value names from the embedded schema, and message fields keep
 * their type name.
 */
#include "script/schema/field_kind.hpp"

#include "script/schema/setting_schema.hpp"

namespace zorvi::script {

namespace {

// FieldDescriptorProto.Type numbers.
enum DescriptorType : std::int32_t {
    kDouble = 1, kFloat = 2, kInt64 = 3, kUint64 = 4, kInt32 = 5, kFixed64 = 6, kFixed32 = 7, kBool = 8,
    kString = 9, kGroup = 10, kMessage = 11, kBytes = 12, kUint32 = 13, kEnum = 14, kSfixed32 = 15,
    kSfixed64 = 16, kSint32 = 17, kSint64 = 18,
};

}  // namespace

FieldKind field_kind_of(const meshtastic::FieldDescriptorProto& field) {
    FieldKind kind;
    switch (field.type) {
    case kBool:
        kind.type = FieldKind::Bool;
        break;
    // Width, sign and wire encoding are dropped here, so a range check can't rely on the kind
    // alone.
    case kInt32: case kInt64: case kUint32: case kUint64: case kSint32: case kSint64:
    case kFixed32: case kFixed64: case kSfixed32: case kSfixed64:
        kind.type = FieldKind::Int;
        break;
    case kString:
        kind.type = FieldKind::Text;
        break;
    case kBytes:
        kind.type = FieldKind::Bytes;
        break;
    case kEnum:
        kind.type = FieldKind::Enum;
        // A failed lookup isn't an error: the kind stays Enum with an empty list.
        if (const auto* e = setting_schema().find_enum(field.type_name)) kind.values = SettingSchema::enum_values(*e);
        break;
    case kMessage: case kGroup:
        kind.type = FieldKind::Message;
        kind.type_name = field.type_name;
        break;
    default:
        // Takes both floating-point types as well as a type number that no case lists.
        kind.type = FieldKind::Float;
    }
    return kind;
}

}  // namespace zorvi::script
