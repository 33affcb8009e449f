/*
 * Converts a connection target between the JSON of a connect request, the Target variant, and the
 * forms used in logs and events. Parsing is lenient about missing or mistyped members but refuses
 * an unknown kind, a host with a scheme and a port that is too large. Empty ports, ids and hosts
 * pass through, so a parsed target is not yet known to be usable.
 */
#include "radio/target.hpp"

#include <fmt/format.h>

namespace zorvi::radio {
namespace {

// A member of the wrong type counts as missing. A value that is no object therefore has an empty
// kind and ends as an unknown connection type.
std::string text_member(const nlohmann::json& value, const char* name) {
    if (!value.is_object()) return {};
    auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

Result<Target> target_from_json(const nlohmann::json& value) {
    std::string kind = text_member(value, "kind");
    if (kind == "serial") return SerialTarget{text_member(value, "port")};
    if (kind == "ble") return BleTarget{text_member(value, "id"), text_member(value, "name")};
    if (kind != "tcp") return fail(fmt::format("Unknown connection type {}", kind));

    TcpTarget tcp{text_member(value, "host"), default_tcp_port};
    // Looking the whole text up as a host name would only fail later with a puzzling sentence.
    if (auto scheme = host_with_scheme(tcp.host)) return fail(*scheme);
    auto port = value.find("port");
    // A negative, fractional or textual port fails this test and leaves 4403 in place. Testing the
    // sign first matters, since the unsigned read below would turn -1 into a huge number.
    if (port != value.end() && (port->is_number_unsigned() || (port->is_number_integer() && *port >= 0))) {
        // Read wide so the range check sees the real number: 70000 cut to 16 bits would become
        // 4464.
        auto number = port->get<std::uint64_t>();
        // Keeping only the low 16 bits would quietly connect somewhere else.
        if (number > 65535) return fail(fmt::format("The TCP port {} is out of range; ports go up to 65535", number));
        tcp.port = static_cast<std::uint16_t>(number);
    }
    return tcp;
}

std::optional<std::string> host_with_scheme(std::string_view host) {
    const auto at = host.find("://");
    if (at == std::string_view::npos) return std::nullopt;
    return fmt::format("Type only the radio's address, such as 10.0.0.5 or 10.0.0.5:4403, without \"{}\" in front",
                       host.substr(0, at + 3));
}

std::string target_text(const Target& target) {
    return std::visit(
        [](const auto& t) -> std::string {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, SerialTarget>) {
                return fmt::format("serial {}", t.port);
            } else if constexpr (std::is_same_v<T, TcpTarget>) {
                return fmt::format("tcp {}:{}", t.host, t.port);
            } else {
                // Takes whatever is neither serial nor TCP, so a further alternative in Target
                // needs its own branch here and in target_to_json.
                return fmt::format("Bluetooth {} ({})", t.name, t.id);
            }
        },
        target);
}

nlohmann::ordered_json target_to_json(const Target& target) {
    return std::visit(
        [](const auto& t) -> nlohmann::ordered_json {
            using T = std::decay_t<decltype(t)>;
            // The ordered type keeps insertion order, which is what puts "kind" first in the
            // output.
            nlohmann::ordered_json out;
            if constexpr (std::is_same_v<T, SerialTarget>) {
                out["kind"] = "serial";
                out["port"] = t.port;
            } else if constexpr (std::is_same_v<T, TcpTarget>) {
                out["kind"] = "tcp";
                out["host"] = t.host;
                out["port"] = t.port;
            } else {
                out["kind"] = "ble";
                out["id"] = t.id;
                out["name"] = t.name;
            }
            return out;
        },
        target);
}

nlohmann::ordered_json target_to_json(const std::optional<Target>& target) {
    return target ? target_to_json(*target) : nlohmann::ordered_json(nullptr);
}

}  // namespace zorvi::radio
