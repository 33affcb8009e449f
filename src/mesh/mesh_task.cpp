/*
 * Takes messages from the radio off a queue and turns them into history records and notifications.
 * `run_mesh_task` finishes one message before it receives the next and picks the handler by
 * payload kind. The MyNodeInfo handler opens the history; handlers that need a store ask the mesh
 * for it on each message and do nothing while none is open. Packets are marked as handled last,
 * which releases requests waiting for them in `HandledPackets`.
 */
#include "mesh/mesh_task.hpp"

#include "logging/log.hpp"
#include "mesh/delivery.hpp"
#include "mesh/handled_packets.hpp"
#include "mesh/packet_text.hpp"
#include "mesh/received.hpp"
#include "meshtastic/json.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::mesh {
namespace {

constexpr std::int64_t listening_interval_ms = 30'001;

// This radio's number from the session while it lives, else the last one it gave.
asio::awaitable<std::uint32_t> current_me(const std::weak_ptr<radio::Session>& weak, std::uint32_t& last) {
    if (auto session = weak.lock()) {
        auto num = co_await session->my_node_num();
        if (num) last = *num;
        // A live session that has no number yet gives 0, not the remembered one. `last` serves the
        // messages still queued after the session is gone.
        co_return num.value_or(0);
    }
    co_return last;
}

void listening_heartbeat(Mesh& mesh) {
    const auto now = mesh.now_ms();
    // A gap of 30000 ms writes nothing, one of 30001 does. This keeps a busy mesh from causing a
    // write per message.
    if (now - mesh.last_listening_write().load() < listening_interval_ms) return;
    auto store = mesh.history();
    if (!store) return;
    // Stamped only once a store is there, so messages before the history opens don't use up the
    // interval. Stamped before the write, so a failing one is tried again after the interval and
    // not on the very next message.
    mesh.last_listening_write().store(now);
    // A failure leaves a gap in what the delivery explanation can tell; the log says why.
    if (auto extended = store->extend_listening_period(mesh.now_ms()); !extended)
        log::warn(log::mesh, "couldn't extend the listening period: {}", extended.error().describe());
}

asio::awaitable<void> on_my_info(Mesh& mesh, const meshtastic::MyNodeInfo& info) {
    const auto node = info.my_node_num;
    // Opening decrypts a whole file: blocking work.
    auto open = [&mesh, node] { return mesh.open_history(node); };
    // `open` refers to the mesh, which `run_mesh_task` keeps alive while it awaits this. Messages
    // behind this one wait in the queue until the opening is over.
    auto opening = runtime::run_long(std::move(open));
    auto store = co_await std::move(opening);
    if (!store) co_return;
    if (auto opened = store->open_listening_period(mesh.now_ms()); !opened)
        log::warn(log::mesh, "couldn't start a listening period: {}", opened.error().describe());
    mesh.notify("history", {{"node", node}});
}

void on_node_info(Mesh& mesh, const meshtastic::NodeInfo& info) {
    auto store = mesh.history();
    if (!store) return;
    auto j = meshtastic::node_info_to_json(info);
    if (!j) return;
    auto row = store->upsert_node(info.num, *j, false);
    if (!row) return;
    mesh.notify("node", store::stored_node_value(*row));
}

// A queue status doesn't name its stage, so the stage follows from the events already recorded:
// with none, the first accepted status becomes "queued", the second "transmitted" and later ones
// "retry". A non-zero `res` is "refused" at any stage and doesn't advance this order, so an
// accepted status after an initial refusal is still "queued".
void on_queue_status(Mesh& mesh, std::uint32_t me, const meshtastic::QueueStatus& q) {
    if (q.mesh_packet_id == 0) return;
    auto store = mesh.history();
    if (!store) return;
    bool queued = false, transmitted = false;
    if (auto d = store->delivery(q.mesh_packet_id); d && *d) {
        for (const auto& e : (*d)->events) {
            queued = queued || e.kind == "queued";
            transmitted = transmitted || e.kind == "transmitted";
        }
    }
    store::Event e;
    e.t = mesh.now_ms();
    if (q.res != 0) {
        e.kind = "refused";
        e.code = std::to_string(q.res);
    } else if (!queued) {
        e.kind = "queued";
    } else if (!transmitted) {
        e.kind = "transmitted";
    } else {
        e.kind = "retry";
    }
    e.free = q.free;
    e.max = q.maxlen;
    if (auto recorded = record_delivery_event(mesh.sink(), *store, me, q.mesh_packet_id, e); !recorded)
        log::warn(log::mesh, "delivery: {}", recorded.error().message());
}

void announce_heard(Mesh& mesh, const meshtastic::MeshPacket& p) {
    const auto* data = p.payload_variant.decoded();
    std::optional<std::uint32_t> seq;
    if (data && data->portnum == meshtastic::PortNum::RANGE_TEST_APP) seq = range_test_sequence(data->payload);
    std::optional<double> snr;
    // A reading of 0 counts as no reading, for SNR and RSSI alike, and goes out as null.
    if (p.rx_snr != 0) snr = store::json_float(p.rx_snr);
    // Gives both branches the type `json`, so that an absent value stays in the object as null and
    // each notification has the same members.
    auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    std::optional<std::int32_t> rssi;
    if (p.rx_rssi && *p.rx_rssi != 0) rssi = *p.rx_rssi;
    std::optional<std::int32_t> port;
    if (data) port = data->portnum;
    mesh.notify("heard", {{"from", p.from},
                          {"hops", opt(hops_of(p))},
                          {"port", opt(port)},
                          {"rssi", opt(rssi)},
                          {"seq", opt(seq)},
                          {"snr", opt(snr)},
                          {"viaMqtt", p.via_mqtt}});
}

}  // namespace

