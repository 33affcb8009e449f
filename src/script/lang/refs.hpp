#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zorvi::script {

// Whole seconds, always more than zero once parsed.
using Duration = std::uint64_t;

// Minutes since local midnight, 0 to 1439.
using TimeOfDay = std::uint32_t;

// A node as a script names it: its number, or a name matched against long and short names when
// the script runs.
struct NodeRef {
    std::variant<std::uint32_t, std::string> value;

    static NodeRef number(std::uint32_t n) { return {n}; }
    static NodeRef name(std::string s) { return {std::move(s)}; }
    friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// A channel as a script names it: its index, or its name.
struct ChannelRef {
    std::variant<std::uint32_t, std::string> value;

    static ChannelRef index(std::uint32_t i) { return {i}; }
    static ChannelRef name(std::string s) { return {std::move(s)}; }
    friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
};

}  // namespace zorvi::script
