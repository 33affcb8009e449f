/*
 * Turns console lines of the radio into delivery events. `watch_radio_log` receives the lines and
 * hands each to `handle_radio_log_line`, which lets `parse_relay_line` extract a sighting and
 * records it in the open history under the packet's id. Id and relay are required, while the
 * signal values are optional, so a line with an unreadable SNR still yields an event.
 */
#include "mesh/log_watcher.hpp"

#include <charconv>
#include <variant>

#include "logging/log.hpp"
#include "mesh/delivery.hpp"
#include "mesh/received.hpp"

namespace zorvi::mesh {
namespace {

constexpr std::string_view phrase = "rebroadcasting for us";

// The whole text must be the number: from_chars alone would stop at the first stray character.
template <class T>
std::optional<T> whole_number(std::string_view text, int base = 10) {
    T value{};
    const auto* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc{} || at != end) return std::nullopt;
    return value;
}

// One optional "+", then hexadecimal digits.
std::optional<std::uint32_t> read_hex(std::string_view text) {
    // from_chars accepts no leading plus, so it goes first: "+1f" reads as 31, while "1g" or a
    // value beyond 32 bits gives none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
    return whole_number<std::uint32_t>(text, 16);
}

// One optional sign, then decimal digits.
std::optional<std::int32_t> read_int(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // Without this check "+-5" would read as -5, since from_chars takes a minus once the plus
        // is gone.
        if (text.starts_with('-')) return std::nullopt;
    }
    return whole_number<std::int32_t>(text);
}

std::optional<float> read_float(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0;
    const auto* end = text.data() + text.size();
    // Both "-7.25" and "1e1" read; a unit left at the end, as in "7dB", gives none.
    auto [at, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ec != std::errc{} || at != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<RelaySighting> parse_relay_line(std::string_view line) {
    const auto at = line.find(phrase);
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = line.substr(at);
    // An absent key and an unreadable value both come out as none. The return type is spelled out
    // because `nullopt` and the reader's result are different types, which deduction would reject.
    auto read = [&](std::string_view key, auto reader) -> decltype(reader(std::string_view{})) {
        auto value = log_field_value(rest, key);
        if (!value) return std::nullopt;
        return reader(*value);
    };
    RelaySighting s;
    auto id = read("id=0x", read_hex);
    if (!id) return std::nullopt;
    auto relay = read("relay=0x", read_hex);
    if (!relay || *relay == 0) return std::nullopt;
    s.packet_id = *id;
    s.relay = *relay;
    s.snr = read("rxSNR=", read_float);
    s.rssi = read("rxRSSI=", read_int);
    return s;
}

Status handle_radio_log_line(Mesh& mesh, std::string_view line) {
    auto sighting = parse_relay_line(line);
    if (!sighting) return {};
    auto store = mesh.history();
    auto node = mesh.history_node();
    // The history can be taken out between the two calls, so each result is checked. The shared
    // pointer then keeps the store alive until the event is recorded.
    if (!store || !node) return {};
    store::Event e;
    e.t = mesh.now_ms();
    e.kind = "relayHeard";
    e.relay = sighting->relay;
    e.via = resolve_relay_node(*store, *node, sighting->relay);
    e.snr = sighting->snr;
    e.rssi = sighting->rssi;
    return record_delivery_event(mesh.sink(), *store, *node, sighting->packet_id, e);
}

asio::awaitable<void> watch_radio_log(session::Broadcast<std::string>::Reader lines, std::weak_ptr<Mesh> weak) {
    for (;;) {
        auto item = co_await lines.receive();
        if (std::holds_alternative<session::Ended>(item)) co_return;
        const auto* line = std::get_if<std::string>(&item);
        if (!line) continue;  // lines lost to a lag: go on with the next one
        // Locked anew for each line and released before the next wait, so an idle watcher doesn't
        // keep the mesh alive.
        auto mesh = weak.lock();
        if (!mesh) co_return;
        if (auto recorded = handle_radio_log_line(*mesh, *line); !recorded)
            log::warn(log::mesh, "delivery: {}", recorded.error().message());
    }
}

}  // namespace zorvi::mesh
