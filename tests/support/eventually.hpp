#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zorvi::test_support {

// How long a wait for something that must happen may take before the test calls it a hang: far
// past any slow or loaded machine, since it bounds only a fault.
inline constexpr std::chrono::seconds hang_limit{60};

// Polls `done` until it holds or `limit` of wall time passes; returns whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = hang_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zorvi::test_support