std::optional<std::uint32_t> range_test_sequence(std::span<const std::uint8_t> payload) {
    const auto text = utf8_lossy(payload);
    auto trimmed = trim_space(text);
    // The prefix includes its space: "seq 42" leaves "42" and gives 42, while "sequence 42" gives
    // none.
    if (!trimmed.starts_with("seq ")) return std::nullopt;
    auto n = parse_u32(trim_space(trimmed.substr(4)));
    if (!n) return std::nullopt;
    return *n;
}

asio::awaitable<void> run_mesh_task(link::Receiver<meshtastic::FromRadio> queue, std::shared_ptr<Mesh> mesh,
                                    std::shared_ptr<radio::Session> session) {
    std::weak_ptr<radio::Session> weak = session;
    // The task keeps only the weak reference; holding this one would keep the session alive for as
    // long as the loop runs.
    session.reset();
    std::uint32_t last_me = 0;
    for (;;) {
        auto item = co_await queue.async_receive();
        if (!item) break;
        const auto& variant = item->payload_variant;
        if (!variant.has_value()) continue;
        listening_heartbeat(*mesh);
        if (const auto* info = variant.my_info()) {
            co_await on_my_info(*mesh, *info);
        } else if (const auto* node = variant.node_info()) {
            on_node_info(*mesh, *node);
        } else if (const auto* q = variant.queueStatus()) {
            const auto me = co_await current_me(weak, last_me);
            on_queue_status(*mesh, me, *q);
        } else if (const auto* packet = variant.packet()) {
            const auto me = co_await current_me(weak, last_me);
            // Packets from this radio itself, or with sender 0, are neither counted nor announced
            // as heard, but are still handled and marked below.
            if (packet->from != me && packet->from != 0) {
                mesh->packet_stats().count(*packet, me, mesh->now_ms());
                announce_heard(*mesh, *packet);
            }
            if (auto handled = handle_mesh_packet(*mesh, me, *packet); !handled)
                log::warn(log::mesh, "packet: {}", handled.error().message());
            // Added after handling, so a request woken by it finds the outcome in place. A failed
            // handling is marked too; otherwise the request would wait out its whole limit.
            mesh->handled_packets().add(packet->from, packet->id);
        }
    }
}

}  // namespace zorvi::mesh
