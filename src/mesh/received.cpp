/*
 * Turns one received packet into history rows and notifications. handle_mesh_packet takes a
 * decoded packet through a fixed order: reports from this radio itself, the receipt for a packet
 * addressed to it, the sender's node row, then the handling of the port, in store_text,
 * routing_answer or the waypoint and store-and-forward handlers. The history may be absent;
 * storing is then skipped, though some notifications still go out. A payload that doesn't decode
 * is passed over without an error, whereas a failed insert or update made here is returned at
 * once.
 */
#include "mesh/received.hpp"

#include <fmt/format.h>

#include "mesh/delivery.hpp"
#include "mesh/packet_text.hpp"
#include "mesh/store_forward.hpp"
#include "mesh/waypoints.hpp"
#include "meshtastic/json.hpp"
#include "radio/routing.hpp"
#include "store/stored_message.hpp"
#include "util/try.hpp"

namespace zorvi::mesh {
namespace {

using Port = meshtastic::PortNum;

constexpr const char* no_repeat_text =
    "Sent, but no other radio repeated it, so there's no confirmation anyone heard it";

struct Derived {
    std::optional<std::uint32_t> hops;
    std::optional<float> snr;
    std::optional<std::int32_t> rssi;
};

// An SNR or RSSI of 0 counts as not measured and stays empty, so it isn't stored as a real
// reading. format_packet_line leaves out the same values.
Derived derive(const meshtastic::MeshPacket& p) {
    Derived d;
    d.hops = hops_of(p);
    if (p.rx_snr != 0) d.snr = p.rx_snr;
    if (p.rx_rssi && *p.rx_rssi != 0) d.rssi = *p.rx_rssi;
    return d;
}

// Carries a failed conversion over as this program's error, keeping its text, so callers can
// return it directly. A payload that decodes but can't be converted therefore ends
// handle_mesh_packet, unlike one that doesn't decode.
template <class T>
Result<nlohmann::json> as_json(const T& converted) {
    if (!converted) return fail(converted.error().message());
    return *converted;
}

Status store_text(Mesh& mesh, const std::shared_ptr<store::Store>& store, std::uint32_t me,
                  const meshtastic::MeshPacket& p, const meshtastic::Data& data, const Derived& d) {
    store::StoredMessage m;
    // A direct message is filed under the other party. With me = 26, a packet from 26 to 42 and
    // one from 42 to 26 both go to "dm:42". The number is decimal, as send_to_conversation parses
    // it.
    if (p.to == meshtastic::broadcast_address) {
        m.conv = fmt::format("ch:{}", p.channel);
    } else if (p.from == me) {
        m.conv = fmt::format("dm:{}", p.to);
    } else {
        m.conv = fmt::format("dm:{}", p.from);
    }
    m.packet_id = p.id;
    m.from = p.from;
    m.to = p.to;
    m.channel = p.channel;
    m.text = utf8_lossy(data.payload);
    // rx_time is in seconds and the history in milliseconds. The value is widened before the
    // multiplication, which would wrap in 32 bits. A missing or zero time is replaced by the
    // current one.
    m.time = p.rx_time && *p.rx_time != 0 ? static_cast<std::int64_t>(*p.rx_time) * 1000 : mesh.now_ms();
    m.outgoing = false;
    m.status = "received";
    m.snr = d.snr;
    m.rssi = d.rssi;
    m.hops = d.hops;
    m.via_mqtt = p.via_mqtt;
    m.pki = p.pki_encrypted;
    m.reply_id = data.reply_id;
    m.emoji = data.emoji != 0;
    // Without a history the message still reaches the front end, only unsaved.
    if (!store) {
        mesh.notify("message", store::serialize_stored_message_value(m));
        return {};
    }
    auto stored = store->insert_message(m);
    if (!stored) return fail(stored.error());
    // An empty result publishes nothing; otherwise the row goes out as the store returned it, not
    // as built above.
    if (*stored) mesh.notify("message", store::serialize_stored_message_value(**stored));
    return {};
}

Status routing_answer(Mesh& mesh, store::Store& store, std::uint32_t me, const meshtastic::MeshPacket& p,
                      const meshtastic::Data& data, const Derived& d) {
    auto routing = meshtastic::routing_decode(data.payload);
    if (!routing) return {};
    // Stays 0, the acknowledgement case, unless the answer gives a reason that is_routing_failure
    // accepts. The test for > 0 comes before the cast, which would turn a negative reason into a
    // large number.
    std::uint32_t err = 0;
    if (const auto* reason = routing->variant.error_reason();
        reason && *reason > 0 && radio::is_routing_failure(static_cast<std::uint32_t>(*reason)))
        err = static_cast<std::uint32_t>(*reason);

    auto delivery = store.delivery(data.request_id);
    if (!delivery) return fail(delivery.error());
    // A packet without a delivery row, such as one from send_packet_acked, has no event list to
    // add to, so its answer takes a separate path.
    if (!*delivery) return fail_untracked_message(mesh.sink(), store, data.request_id, err);

    store::Event e;
    e.t = mesh.now_ms();
    // Who answers decides what an acknowledgement means: from this radio it says that a repeat was
    // heard, from the addressee that the packet arrived, and from another node it is a plain
    // "ack".
    if (err == meshtastic::Routing_Error::NONE) {
        if (p.from == me) {
            e.kind = "repeated";
        } else if (p.from == (*delivery)->to_node) {
            e.kind = "confirmed";
            e.by = p.from;
            e.hops = d.hops;
            e.relay = p.relay_node;
            e.via = resolve_relay_node(store, me, p.relay_node);
            e.snr = d.snr;
            e.rssi = d.rssi;
        } else {
            e.kind = "ack";
            e.by = p.from;
            e.hops = d.hops;
        }
    } else if ((*delivery)->to_node == meshtastic::broadcast_address && p.from == me &&
               (err == meshtastic::Routing_Error::TIMEOUT || err == meshtastic::Routing_Error::MAX_RETRANSMIT)) {
        // For a broadcast, a timeout reported by this radio means only that no repeat was heard.
        // The message becomes "unconfirmed" with an explanation, and the event is "noConfirmation"
        // rather than "error".
        auto moved = store.update_message_status(data.request_id, "unconfirmed", std::string(no_repeat_text));
        if (!moved) return fail(moved.error());
        if (*moved) mesh.notify("status", store::serialize_stored_message_value(**moved));
        e.kind = "noConfirmation";
        e.code = radio::routing_error_name(err);
        e.by = p.from;
        e.detail = "noRepeat";
    } else {
        e.kind = "error";
        e.code = radio::routing_error_name(err);
        e.by = p.from;
        e.hops = d.hops;
    }
    return record_delivery_event(mesh.sink(), store, me, data.request_id, e);
}

}  // namespace

// Relays lower hop_limit while hop_start keeps the first value, so 3 and 1 give 2 hops. Both are
// unsigned: without the second test, 1 and 3 would wrap to a huge count.
std::optional<std::uint32_t> hops_of(const meshtastic::MeshPacket& p) {
    if (p.hop_start == 0 || p.hop_start < p.hop_limit) return std::nullopt;
    return p.hop_start - p.hop_limit;
}

Status handle_mesh_packet(Mesh& mesh, std::uint32_t me, const meshtastic::MeshPacket& p) {
    const auto* data = p.payload_variant.decoded();
    // A packet still encrypted ends here, so it doesn't even refresh the sender's lastHeard.
    if (!data) return {};
    auto store = mesh.history();
    // An unknown port becomes 0, which matches no branch below, yet the packet still counts for
    // the receipt and the node row. The receipt keeps the number as sent.
    const std::int32_t port = port_num_known(data->portnum) ? data->portnum : 0;
    const auto d = derive(p);
    const bool from_other = p.from != me && p.from != 0;

    if (p.from == me) {
        if (port == Port::POSITION_APP) {
            if (auto pos = decode_position(data->payload)) {
                auto j = as_json(meshtastic::position_to_json(*pos));
                if (!j) return fail(j.error());
                mesh.notify("selfPosition", *j);
            }
        } else if (port == Port::TELEMETRY_APP && store) {
            if (auto t = meshtastic::telemetry_decode(data->payload)) {
                auto j = as_json(meshtastic::telemetry_to_json(*t));
                if (!j) return fail(j.error());
                TRY(store->insert_telemetry(me, *j));
                mesh.notify("telemetry", {{"num", me}, {"time", mesh.now_ms()}, {"data", *j}});
            }
        }
    }

    // Routing answers get no receipt: they report on a packet sent earlier and become delivery
    // events further down.
    if (p.to == me && from_other && port != Port::ROUTING_APP && store) {
        store::Receipt r;
        r.packet_id = p.id;
        r.from_node = p.from;
        r.time = mesh.now_ms();
        r.port = data->portnum;
        r.pki = p.pki_encrypted;
        r.snr = d.snr;
        r.hops = d.hops;
        TRY(store->insert_receipt(r));
    }

    if (from_other) {
        // Holds only what this packet tells, and goes to upsert_node in one call. lastHeard is in
        // seconds, unlike the other times here.
        nlohmann::json patch = {{"lastHeard", mesh.now_ms() / 1000}};
        if (d.snr) patch["snr"] = store::json_float(*d.snr) ? nlohmann::json(*store::json_float(*d.snr)) : nullptr;
        if (d.hops) patch["hopsAway"] = *d.hops;
        if (p.via_mqtt) patch["viaMqtt"] = true;
        if (port == Port::POSITION_APP) {
            if (auto pos = decode_position(data->payload)) {
                // Exactly 0/0 is taken as no position, but a single zero is accepted, so a place
                // on the equator still counts.
                const bool valid = pos->latitude_i && pos->longitude_i && (*pos->latitude_i != 0 || *pos->longitude_i != 0);
                if (valid) {
                    auto j = as_json(meshtastic::position_to_json(*pos));
                    if (!j) return fail(j.error());
                    patch["position"] = *j;
                    // The integers count units of 1e-7 degrees: 525200000 is stored as 52.52.
                    if (store)
                        TRY(store->insert_position(p.from, *pos->latitude_i * 1e-7, *pos->longitude_i * 1e-7,
                                                   pos->altitude, pos->precision_bits));
                }
            }
        } else if (port == Port::NODEINFO_APP) {
            if (auto user = meshtastic::user_decode(data->payload)) {
                auto j = as_json(meshtastic::user_to_json(*user));
                if (!j) return fail(j.error());
                patch["user"] = *j;
            }
        } else if (port == Port::TELEMETRY_APP) {
            if (auto t = meshtastic::telemetry_decode(data->payload)) {
                auto j = as_json(meshtastic::telemetry_to_json(*t));
                if (!j) return fail(j.error());
                // Only the device metrics go into the node row; the history and the notification
                // get the whole telemetry.
                if (auto dm = j->find("deviceMetrics"); dm != j->end()) patch["deviceMetrics"] = *dm;
                if (store) {
                    TRY(store->insert_telemetry(p.from, *j));
                    mesh.notify("telemetry", {{"num", p.from}, {"time", mesh.now_ms()}, {"data", *j}});
                }
            }
        }
        // Done before the port's own handling, so the sender's row exists by the time its text
        // message is stored and published.
        if (store) {
            auto node = store->upsert_node(p.from, patch, true);
            if (!node) return fail(node.error());
            mesh.notify("node", store::stored_node_value(*node));
        }
    }

    if (port == Port::TEXT_MESSAGE_APP) return store_text(mesh, store, me, p, *data, d);
    if (port == Port::ROUTING_APP && data->request_id != 0 && store)
        return routing_answer(mesh, *store, me, p, *data, d);
    if (port == Port::WAYPOINT_APP) {
        auto waypoint = meshtastic::waypoint_decode(data->payload);
        if (!waypoint) return {};
        return handle_waypoint_packet(mesh, p.from, p.channel, *waypoint, store);
    }
    if (port == Port::STORE_FORWARD_APP) {
        auto message = meshtastic::store_and_forward_decode(data->payload);
        if (!message) return {};
        return handle_store_forward_packet(mesh, p, *message, me, store);
    }
    return {};
}

// The arguments are references, so the caller must keep them alive until this finishes. It can
// suspend only while asking for the node number; the handling itself runs through in one go.
asio::awaitable<Status> handle_mesh_packet(Mesh& mesh, radio::Session& session, const meshtastic::MeshPacket& p) {
    const auto me = (co_await session.my_node_num()).value_or(0);
    co_return handle_mesh_packet(mesh, me, p);
}

// A relay is known only by the last byte of its number, so several nodes can fit: 0x11a and 0x21a
// both match 0x1a. A single match is returned as it is. Among several, only a sole one with
// hopsAway 0 counts; two such nodes give none. A failed read also gives none, and the event is
// then recorded without the relay's node.
std::optional<std::uint32_t> resolve_relay_node(store::Store& store, std::uint32_t me, std::uint32_t relay) {
    if (relay == 0) return std::nullopt;
    auto nodes = store.list_nodes();
    if (!nodes) return std::nullopt;
    std::vector<const store::StoredNode*> candidates;
    for (const auto& n : *nodes)
        if ((n.num & 0xFF) == relay && n.num != me) candidates.push_back(&n);
    if (candidates.size() == 1) return candidates.front()->num;
    std::optional<std::uint32_t> direct;
    int direct_count = 0;
    for (const auto* n : candidates) {
        if (!n->info.is_object()) continue;
        auto h = n->info.find("hopsAway");
        if (h != n->info.end() && h->is_number() && h->get<double>() == 0) {
            direct = n->num;
            ++direct_count;
        }
    }
    if (direct_count == 1) return direct;
    return std::nullopt;
}

meshtastic::Bytes encode_position(const meshtastic::Position& position) { return meshtastic::position_encode(position); }

Result<meshtastic::Position> decode_position(std::span<const std::uint8_t> bytes) {
    auto decoded = meshtastic::position_decode(bytes);
    if (!decoded) return fail(decoded.error().text());
    return std::move(*decoded);
}

nlohmann::json u32_array(const std::vector<std::uint32_t>& values) {
    nlohmann::json a = nlohmann::json::array();
    for (auto v : values) a.push_back(v);
    return a;
}

nlohmann::json snr_array(const std::vector<std::int32_t>& quarter_db) {
    nlohmann::json a = nlohmann::json::array();
    // A value of -30 becomes -7.5. The marker is tested first, since it would otherwise read as
    // -32 dB.
    for (auto v : quarter_db) a.push_back(v == -128 ? nlohmann::json(nullptr) : nlohmann::json(v * 0.25));
    return a;
}

nlohmann::json json_array(const std::vector<nlohmann::json>& values) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& v : values) a.push_back(v);
    return a;
}

}  // namespace zorvi::mesh
