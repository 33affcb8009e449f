#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace zorvi::radio {

inline constexpr std::uint16_t default_tcp_port = 4403;

struct SerialTarget {
    std::string port;
    friend bool operator==(const SerialTarget&, const SerialTarget&) = default;
};

struct TcpTarget {
    std::string host;
    std::uint16_t port = default_tcp_port;
    friend bool operator==(const TcpTarget&, const TcpTarget&) = default;
};

struct BleTarget {
    std::string id;    // the peripheral's identifier
    std::string name;  // shown to the user; plays no part in opening
    friend bool operator==(const BleTarget&, const BleTarget&) = default;
};

// Where a radio is.
using Target = std::variant<SerialTarget, TcpTarget, BleTarget>;

// The connect argument: missing or mistyped members fall back to empty texts and port 4403. Fails
// with "Unknown connection type {kind}", or for a TCP port beyond 65535.
Result<Target> target_from_json(const nlohmann::json& value);

// How the log names a target: "serial /dev/ttyUSB0", "tcp 10.0.0.5:4403", "Bluetooth name (id)".
std::string target_text(const Target& target);

// A host typed with a scheme in front ("http://10.0.0.5"): the sentence telling to type only the
// address; none for a plain host.
std::optional<std::string> host_with_scheme(std::string_view host);

// The form written in events, "kind" first; an absent target is null.
nlohmann::ordered_json target_to_json(const Target& target);
nlohmann::ordered_json target_to_json(const std::optional<Target>& target);

}  // namespace zorvi::radio
