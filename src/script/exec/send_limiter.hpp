#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "radio/async_mutex.hpp"
#include "script/exec/output.hpp"

namespace zorvi::script {

// The monotonic clock a limiter reads and sleeps on; tests hand in a fake one.
struct SendClock {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::function<TimePoint()> now;
    // Completes at the instant; throws asio's operation_aborted when the wait is cancelled.
    std::function<asio::awaitable<void>(TimePoint)> sleep_until;

    static SendClock steady();
};

// The minimum spacing of one script run's transmissions, shared by every task of that run.
class SendLimiter {
public:
    // The first slot is free at once: the run starts now.
    explicit SendLimiter(std::chrono::seconds interval, SendClock clock = SendClock::steady());

    // Completes when the caller may transmit, reserving the following slot one interval after
    // now. Warns on `sink` before a wait. Tasks queue in arrival order; an abandoned wait
    // reserves nothing and frees the queue.
    asio::awaitable<void> wait_for_slot(const OutputSink& sink);

private:
    std::chrono::seconds interval_;
    SendClock clock_;
    radio::AsyncMutex lock_;
    SendClock::TimePoint next_;
};

// Waits for the limiter's slot; returns at once without a limiter.
asio::awaitable<void> wait_for_send_slot(const std::shared_ptr<SendLimiter>& limiter, const OutputSink& sink);

}  // namespace zorvi::script
