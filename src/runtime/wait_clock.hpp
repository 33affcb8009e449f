#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "runtime/runtime.hpp"

namespace zorvi::runtime {

// The time source and the pause of a loop that polls for something, so that tests drive both with
// a fake clock instead of waiting.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;

    // The steady clock and the runtime's timers.
    static WaitClock real() {
        return {[] { return std::chrono::steady_clock::now(); },
                [](std::chrono::milliseconds d) -> asio::awaitable<void> { co_await sleep_for(d); }};
    }
};

}  // namespace zorvi::runtime
