/*
 * Carries replies from a command's handler to the task that writes them to the client. Both ends
 * share one state under a mutex: senders append to the queue and ring the doorbell, while the
 * receiver takes from the front and sleeps on the doorbell when nothing is left. Closing is a flag
 * beside the items, so replies queued before it are still delivered.
 */
#include "ipc/reply_queue.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <deque>
#include <mutex>

namespace zorvi::ipc {
namespace detail {

struct ReplyQueueState {
    explicit ReplyQueueState(const asio::any_io_executor& ex) : doorbell(ex, 1) {}

    std::mutex mutex;
    std::deque<Reply> items;
    bool closed = false;
    bool receiver_gone = false;
    // Rung after every change; holding at most one token is enough, since the receiver looks at
    // the whole state after each wake-up.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> doorbell;

    // The result can be dropped: a full channel already holds a token that will wake the receiver.
    void ring() { (void)doorbell.try_send(asio::error_code{}, true); }
};

struct SenderCore {
    explicit SenderCore(std::shared_ptr<ReplyQueueState> s) : state(std::move(s)) {}
    // Runs when the last ReplySender copy lets go; the ring wakes a receiver that is already
    // asleep so it notices the close.
    ~SenderCore() {
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
        }
        state->ring();
    }
    std::shared_ptr<ReplyQueueState> state;
};

}  // namespace detail

void ReplySender::send(Reply reply) const {
    if (!core_) return;
    auto& state = *core_->state;
    {
        std::lock_guard lock(state.mutex);
        if (state.receiver_gone) return;
        state.items.push_back(std::move(reply));
    }
    state.ring();
}

ReplyReceiver::~ReplyReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
}

asio::awaitable<std::optional<Reply>> ReplyReceiver::receive() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->items.empty()) {
                Reply r = std::move(state_->items.front());
                state_->items.pop_front();
                co_return r;
            }
            if (state_->closed) co_return std::nullopt;
        }
        // A change made after the unlock leaves its token in the channel, so this wait ends at
        // once instead of missing it.
        co_await state_->doorbell.async_receive(asio::use_awaitable);
    }
}

std::pair<ReplySender, ReplyReceiver> make_reply_queue(const asio::any_io_executor& executor) {
    auto state = std::make_shared<detail::ReplyQueueState>(executor);
    ReplySender sender;
    sender.core_ = std::make_shared<detail::SenderCore>(state);
    return {std::move(sender), ReplyReceiver(std::move(state))};
}

}  // namespace zorvi::ipc
