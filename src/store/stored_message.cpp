/*
 * Reads a message row into a StoredMessage and writes a StoredMessage as JSON. Reading goes by
 * column position, so it holds only for a query that selects message_columns in their order.
 * Writing runs through one template for both JSON kinds, so the sorted value and the ordered text
 * carry the same members.
 */
#include "store/stored_message.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "util/try.hpp"

namespace zorvi::store {

// The three texts of rank 1 can replace one another, while none of them may follow "delivered" at
// 2.
int status_rank(std::string_view status) {
    if (status == "sent" || status == "failed" || status == "unconfirmed") return 1;
    if (status == "delivered") return 2;
    return 0;
}

Result<StoredMessage> read_message_row(const sql::Stmt& row) {
    StoredMessage m;
    // Keeps the low 32 bits of SQLite's signed 64-bit integer: 4294967295 survives unchanged, and
    // a stored -1 would wrap to that same number instead of failing the read.
    auto u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
    TRY_ASSIGN(id, row.int64(0));
    TRY_ASSIGN(conv, row.text(1));
    TRY_ASSIGN(packet, row.int64(2));
    TRY_ASSIGN(from, row.int64(3));
    TRY_ASSIGN(to, row.int64(4));
    TRY_ASSIGN(channel, row.int64(5));
    TRY_ASSIGN(text, row.text(6));
    TRY_ASSIGN(time, row.int64(7));
    TRY_ASSIGN(outgoing, row.int64(8));
    TRY_ASSIGN(status, row.text(9));
    TRY_ASSIGN(error, row.optional_text(10));
    TRY_ASSIGN(snr, row.optional_real(11));
    TRY_ASSIGN(rssi, row.optional_int64(12));
    TRY_ASSIGN(hops, row.optional_int64(13));
    TRY_ASSIGN(via_mqtt, row.int64(14));
    TRY_ASSIGN(pki, row.int64(15));
    TRY_ASSIGN(reply, row.int64(16));
    TRY_ASSIGN(emoji, row.int64(17));
    m.id = id;
    m.conv = std::move(conv);
    m.packet_id = u32(packet);
    m.from = u32(from);
    m.to = u32(to);
    m.channel = u32(channel);
    m.text = std::move(text);
    m.time = time;
    m.outgoing = outgoing != 0;
    m.status = std::move(status);
    m.error = std::move(error);
    if (snr) m.snr = static_cast<float>(*snr);
    if (rssi) m.rssi = static_cast<std::int32_t>(*rssi);
    if (hops) m.hops = u32(*hops);
    m.via_mqtt = via_mqtt != 0;
    m.pki = pki != 0;
    m.reply_id = u32(reply);
    m.emoji = emoji != 0;
    return m;
}

// The step through text works because fmt's "{}" writes the fewest digits that still read back as
// the same float.
std::optional<double> json_float(float value) {
    if (!std::isfinite(value)) return std::nullopt;
    return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

namespace {

template <class Json>
Json build(const StoredMessage& m) {
    auto opt = [](const auto& v) -> Json {
        if (!v) return nullptr;
        return Json(*v);
    };
    Json j = Json::object();
    j["id"] = m.id;
    j["conv"] = m.conv;
    j["packetId"] = m.packet_id;
    j["fromNode"] = m.from;
    j["toNode"] = m.to;
    j["channel"] = m.channel;
    j["text"] = m.text;
    j["time"] = m.time;
    j["outgoing"] = m.outgoing;
    j["status"] = m.status;
    j["error"] = opt(m.error);
    // Null has two causes here: no snr at all, or one that json_float turns down as not finite.
    j["snr"] = m.snr ? opt(json_float(*m.snr)) : Json(nullptr);
    j["rssi"] = opt(m.rssi);
    j["hops"] = opt(m.hops);
    j["viaMqtt"] = m.via_mqtt;
    j["pki"] = m.pki;
    j["replyId"] = m.reply_id;
    j["emoji"] = m.emoji;
    return j;
}

}  // namespace

nlohmann::json serialize_stored_message_value(const StoredMessage& m) { return build<nlohmann::json>(m); }

nlohmann::ordered_json stored_message_ordered(const StoredMessage& m) { return build<nlohmann::ordered_json>(m); }

std::string serialize_stored_message(const StoredMessage& m) {
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw on them.
    return stored_message_ordered(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zorvi::store
