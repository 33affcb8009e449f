#include "store/stored_message.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace zorvi::store {

int status_rank(std::string_view status) {
    if (status == "sent" || status == "failed" || status == "unconfirmed") return 1;
    if (status == "delivered") return 2;
    return 0;
}

Result<StoredMessage> read_message_row(const sql::Stmt& row) {
    StoredMessage m;
    auto u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
#define ZORVI_TRY_COL(var, expr) \
    auto var = (expr);           \
    if (!var) return fail(var.error());
    ZORVI_TRY_COL(id, row.int64(0))
    ZORVI_TRY_COL(conv, row.text(1))
    ZORVI_TRY_COL(packet, row.int64(2))
    ZORVI_TRY_COL(from, row.int64(3))
    ZORVI_TRY_COL(to, row.int64(4))
    ZORVI_TRY_COL(channel, row.int64(5))
    ZORVI_TRY_COL(text, row.text(6))
    ZORVI_TRY_COL(time, row.int64(7))
    ZORVI_TRY_COL(outgoing, row.int64(8))
    ZORVI_TRY_COL(status, row.text(9))
    ZORVI_TRY_COL(error, row.optional_text(10))
    ZORVI_TRY_COL(snr, row.optional_real(11))
    ZORVI_TRY_COL(rssi, row.optional_int64(12))
    ZORVI_TRY_COL(hops, row.optional_int64(13))
    ZORVI_TRY_COL(via_mqtt, row.int64(14))
    ZORVI_TRY_COL(pki, row.int64(15))
    ZORVI_TRY_COL(reply, row.int64(16))
    ZORVI_TRY_COL(emoji, row.int64(17))
#undef ZORVI_TRY_COL
    m.id = *id;
    m.conv = std::move(*conv);
    m.packet_id = u32(*packet);
    m.from = u32(*from);
    m.to = u32(*to);
    m.channel = u32(*channel);
    m.text = std::move(*text);
    m.time = *time;
    m.outgoing = *outgoing != 0;
    m.status = std::move(*status);
    m.error = std::move(*error);
    if (*snr) m.snr = static_cast<float>(**snr);
    if (*rssi) m.rssi = static_cast<std::int32_t>(**rssi);
    if (*hops) m.hops = u32(**hops);
    m.via_mqtt = *via_mqtt != 0;
    m.pki = *pki != 0;
    m.reply_id = u32(*reply);
    m.emoji = *emoji != 0;
    return m;
}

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
    return stored_message_ordered(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zorvi::store
