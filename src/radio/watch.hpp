#pragma once

#include <asio.hpp>

#include "link/completion.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace zorvi::radio {

// A latest-value channel: one value, replaced by store(), read by any number of receivers, each
// of which can wait for the next change.
template <class T>
class Watch {
    struct State {
        std::mutex mutex;
        T value{};
        std::uint64_t version = 0;
        std::uint64_t next_waiter = 0;
        std::map<std::uint64_t, std::function<void(std::error_code)>> waiters;
    };

public:
    class Receiver {
    public:
        // The value current at this moment, without waiting; marks it seen.
        T current() {
            std::lock_guard lock(state_->mutex);
            seen_ = state_->version;
            return state_->value;
        }

        // True when a store happened since this receiver last read.
        bool changed() const {
            std::lock_guard lock(state_->mutex);
            return state_->version != seen_;
        }

        // Waits for a store after the last read, then reads. Cancellable per operation.
        asio::awaitable<T> next() {
            for (;;) {
                {
                    std::lock_guard lock(state_->mutex);
                    if (state_->version != seen_) {
                        seen_ = state_->version;
                        co_return state_->value;
                    }
                }
                co_await wait_for_store();
            }
        }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<State> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

        asio::awaitable<void> wait_for_store() {
            return link::detail::wait_on(state_, [seen = seen_](const State& s) { return s.version != seen; });
        }

        std::shared_ptr<State> state_;
        std::uint64_t seen_;
    };

    Watch() : state_(std::make_shared<State>()) {}

    // Replaces the value and wakes every waiting receiver.
    void store(T value) {
        std::map<std::uint64_t, std::function<void(std::error_code)>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
            waiters.swap(state_->waiters);
        }
        for (auto& [id, w] : waiters) w({});
    }

    T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver; the value current now counts as seen.
    Receiver subscribe() const {
        std::lock_guard lock(state_->mutex);
        return Receiver(state_, state_->version);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace zorvi::radio
