/*
 * Sends texts and other payloads through a radio session and follows up what becomes of the texts.
 * send_to_conversation turns a conversation name into a destination and channel for send_text,
 * which checks the text, writes the message and its delivery row, and only then hands the packet
 * over. After a direct send, await_delivery_outcome runs on its own and closes the delivery if no
 * outcome has arrived by then. send_packet_acked sends a payload without touching the history.
 */
#include "mesh/send.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "mesh/delivery.hpp"
#include "mesh/packet_text.hpp"
#include "radio/routing.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::mesh {
namespace {

// Looks in the stored node info, whose "user" part handle_mesh_packet fills from node info
// packets. A failed read, an unknown node or an empty key all count as no key. The contains test
// must precede at(), which throws on a missing path.
bool knows_public_key(store::Store& store, std::uint32_t node) {
    auto found = store.node(node);
    if (!found || !*found) return false;
    const auto& info = (*found)->info;
    if (!info.is_object()) return false;
    auto ptr = nlohmann::json::json_pointer("/user/publicKey");
    if (!info.contains(ptr)) return false;
    const auto& key = info.at(ptr);
    return key.is_string() && !key.get_ref<const std::string&>().empty();
}

meshtastic::MeshPacket build_packet(std::uint32_t destination, std::uint32_t channel, std::uint32_t id,
                                    std::uint32_t hop_limit, bool want_ack) {
    meshtastic::MeshPacket p;
    p.to = destination;
    p.channel = channel;
    p.id = id;
    p.hop_limit = hop_limit;
    // Both start equal, so a receiver that subtracts them, as hops_of does, gets 0 hops until a
    // relay lowers hop_limit.
    p.hop_start = hop_limit;
    p.want_ack = want_ack;
    return p;
}

// An id the history already has a delivery for is drawn again: its row and its late events
// belong to that older packet.
std::uint32_t unused_packet_id(store::Store* store) {
    auto id = new_packet_id();
    // Without a history there is nothing to compare with, and the first id stands. A failed lookup
    // also accepts the id, and the limit of 16 redraws keeps the loop finite.
    for (int tries = 0; store && tries < 16; ++tries) {
        auto known = store->delivery(id);
        if (!known || !*known) break;
        id = new_packet_id();
    }
    return id;
}

}  // namespace

asio::awaitable<Result<store::StoredMessage>> send_to_conversation(Mesh& mesh, radio::Session& session, std::string conv,
                                                                   std::string text, std::uint32_t reply_id, bool emoji) {
    // A view into conv, which the coroutine holds by value, so it stays valid across the wait
    // below.
    const std::string_view id = conv;
    const bool channel = id.starts_with("ch:");
    if (id.size() < 3 || (!channel && !id.starts_with("dm:"))) co_return fail(fmt::format("Unknown conversation {}", id));
    // "ch:3" becomes a broadcast on channel 3, and "dm:26" goes to node 26 on channel 0. A bare
    // "dm:" passes the length test and fails here as an empty number.
    auto number = parse_u32(id.substr(3));
    if (!number) co_return fail(number.error());
    if (channel && *number > 7) co_return fail("No such channel");
    const std::uint32_t destination = channel ? meshtastic::broadcast_address : *number;
    const std::uint32_t index = channel ? *number : 0;
    co_return co_await send_text(mesh, session, destination, index, std::move(text), reply_id, emoji, 1, std::nullopt);
}

