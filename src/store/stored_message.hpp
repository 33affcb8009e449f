#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"
#include "util/error.hpp"

namespace zorvi::store {

// One row of `messages`: a text message or an emoji reaction, received or sent.
struct StoredMessage {
    std::int64_t id = 0;
    std::string conv;  // "ch:" and a channel index, or "dm:" and the other node's number
    std::uint32_t packet_id = 0;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint32_t channel = 0;
    std::string text;
    std::int64_t time = 0;  // Unix ms
    bool outgoing = false;
    std::string status;
    std::optional<std::string> error;
    std::optional<float> snr;
    std::optional<std::int32_t> rssi;
    std::optional<std::uint32_t> hops;
    bool via_mqtt = false;
    bool pki = false;
    std::uint32_t reply_id = 0;
    bool emoji = false;

    friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// A status only moves to one of equal or higher rank; unknown texts rank 0.
int status_rank(std::string_view status);

// Every query returning StoredMessage rows selects exactly these columns, in this order.
inline constexpr std::string_view message_columns =
    "id, conv, packet_id, from_node, to_node, channel, text, time, outgoing, status, error, snr, rssi, "
    "hops, via_mqtt, pki, reply_id, emoji";

// Reads the current row of a statement that selected `message_columns`.
Result<StoredMessage> read_message_row(const sql::Stmt& row);

// The JSON value (members sorted by name), for mesh events.
nlohmann::json serialize_stored_message_value(const StoredMessage& m);
// The compact JSON text in field order, for command replies and message lists.
std::string serialize_stored_message(const StoredMessage& m);
// The same text form as an ordered value, for embedding in larger replies.
nlohmann::ordered_json stored_message_ordered(const StoredMessage& m);

// A 32-bit float as the double its shortest decimal spells, so JSON shows 6.1 rather than
// 6.099999904632568; nullopt when it is not finite (written as null).
std::optional<double> json_float(float value);

}  // namespace zorvi::store
