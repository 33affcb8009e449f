#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshtastic/addresses.hpp"
#include "store/sqlite.hpp"
#include "util/error.hpp"

namespace zorvi::store {

// One step of a sent packet's delivery. The field order is also the member order of the stored
// events text.
struct Event {
    std::int64_t t = 0;  // Unix ms when recorded
    std::string kind;
    std::optional<std::string> code;
    std::optional<std::uint32_t> by;
    std::optional<std::uint32_t> hops;
    std::optional<std::uint32_t> relay;
    std::optional<std::uint32_t> via;
    std::optional<float> snr;
    std::optional<std::int32_t> rssi;
    std::optional<std::uint32_t> free;
    std::optional<std::uint32_t> max;
    std::optional<std::string> detail;

    friend bool operator==(const Event&, const Event&) = default;
};

// An event with only its time and kind.
inline Event event_at(std::int64_t t, std::string kind) {
    Event e;
    e.t = t;
    e.kind = std::move(kind);
    return e;
}

// One row of `deliveries`.
struct StoredDelivery {
    std::uint32_t packet_id = 0;
    std::uint32_t from_node = 0;
    std::uint32_t to_node = 0;  // 0xFFFFFFFF for a channel message
    std::uint32_t channel = 0;
    std::int32_t port = 0;
    std::int64_t time = 0;
    std::uint32_t hop_limit = 0;
    bool pki = false;
    std::vector<Event> events;

    friend bool operator==(const StoredDelivery&, const StoredDelivery&) = default;
};

inline constexpr std::string_view delivery_columns =
    "packet_id, from_node, to_node, channel, port, time, hop_limit, pki, events";

// "error", "refused", "confirmed", "sendFailed", "noConfirmation": the kinds that end a story.
bool is_outcome_name(std::string_view kind);

// The compact events text in fixed member order; absent fields are left out, a non-finite snr
// is null.
std::string serialize_delivery_events(const std::vector<Event>& events);
// One element of an events list: an object (any member order, unknown members ignored) or an
// array of the values by position.
Result<Event> read_delivery_event(const nlohmann::json& element);
// A whole events text; a member given twice anywhere is an error.
Result<std::vector<Event>> read_delivery_events(std::string_view text);

// Reads the current row of a statement that selected `delivery_columns`. An unreadable events
// text gives an empty list, not an error.
Result<StoredDelivery> read_stored_delivery(const sql::Stmt& row);

// The JSON value of a delivery (members sorted by name), for replies and notifications.
nlohmann::json serialize_stored_delivery(const StoredDelivery& d);

// How direct messages fared; channel messages are not counted.
struct Tally {
    std::uint32_t sent = 0;
    std::uint32_t confirmed = 0;
    std::uint32_t unconfirmed = 0;
    std::uint32_t failed = 0;
    std::uint32_t waiting = 0;
    std::vector<std::pair<std::string, std::uint32_t>> errors;  // in the order first met

    friend bool operator==(const Tally&, const Tally&) = default;
};

Tally tally_deliveries(const std::vector<StoredDelivery>& deliveries);
// {sent, confirmed, unconfirmed, failed, waiting, errors: [[reason, count]...]} in that order.
nlohmann::ordered_json tally_json(const Tally& tally);

}  // namespace zorvi::store
