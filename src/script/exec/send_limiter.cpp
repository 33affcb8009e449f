/*
 * Spaces out transmissions by keeping the instant at which the next one may start. A caller takes
 * the lock, sleeps if that instant lies ahead, then moves it on by one interval; the lock stays
 * held through the sleep, so waiting tasks pass one by one.
 */
#include "script/exec/send_limiter.hpp"

#include <asio.hpp>
#include <fmt/format.h>

namespace zorvi::script {

SendClock SendClock::steady() {
    return SendClock{
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep_until = [](TimePoint at) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, at);
            co_await timer.async_wait(asio::use_awaitable);
        },
    };
}

SendLimiter::SendLimiter(std::chrono::seconds interval, SendClock clock)
    : interval_(interval), clock_(std::move(clock)), next_(clock_.now()) {}

asio::awaitable<void> SendLimiter::wait_for_slot(const OutputSink& sink) {
    auto turn = co_await lock_.lock();
    auto now = clock_.now();
    if (next_ > now) {
        // The cast cuts fractions off: 2.9s shows as 2s, and 0.4s is raised from 0 to 1s.
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(next_ - now).count();
        warn_line(sink, fmt::format("Send limit: waiting {}s before transmitting", std::max<long long>(whole, 1)));
        co_await clock_.sleep_until(next_);
    }
    // Counted from the clock after the wait, not from the old slot, so idle time saves up no burst
    // of free slots.
    next_ = clock_.now() + interval_;
}

asio::awaitable<void> wait_for_send_slot(const std::shared_ptr<SendLimiter>& limiter, const OutputSink& sink) {
    if (!limiter) co_return;
    co_await limiter->wait_for_slot(sink);
}

}  // namespace zorvi::script