asio::awaitable<Result<store::StoredMessage>> send_text(Mesh& mesh, radio::Session& session, std::uint32_t destination,
                                                        std::uint32_t channel, std::string text, std::uint32_t reply_id,
                                                        bool emoji, std::int32_t port,
                                                        std::optional<std::chrono::milliseconds> ack_timeout) {
    const std::string trimmed(trim_space(text));
    if (trimmed.empty()) co_return fail("Nothing to send");
    // The limit is in UTF-8 bytes, not characters, and applies after trimming.
    if (trimmed.size() > text_limit) co_return fail(fmt::format("Too long: {} of {} bytes", trimmed.size(), text_limit));

    const auto me = co_await session.my_node_num();
    if (!me) co_return fail("The radio hasn't finished connecting");
    if (*me == destination) co_return fail("That's this radio");

    auto store = mesh.history();
    const std::uint32_t hop_limit = co_await session.hop_limit();
    const std::uint32_t id = unused_packet_id(store.get());
    const bool broadcast = destination == meshtastic::broadcast_address;
    // Without a history no key can be looked up, so the message is marked as not using one.
    const bool pki = !broadcast && store && knows_public_key(*store, destination);

    store::StoredMessage message;
    message.conv = broadcast ? fmt::format("ch:{}", channel) : fmt::format("dm:{}", destination);
    message.packet_id = id;
    message.from = *me;
    message.to = destination;
    message.channel = channel;
    message.text = trimmed;
    message.time = mesh.now_ms();
    message.outgoing = true;
    message.status = "sending";
    message.pki = pki;
    message.reply_id = reply_id;
    message.emoji = emoji;

    // Other ports get no message row and no "message" notification, but they do get a delivery row
    // below.
    if (port == meshtastic::PortNum::TEXT_MESSAGE_APP && store) {
        auto stored = store->insert_message(message);
        if (!stored) co_return fail(stored.error());
        // From here on the stored form is used, so the notification and the return value match the
        // history.
        if (*stored) message = std::move(**stored);
    }
    if (port == meshtastic::PortNum::TEXT_MESSAGE_APP) mesh.notify("message", store::serialize_stored_message_value(message));

    // Must be written before the packet goes out: an answer can arrive during the send, and
    // routing_answer finds the delivery by this id. Without the row the answer would be treated as
    // untracked.
    if (store) {
        store::StoredDelivery row;
        row.packet_id = id;
        row.from_node = *me;
        row.to_node = destination;
        row.channel = channel;
        row.port = port;
        row.time = message.time;
        row.hop_limit = hop_limit;
        row.pki = pki;
        row.events.push_back(store::event_at(mesh.now_ms(), "handed"));
        if (auto written = store->insert_delivery(row); !written) co_return fail(written.error());
    }

    auto packet = build_packet(destination, channel, id, hop_limit, true);
    auto& data = packet.payload_variant.set_decoded();
    data.portnum = port;
    data.payload.assign(trimmed.begin(), trimmed.end());
    data.reply_id = reply_id;
    data.emoji = emoji ? 1 : 0;

    auto sent = co_await session.send_and_await_ack(std::move(packet), ack_timeout.value_or(std::chrono::milliseconds(0)),
                                                    ack_timeout.has_value());
    if (sent) {
        // Broadcasts get no timer, as no single addressee could confirm them. The store is passed
        // as a weak pointer, so a waiting timer doesn't keep it open.
        if (store && !broadcast) {
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor,
                           await_delivery_outcome(store, mesh.sink(), mesh.clock(),
                                                  mesh.timings().outcome_delay(hop_limit), id, *me),
                           runtime::log_failure(log::mesh.data(), "delivery outcome timer"));
        }
        co_return message;
    }
    // A sender with a time limit has waited for the answer itself: when that wait ran out, the
    // radio had taken the packet and nothing came back, which is what the outcome timer would say.
    if (store && ack_timeout && !broadcast && sent.error().message() == radio::no_acknowledgement_text(*ack_timeout)) {
        auto known = store->delivery(id);
        // The mesh task may have recorded an outcome while this call was waiting; a second one
        // must not follow it.
        const bool ended = known && *known &&
                           std::ranges::any_of((*known)->events, [](const auto& e) { return store::is_outcome_name(e.kind); });
        if (!ended) {
            if (auto recorded = record_delivery_event(mesh.sink(), *store, *me, id,
                                                      store::event_at(mesh.now_ms(), "noConfirmation"));
                !recorded)
                co_return fail(recorded.error());
        }
    } else if (store && !ack_timeout) {
        // Without a time limit, an error means the send itself failed, so the event carries the
        // error text as its detail.
        auto failed = store::event_at(mesh.now_ms(), "sendFailed");
        failed.detail = sent.error().message();
        if (auto recorded = record_delivery_event(mesh.sink(), *store, *me, id, failed); !recorded)
            co_return fail(recorded.error());
    }
    co_return fail(sent.error());
}

// Takes its arguments by value because it runs on after send_text has returned. After the delay it
// gives up quietly if the store is gone, the delivery can't be read or an outcome is already
// there; otherwise it records "noConfirmation".
asio::awaitable<void> await_delivery_outcome(std::weak_ptr<store::Store> weak, NotificationSink sink,
                                             std::function<std::int64_t()> clock, std::chrono::milliseconds delay,
                                             std::uint32_t packet_id, std::uint32_t me) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    auto store = weak.lock();
    if (!store) co_return;
    auto delivery = store->delivery(packet_id);
    if (!delivery || !*delivery) co_return;
    for (const auto& e : (*delivery)->events)
        if (store::is_outcome_name(e.kind)) co_return;
    (void)record_delivery_event(sink, *store, me, packet_id, store::event_at(clock(), "noConfirmation"));
}

// Writes no message or delivery row, so a routing answer to this packet finds nothing to attach
// to. The id isn't checked against the history either. As in send_text without a time limit, the
// session isn't asked to wait for an answer.
asio::awaitable<Status> send_packet_acked(radio::Session& session, std::int32_t port, meshtastic::Bytes payload,
                                          std::uint32_t destination, std::uint32_t channel, bool want_ack) {
    const std::uint32_t hop_limit = co_await session.hop_limit();
    auto packet = build_packet(destination, channel, new_packet_id(), hop_limit, want_ack);
    auto& data = packet.payload_variant.set_decoded();
    data.portnum = port;
    data.payload = std::move(payload);
    co_return co_await session.send_and_await_ack(std::move(packet), std::chrono::milliseconds(0), false);
}

}  // namespace zorvi::mesh
