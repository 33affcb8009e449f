#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvi/descriptor_view.codec.hpp"

namespace zorvi::meshtastic {

// The compiled Meshtastic schema that the program carries: a serialised FileDescriptorSet of the
// files under schema/meshtastic, each after its imports, with their source information.
std::span<const std::uint8_t> embedded_descriptor_set() noexcept;

// The embedded schema decoded once, with every message and enum type listed by full name
// (".meshtastic.Config.LoRaConfig.ModemPreset"). Read-only after building; shared by all threads.
class EmbeddedSchema {
public:
    explicit EmbeddedSchema(FileDescriptorSet set);

    const FileDescriptorSet& descriptor_set() const noexcept { return set_; }
    const std::vector<std::pair<std::string, const DescriptorProto*>>& messages() const noexcept {
        return messages_;
    }
    const std::vector<std::pair<std::string, const EnumDescriptorProto*>>& enums() const noexcept {
        return enums_;
    }

    // Exact, case-sensitive look-ups; nullptr when nothing matches.
    const DescriptorProto* find_message(std::string_view full_name) const noexcept;
    const EnumDescriptorProto* find_enum(std::string_view full_name) const noexcept;
    static const FieldDescriptorProto* find_field(const DescriptorProto& message,
                                                  std::string_view name) noexcept;
    // The enum's values as (name, number) in schema order.
    static std::vector<std::pair<std::string, std::int32_t>> enum_values(const EnumDescriptorProto& e);

private:
    void index(const DescriptorProto& message, const std::string& prefix);

    FileDescriptorSet set_;
    std::vector<std::pair<std::string, const DescriptorProto*>> messages_;
    std::vector<std::pair<std::string, const EnumDescriptorProto*>> enums_;
};

// Decodes the embedded set on first use (other threads wait for it) and returns the same index
// afterwards. A set that does not decode is a build fault: the process stops with "descriptor set".
const EmbeddedSchema& embedded_schema();

}  // namespace zorvi::meshtastic
