/*
 * Remembers recently handled packets and lets a coroutine wait until a given one is among them.
 * `add` stores the key first and then publishes it; `wait_for` treats the publication only as a
 * wake-up and lets `seen` decide, so additions of other packets just send it back to waiting.
 */
#include "mesh/handled_packets.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace zorvi::mesh {
namespace {

std::uint64_t key_of(std::uint32_t from, std::uint32_t id) { return (std::uint64_t{from} << 32) | id; }

}  // namespace

void HandledPackets::add(std::uint32_t from, std::uint32_t id) {
    {
        std::lock_guard lock(mutex_);
        // At 256 entries the oldest makes room, so a packet can stop counting as seen.
        if (recent_.size() == kept) recent_.pop_front();
        recent_.push_back(key_of(from, id));
    }
    added_.store(key_of(from, id));
}

bool HandledPackets::seen(std::uint32_t from, std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    return std::find(recent_.rbegin(), recent_.rend(), key_of(from, id)) != recent_.rend();
}

asio::awaitable<bool> HandledPackets::wait_for(std::uint32_t from, std::uint32_t id,
                                               std::chrono::milliseconds limit) const {
    using namespace asio::experimental::awaitable_operators;
    // Subscribed before the first look, so an addition in between still wakes the wait.
    auto added = added_.subscribe();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    while (!seen(from, id)) {
        auto woken = co_await (added.next() || timer.async_wait(asio::use_awaitable));
        // The timer ended the wait; one last look catches an addition that came in together with
        // it.
        if (woken.index() == 1) co_return seen(from, id);
    }
    co_return true;
}

}  // namespace zorvi::mesh
