#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh/mesh.hpp"
#include "radio/packet_id.hpp"
#include "radio/radio.hpp"
#include "store/stored_message.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

inline constexpr std::size_t text_limit = 200;  // bytes of UTF-8

using radio::new_packet_id;

// Resolves "ch:<index>" or "dm:<node>" and sends the text on port 1 without waiting for an
// acknowledgement.
asio::awaitable<Result<store::StoredMessage>> send_to_conversation(Mesh& mesh, radio::Session& session, std::string conv,
                                                                   std::string text, std::uint32_t reply_id, bool emoji);

// Stores and announces the message and seeds its delivery row ("handed") before the packet is
// queued; a direct message with an open history then gets an outcome timer. A failed hand-over
// records "sendFailed" when no `ack_timeout` was given; a direct message whose acknowledgement
// wait ran out records "noConfirmation" at once. Returns the message as stored (or as
// built when no history is open).
asio::awaitable<Result<store::StoredMessage>> send_text(Mesh& mesh, radio::Session& session, std::uint32_t destination,
                                                        std::uint32_t channel, std::string text, std::uint32_t reply_id,
                                                        bool emoji, std::int32_t port,
                                                        std::optional<std::chrono::milliseconds> ack_timeout);

// After `delay`, records "noConfirmation" unless the delivery already has an outcome. Ends quietly
// when the history was closed meanwhile.
asio::awaitable<void> await_delivery_outcome(std::weak_ptr<store::Store> store, NotificationSink sink,
                                             std::function<std::int64_t()> clock, std::chrono::milliseconds delay,
                                             std::uint32_t packet_id, std::uint32_t me);

// Builds and queues a packet for other application payloads; records nothing.
asio::awaitable<Status> send_packet_acked(radio::Session& session, std::int32_t port, meshtastic::Bytes payload,
                                          std::uint32_t destination, std::uint32_t channel, bool want_ack);

}  // namespace zorvi::mesh
