#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvi/descriptor_view.codec.hpp"

namespace zorvi::meshtastic {

using schema_view::EnumDescriptorProto;
using schema_view::FieldDescriptorProto;
using schema_view::FileDescriptorSet;
using schema_view::OneofDescriptorProto;

// The compiled Meshtastic schema that the program carries: a serialised FileDescriptorSet of the
// files under schema/meshtastic, each after its imports, with their source information.
std::span<const std::uint8_t> embedded_descriptor_set() noexcept;

// One message type of the schema, whatever its nesting level.
struct MessageType {
    std::string name;
    const std::vector<FieldDescriptorProto>* fields = nullptr;
    const std::vector<OneofDescriptorProto>* oneofs = nullptr;
};

// The embedded schema decoded once, with every message and enum type listed by full name
// (".meshtastic.Config.LoRaConfig.ModemPreset"), nested types before the type that holds them.
// Read-only after building; shared by all threads.
class EmbeddedSchema {
public:
    explicit EmbeddedSchema(FileDescriptorSet set);
    EmbeddedSchema(const EmbeddedSchema&) = delete;
    EmbeddedSchema& operator=(const EmbeddedSchema&) = delete;

    const FileDescriptorSet& descriptor_set() const noexcept { return set_; }
    const std::vector<std::pair<std::string, MessageType>>& messages() const noexcept { return messages_; }
    const std::vector<std::pair<std::string, const EnumDescriptorProto*>>& enums() const noexcept {
        return enums_;
    }

    // Exact, case-sensitive look-ups, first match in list order; nullptr when nothing matches.
    const MessageType* find_message(std::string_view full_name) const noexcept;
    const EnumDescriptorProto* find_enum(std::string_view full_name) const noexcept;
    static const FieldDescriptorProto* find_field(const MessageType& message, std::string_view name) noexcept;
    // The enum's values as (name, number) in schema order.
    static std::vector<std::pair<std::string, std::int32_t>> enum_values(const EnumDescriptorProto& e);

private:
    template <class Descriptor>
    void index(const Descriptor& message, const std::string& prefix);

    FileDescriptorSet set_;
    std::vector<std::pair<std::string, MessageType>> messages_;
    std::vector<std::pair<std::string, const EnumDescriptorProto*>> enums_;
};

// Decodes the embedded set on first use (other threads wait for it) and returns the same index
// afterwards. A set that does not decode is a build fault: the process stops with "descriptor set".
const EmbeddedSchema& embedded_schema();

}  // namespace zorvi::meshtastic
