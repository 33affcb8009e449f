#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/link_event.hpp"
#include "link/queue.hpp"
#include "util/error.hpp"

namespace zorvi::link {

// The log target of the links.
inline constexpr const char* log_target = "zorvi_mesh_lib::link";

// The sending end of a link's outgoing queue: encoded ToRadio messages, unframed. Copyable; the
// queue closes, and the writer finishes, when the last copy is gone.
class Outgoing {
public:
    Outgoing() = default;
    explicit Outgoing(Sender<Bytes> sender) : sender_(std::move(sender)) {}

    // Refuses a payload the frame header cannot describe, rather than cutting it, and fails when
    // the link's writer has finished.
    Status send(Bytes payload) const;

    void reset() { sender_.reset(); }
    bool valid() const { return sender_.valid(); }

private:
    Sender<Bytes> sender_;
};

// One open transport to a radio. Dropping it sets `stop` first, then releases the queues.
struct Link {
    Outgoing outgoing;
    Receiver<LinkEvent> incoming;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    Link() = default;
    Link(Outgoing out, Receiver<LinkEvent> in, std::shared_ptr<std::atomic<bool>> flag)
        : outgoing(std::move(out)), incoming(std::move(in)), stop(std::move(flag)) {}
    Link(Link&&) noexcept = default;
    Link& operator=(Link&& other) noexcept;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { release(); }

private:
    void release();
};

// The ends a link's reader and writer hold.
struct LinkEnds {
    Receiver<Bytes> outgoing;
    Sender<LinkEvent> incoming;
    std::shared_ptr<std::atomic<bool>> stop;
};

// A fresh Link (stop false) and the ends of its queues for the transport behind it.
std::pair<Link, LinkEnds> make_link();

// 0x94 0xC3, the 16-bit big-endian length, the payload; fails for a payload over 65535 bytes.
Result<Bytes> encode_frame(const Bytes& payload);

}  // namespace zorvi::link
