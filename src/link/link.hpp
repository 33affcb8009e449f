#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The goodbye a closing owner queues last. Once `stop` is set a writer that honours it writes what
// was queued up to the goodbye (requests sent before the close), the goodbye itself, and nothing
// queued after it.
struct Farewell {
    std::mutex mutex;
    std::optional<Bytes> bytes;

    bool pending() {
        std::lock_guard lock(mutex);
        return bytes.has_value();
    }
    // True when `payload` is the goodbye; it is then no longer pending.
    bool is_goodbye(const Bytes& payload) {
        std::lock_guard lock(mutex);
        if (!bytes || *bytes != payload) return false;
        bytes.reset();
        return true;
    }
};

// The sending end of a link's outgoing queue: encoded ToRadio messages, unframed. Copyable; the
// queue closes, and the writer finishes, when the last copy is gone.
class Outgoing {
public:
    Outgoing() = default;
    explicit Outgoing(Sender<Bytes> sender, std::shared_ptr<Farewell> farewell = std::make_shared<Farewell>())
        : sender_(std::move(sender)), farewell_(std::move(farewell)) {}

    // Refuses a payload the frame header cannot describe, rather than cutting it, and fails when
    // the link's writer has finished.
    Status send(Bytes payload) const;
    // As send, for the last message before the link is stopped (see Farewell).
    Status send_goodbye(Bytes payload) const;

    void reset() { sender_.reset(); }
    bool valid() const { return sender_.valid(); }

private:
    Sender<Bytes> sender_;
    std::shared_ptr<Farewell> farewell_;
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
    std::shared_ptr<Farewell> farewell = std::make_shared<Farewell>();
};

// A fresh Link (stop false) and the ends of its queues for the transport behind it.
std::pair<Link, LinkEnds> make_link();

// 0x94 0xC3, the 16-bit big-endian length, the payload; fails for a payload over 512 bytes, which no radio takes.
Result<Bytes> encode_frame(const Bytes& payload);

}  // namespace zorvi::link
