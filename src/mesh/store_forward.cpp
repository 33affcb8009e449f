/*
 * Turns received store-and-forward packets into router sightings, status notices or stored
 * messages, and builds the bytes of a history request. An incoming packet first has its request
 * code normalised, then may refresh its sender in the mesh's router table, and then goes either to
 * the replay path or to a "storeForward" notice. A replayed text is filed in a conversation and
 * announced like a received message. Codes without a branch here end in success with nothing
 * published. The router list is read back from the same table that the packet handler fills.
 */
#include "mesh/store_forward.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mesh/packet_text.hpp"
#include "meshtastic/addresses.hpp"
#include "store/stored_message.hpp"

namespace zorvi::mesh {
namespace {

using nlohmann::json;
using RR = meshtastic::StoreAndForward::RequestResponse;
using Case = meshtastic::StoreAndForward::Variant::Case;

// Folds codes outside the accepted ranges into UNSET, so 10 or 200 matches none of the later
// comparisons and the packet is dropped without an error.
std::int32_t normalised(std::int32_t rr) {
    if ((rr >= 0 && rr <= 9) || (rr >= 64 && rr <= 68) || rr == 106) return rr;
    return RR::UNSET;
}

// Answers that only a working router sends; pings and errors may come from anyone.
bool is_router_answer(std::int32_t rr) {
    return rr == RR::ROUTER_HEARTBEAT || (rr >= RR::ROUTER_PONG && rr <= RR::ROUTER_TEXT_BROADCAST);
}

json stats_json(const meshtastic::StoreAndForward::Statistics& s) {
    json out = json::object();
    // Zero counters are left out, so a reader has to take a missing member as 0.
    const auto put = [&](const char* name, std::uint32_t v) {
        if (v != 0) out[name] = v;
    };
    put("messagesTotal", s.messages_total);
    put("messagesSaved", s.messages_saved);
    put("messagesMax", s.messages_max);
    put("upTime", s.up_time);
    put("requests", s.requests);
    put("requestsHistory", s.requests_history);
    if (s.heartbeat) out["heartbeat"] = true;
    put("returnMax", s.return_max);
    put("returnWindow", s.return_window);
    return out;
}

Status store_replay(Mesh& mesh, const meshtastic::MeshPacket& p, std::int32_t rr, const meshtastic::Bytes& text,
                    std::uint32_t original_id, std::uint32_t me, const std::shared_ptr<store::Store>& store) {
    store::StoredMessage m;
    // The broadcast test comes first, so a channel text goes to its channel whoever sent it. A
    // direct text is filed under the other party: with `me` 5, both 5 to 9 and 9 to 5 land in
    // "dm:9".
    if (p.to == meshtastic::broadcast_address || rr == RR::ROUTER_TEXT_BROADCAST) {
        m.conv = fmt::format("ch:{}", p.channel);
    } else if (p.from == me) {
        m.conv = fmt::format("dm:{}", p.to);
    } else {
        m.conv = fmt::format("dm:{}", p.from);
    }
    // The original id ties the replay to the message as first sent; 0 means none was given, and
    // the replaying packet's own id stands in.
    m.packet_id = original_id != 0 ? original_id : p.id;
    m.from = p.from;
    m.to = rr == RR::ROUTER_TEXT_BROADCAST ? meshtastic::broadcast_address : p.to;
    m.channel = p.channel;
    m.text = utf8_lossy(text);
    // Widened to 64 bits before the multiplication, because seconds such as 1700000000 times 1000
    // don't fit in 32 bits. A missing or zero receive time falls back to the mesh clock.
    m.time = p.rx_time && *p.rx_time != 0 ? static_cast<std::int64_t>(*p.rx_time) * 1000 : mesh.now_ms();
    m.outgoing = false;
    m.status = "received";
    m.pki = p.pki_encrypted;
    if (!store) {
        mesh.notify("message", store::serialize_stored_message_value(m));
        return {};
    }
    auto stored = store->insert_message(m);
    if (!stored) return fail(stored.error());
    // An insert that succeeds but hands back no message is not announced, and the call still
    // reports success.
    if (*stored) mesh.notify("message", store::serialize_stored_message_value(**stored));
    return {};
}

}  // namespace

Status handle_store_forward_packet(Mesh& mesh, const meshtastic::MeshPacket& p, const meshtastic::StoreAndForward& sf,
                                   std::uint32_t me, const std::shared_ptr<store::Store>& store) {
    const auto rr = normalised(sf.rr);
    // Done before the variant is examined, so a replayed text also counts as hearing the router.
    // This node's own packets never enter the table.
    if (is_router_answer(rr) && p.from != me) mesh.router_heard(p.from, mesh.now_ms());

    const auto which = sf.variant.which();
    if (which == Case::text && (rr == RR::ROUTER_TEXT_DIRECT || rr == RR::ROUTER_TEXT_BROADCAST))
        return store_replay(mesh, p, rr, *sf.variant.text(), sf.original_id, me, store);

    json note = {{"router", p.from}};
    if (rr == RR::ROUTER_ERROR) {
        note["kind"] = "error";
    } else if (rr == RR::ROUTER_HEARTBEAT) {
        note["kind"] = "heartbeat";
    } else if (rr == RR::ROUTER_BUSY) {
        // From here on, the code and the variant must agree: a stats or history code with another
        // payload publishes nothing.
        note["kind"] = "busy";
    } else if (rr == RR::ROUTER_STATS && which == Case::stats) {
        note["kind"] = "stats";
        note["stats"] = stats_json(*sf.variant.stats());
    } else if (rr == RR::ROUTER_HISTORY && which == Case::history) {
        const auto& h = *sf.variant.history();
        note["kind"] = "history";
        note["messages"] = h.history_messages;
        // Whole minutes, rounded down: a window of 90000 gives 1.
        note["minutes"] = h.window / 60000;
    } else {
        return {};
    }
    mesh.notify("storeForward", note);
    return {};
}

json store_forward_routers(const Mesh& mesh) {
    auto routers = mesh.routers();
    // The newest time sorts first; routers heard at the same time keep the order in which the mesh
    // listed them.
    std::stable_sort(routers.begin(), routers.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    json out = json::array();
    for (const auto& [node, heard] : routers) out.push_back({{"heard", heard}, {"node", node}});
    return out;
}

// Writes the protobuf wire form by hand. For 300 minutes the inner message is 10 AC 02, so the
// output ends in 1A 03 10 AC 02; for 0 it ends in 1A 00, an empty but present history member.
meshtastic::Bytes store_forward_history_request(std::uint32_t minutes) {
    meshtastic::Bytes window;
    if (minutes != 0) {
        window.push_back(0x10);
        // Varint encoding, low seven bits first, with the top bit marking that more follow: 300
        // leaves 0x2C, sent as 0xAC, and then 2, which ends the loop.
        for (auto v = minutes; ; v >>= 7) {
            if (v < 0x80) {
                window.push_back(static_cast<std::uint8_t>(v));
                break;
            }
            window.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
        }
    }
    // Both the request code and the length are written as single bytes, which holds while they
    // stay below 128. The inner message is at most six bytes: one tag and a five-byte varint.
    meshtastic::Bytes out = {0x08, static_cast<std::uint8_t>(RR::CLIENT_HISTORY), 0x1A,
                             static_cast<std::uint8_t>(window.size())};
    out.insert(out.end(), window.begin(), window.end());
    return out;
}

}  // namespace zorvi::mesh
