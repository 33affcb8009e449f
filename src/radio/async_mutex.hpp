#pragma once

#include <asio.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "link/completion.hpp"

namespace zorvi::radio {

// A mutex that coroutines wait for without holding a thread. First come, first served; the lock
// is handed straight to the next waiter on unlock. Lock waits are not cancellable.
class AsyncMutex {
    struct State {
        std::mutex mutex;
        bool locked = false;
        std::deque<std::function<void(std::error_code)>> waiters;
    };

public:
    // Held while alive; moving transfers it.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        void unlock() {
            if (!state_) return;
            std::function<void(std::error_code)> next;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->waiters.empty()) {
                    state_->locked = false;
                } else {
                    next = std::move(state_->waiters.front());
                    state_->waiters.pop_front();
                }
            }
            state_.reset();
            if (next) next({});
        }

    private:
        std::shared_ptr<State> state_;
    };

    AsyncMutex() : state_(std::make_shared<State>()) {}

    // Takes the lock at once when it is free, without suspending.
    asio::awaitable<Guard> lock() {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->locked) {
                state_->locked = true;
                co_return Guard(state_);
            }
        }
        co_await wait_turn();
        co_return Guard(state_);
    }

private:
    // Completes once the lock has been handed to this waiter.
    asio::awaitable<void> wait_turn() {
        auto state = state_;
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
            [state](auto handler) {
                auto fire = link::detail::posting_completion(std::move(handler));
                bool now = false;
                {
                    std::lock_guard lock(state->mutex);
                    if (!state->locked) {
                        state->locked = true;
                        now = true;
                    } else {
                        state->waiters.push_back(fire);
                    }
                }
                if (now) fire({});
            },
            asio::use_awaitable);
    }

    std::shared_ptr<State> state_;
};

}  // namespace zorvi::radio
