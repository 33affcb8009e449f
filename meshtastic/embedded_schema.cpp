/*
 * Decodes the schema bytes linked into the program and builds flat lists of its message and enum
 * types by full name. The constructor walks each file and index() descends into nested messages.
 * Look-ups then scan those lists, whose entries point into the decoded set the object owns.
 */
#include "meshtastic/embedded_schema.hpp"

#include <cstdio>
#include <cstdlib>

namespace zorvi::meshtastic {

namespace detail {
// Without extern, a const at namespace scope would be private to this source file and could not
// refer to a definition elsewhere.
extern const std::size_t kEmbeddedSchemaSize;
extern const std::uint8_t kEmbeddedSchema[];
}  // namespace detail

std::span<const std::uint8_t> embedded_descriptor_set() noexcept {
    return {detail::kEmbeddedSchema, detail::kEmbeddedSchemaSize};
}

EmbeddedSchema::EmbeddedSchema(FileDescriptorSet set) : set_(std::move(set)) {
    // Pointers into set_ stay valid: nothing changes it after this constructor.
    for (const auto& file : set_.file) {
        // Full names start with a dot: package meshtastic and a top-level type User give
        // ".meshtastic.User".
        const std::string prefix = "." + file.package;
        for (const auto& e : file.enum_type) enums_.emplace_back(prefix + "." + e.name, &e);
        for (const auto& m : file.message_type) index(m, prefix);
    }
}

template <class Descriptor>
void EmbeddedSchema::index(const Descriptor& message, const std::string& prefix) {
    const std::string full = prefix + "." + message.name;
    for (const auto& e : message.enum_type) enums_.emplace_back(full + "." + e.name, &e);
    // A descriptor type with no nested_type member ends the recursion at compile time.
    if constexpr (requires { message.nested_type; })
        for (const auto& nested : message.nested_type) index(nested, full);
    // Added after the recursion, which puts nested messages ahead of their parent.
    messages_.emplace_back(full, MessageType{message.name, &message.field, &message.oneof_decl});
}

// The returned pointer lasts as long as the schema object, since messages_ does not change after
// construction.
const MessageType* EmbeddedSchema::find_message(std::string_view full_name) const noexcept {
    for (const auto& [name, m] : messages_)
        if (name == full_name) return &m;
    return nullptr;
}

const EnumDescriptorProto* EmbeddedSchema::find_enum(std::string_view full_name) const noexcept {
    for (const auto& [name, e] : enums_)
        if (name == full_name) return e;
    return nullptr;
}

// Searches only the message's own fields, not those of nested types.
const FieldDescriptorProto* EmbeddedSchema::find_field(const MessageType& message, std::string_view name) noexcept {
    for (const auto& f : *message.fields)
        if (f.name == name) return &f;
    return nullptr;
}

std::vector<std::pair<std::string, std::int32_t>> EmbeddedSchema::enum_values(const EnumDescriptorProto& e) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    out.reserve(e.value.size());
    for (const auto& v : e.value) out.emplace_back(v.name, v.number);
    return out;
}

const EmbeddedSchema& embedded_schema() {
    // Initialised once, with concurrent first callers waiting.
    static const EmbeddedSchema schema = []() -> EmbeddedSchema {
        const auto bytes = embedded_descriptor_set();
        auto set = schema_view::file_descriptor_set_decode(bytes);
        if (!set) {
            std::fputs("descriptor set\n", stderr);
            std::abort();
        }
        // The result is constructed directly in the static, with no copy or move, so the pointers
        // taken into set_ stay right.
        return EmbeddedSchema(std::move(*set));
    }();
    return schema;
}

}  // namespace zorvi::meshtastic
