/*
 * Connects the owner of a radio link with the reader and writer behind it, and frames outgoing
 * messages. Two queues carry payloads out and events in, while a shared stop flag and a shared
 * farewell record tell the transport when to finish and which message is the last to write.
 */
#include "link/link.hpp"

#include <fmt/format.h>

namespace zorvi::link {
namespace {

Error too_long(std::size_t size) {
    return Error(fmt::format("This message is too long to send to the radio ({} bytes; a frame holds at most {})",
                             size, max_outgoing_frame));
}

}  // namespace

Status Outgoing::send(Bytes payload) const {
    if (payload.size() > max_outgoing_frame)
        return fail(too_long(payload.size()));
    if (!sender_.send(std::move(payload))) return fail("The connection to the radio closed");
    return {};
}

Status Outgoing::send_goodbye(Bytes payload) const {
    if (payload.size() > max_outgoing_frame) return fail(too_long(payload.size()));
    if (farewell_) {
        // Recorded before the payload is queued, so a writer that takes it at once can already
        // recognise it as the goodbye. It is a copy, as the payload itself is moved into the queue
        // next.
        std::lock_guard lock(farewell_->mutex);
        farewell_->bytes = payload;
    }
    if (!sender_.send(std::move(payload))) {
        if (farewell_) {
            std::lock_guard lock(farewell_->mutex);
            // Nothing was queued, so the record is withdrawn and no writer waits for a goodbye
            // that will not come.
            farewell_->bytes.reset();
        }
        return fail("The connection to the radio closed");
    }
    return {};
}

Link& Link::operator=(Link&& other) noexcept {
    if (this != &other) {
        // Stops the old link before its members are replaced; without the self-check, assigning a
        // link to itself would shut it down.
        release();
        outgoing = std::move(other.outgoing);
        incoming = std::move(other.incoming);
        stop = std::move(other.stop);
    }
    return *this;
}

void Link::release() {
    // The order matters: the reader and writer must see `stop` before their queues go away.
    if (stop) stop->store(true);
    outgoing.reset();
    incoming.reset();
}

std::pair<Link, LinkEnds> make_link() {
    auto [out_tx, out_rx] = make_queue<Bytes>();
    auto [in_tx, in_rx] = make_queue<LinkEvent>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto farewell = std::make_shared<Farewell>();
    Link link(Outgoing(std::move(out_tx), farewell), std::move(in_rx), stop);
    return {std::move(link), LinkEnds{std::move(out_rx), std::move(in_tx), std::move(stop), std::move(farewell)}};
}

Result<Bytes> encode_frame(const Bytes& payload) {
    if (payload.size() > max_outgoing_frame)
        return fail(too_long(payload.size()));
    Bytes frame;
    frame.reserve(4 + payload.size());
    frame.push_back(0x94);
    frame.push_back(0xC3);
    // High byte first: a payload of 300 bytes (0x012C) gives 0x01, then 0x2C.
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace zorvi::link
