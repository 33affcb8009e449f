#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "meshtastic/embedded_schema.hpp"

namespace zorvi::script {

// An enum's values as (name, number) in schema order.
using EnumValues = std::vector<std::pair<std::string, std::int32_t>>;

// What kind of value a schema field holds, as far as a typed setting word is concerned.
struct FieldKind {
    enum Type { Bool, Int, Float, Text, Bytes, Enum, Message };

    Type type = Float;
    EnumValues values;       // Enum: its values; empty when the schema lacks the enum
    std::string type_name;   // Message: the field's full type name

    friend bool operator==(const FieldKind&, const FieldKind&) = default;
};

// By the field's descriptor type; a field without a type counts as Float.
FieldKind field_kind_of(const meshtastic::FieldDescriptorProto& field);

}  // namespace zorvi::script
