#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "link/completion.hpp"

namespace zorvi::link {

// An unbounded first-in-first-out queue between threads and coroutines. Any number of copyable
// senders, one receiver. The queue closes for the receiver once the last sender is gone and the
// items left have been taken; a send fails once the receiver is gone. Nothing ever blocks a sender.
template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // At most one coroutine waits, since there is one receiver.
    std::function<void(std::error_code)> waiter;
    std::uint64_t waiter_id = 0;

    // Called with the lock held; hands the waiter out so it is fired after unlocking.
    std::function<void(std::error_code)> take_waiter_locked() {
        auto w = std::move(waiter);
        waiter = nullptr;
        return w;
    }
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the item is dropped) or this sender was reset.
    bool send(T item) const {
        if (!state_) return false;
        std::function<void(std::error_code)> w;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->items.push_back(std::move(item));
            w = state_->take_waiter_locked();
        }
        state_->ready.notify_one();
        if (w) w({});
        return true;
    }

    // Sends `items` in order under one lock, waking the receiver once; false (all dropped) when
    // the receiver is gone or this sender was reset.
    bool send_all(std::vector<T>&& items) const {
        if (!state_) return false;
        if (items.empty()) return receiver_alive();
        std::function<void(std::error_code)> w;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            for (auto& item : items) state_->items.push_back(std::move(item));
            w = state_->take_waiter_locked();
        }
        items.clear();
        state_->ready.notify_one();
        if (w) w({});
        return true;
    }

    // Drops this end; the last one to go closes the queue.
    void reset() {
        if (!state_) return;
        std::function<void(std::error_code)> w;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) w = state_->take_waiter_locked();
        }
        state_->ready.notify_all();
        if (w) w({});
        state_.reset();
    }

    bool valid() const { return state_ != nullptr; }

    // False once the receiver has gone.
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();

    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { attach(); }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    void reset() {
        if (!state_) return;
        std::function<void(std::error_code)> w;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
            w = state_->take_waiter_locked();
        }
        if (w) w(asio::error::operation_aborted);
        state_.reset();
    }

    bool valid() const { return state_ != nullptr; }

    // The next item without waiting; none when the queue is empty.
    std::optional<T> try_receive() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // Moves every item queued now onto the end of `into` under one lock; how many were moved.
    std::size_t try_receive_all(std::vector<T>& into) {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        const std::size_t n = state_->items.size();
        for (auto& item : state_->items) into.push_back(std::move(item));
        state_->items.clear();
        return n;
    }

    // Blocks a plain thread for the next item; none once the queue is closed and empty.
    std::optional<T> receive() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // As receive(), giving up at `deadline` (then none, with the queue still open).
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline,
                                 [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // True when every sender is gone and nothing is left to take.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->items.empty() && state_->senders == 0;
    }

    // Waits in a coroutine for the next item; none once the queue is closed and empty. Supports
    // per-operation cancellation (it then throws operation_aborted as Asio's own operations do, and
    // nothing is taken). Racing it against a timer in `a || b` loses an item handed over as the
    // timer wins unless both run on one strand: use async_receive_for for a time limit.
    asio::awaitable<std::optional<T>> async_receive() {
        if (!state_) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->items.empty() || state_->senders == 0) co_return pop_locked();
            }
            co_await async_wait_ready();
            // Woken by a sender just as a cancellation came: the item stays for the next receive.
            auto cancel = co_await asio::this_coro::cancellation_state;
            if (cancel.cancelled() != asio::cancellation_type::none)
                throw std::system_error(asio::error::operation_aborted);
        }
    }

    // As async_receive, giving up after `limit` (then the monostate, with the queue still open).
    // Only this coroutine takes items, after the race between the wake-up and the timer is over,
    // so an item never goes with the loser of that race.
    asio::awaitable<std::variant<std::optional<T>, std::monostate>> async_receive_for(
        std::chrono::steady_clock::duration limit) {
        if (!state_) co_return std::optional<T>{};
        // The wake-up and the timer are raced on a strand of their own: on a pool of threads the
        // loser's cancellation would otherwise meet its own completion on another thread.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        co_return co_await asio::co_spawn(strand, race_until(std::chrono::steady_clock::now() + limit),
                                          asio::use_awaitable);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();

    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    asio::awaitable<std::variant<std::optional<T>, std::monostate>> race_until(
        std::chrono::steady_clock::time_point deadline) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->items.empty() || state_->senders == 0) co_return pop_locked();
            }
            if (std::chrono::steady_clock::now() >= deadline) co_return std::monostate{};
            timer.expires_at(deadline);
            auto ready = async_wait_ready();
            auto expired = timer.async_wait(asio::use_awaitable);
            (void)co_await (std::move(ready) || std::move(expired));
        }
    }

    std::optional<T> pop_locked() {
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    // Completes when an item arrives or the queue closes (possibly spuriously).
    asio::awaitable<void> async_wait_ready() {
        auto state = state_;
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
            [captured = state](auto handler) {
                // A local copy: once the waiter is published the operation may complete and free
                // this lambda on another thread.
                auto state = captured;
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto fire = link::detail::posting_completion(std::move(handler));
                std::uint64_t id;
                bool ready_now;
                {
                    std::lock_guard lock(state->mutex);
                    ready_now = !state->items.empty() || state->senders == 0 || !state->receiver_alive;
                    id = ++state->waiter_id;
                    if (!ready_now) state->waiter = fire;
                }
                if (ready_now) {
                    fire({});
                    return;
                }
                if (slot.is_connected()) {
                    std::weak_ptr<detail::QueueState<T>> weak = state;
                    slot.assign([weak, id](asio::cancellation_type) {
                        auto s = weak.lock();
                        if (!s) return;
                        std::function<void(std::error_code)> w;
                        {
                            std::lock_guard lock(s->mutex);
                            if (s->waiter_id == id) w = s->take_waiter_locked();
                        }
                        if (w) w(asio::error::operation_aborted);
                    });
                }
            },
            asio::use_awaitable);
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zorvi::link
