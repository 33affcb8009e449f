#pragma once

#include <asio.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "ipc/protocol.hpp"

namespace zorvi::ipc {

namespace detail {
struct ReplyQueueState;
struct SenderCore;
}  // namespace detail

class ReplyReceiver;

// The sending end of one connection's reply queue. Copies share one end; the queue closes when
// the last copy is gone (or reset). Sending never blocks and never fails: when the receiving end
// is gone the reply is dropped. Safe to use from any thread.
class ReplySender {
public:
    ReplySender() = default;
    void send(Reply reply) const;
    void reset() { core_.reset(); }
    explicit operator bool() const { return core_ != nullptr; }

private:
    friend std::pair<ReplySender, ReplyReceiver> make_reply_queue(const asio::any_io_executor&);
    std::shared_ptr<detail::SenderCore> core_;
};

// The one receiving end: waits for the next reply; nothing once the queue is empty and closed.
class ReplyReceiver {
public:
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
    ~ReplyReceiver();

    asio::awaitable<std::optional<Reply>> receive();

private:
    friend std::pair<ReplySender, ReplyReceiver> make_reply_queue(const asio::any_io_executor&);
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyQueueState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ReplyQueueState> state_;
};

// An unbounded first-in, first-out queue; the receiver waits on `executor`.
std::pair<ReplySender, ReplyReceiver> make_reply_queue(const asio::any_io_executor& executor);

}  // namespace zorvi::ipc
