#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "link/completion.hpp"

namespace zorvi::session {

// A reader fell behind by more than the ring holds: this many messages are lost to it.
struct Missed {
    std::uint64_t count = 0;
    friend bool operator==(const Missed&, const Missed&) = default;
};

// The stream has ended (its sender is gone) and everything left has been read.
struct Ended {
    friend bool operator==(const Ended&, const Ended&) = default;
};

// A fixed ring of slots shared by any number of readers. Sending never waits: the oldest slot is
// overwritten. Each reader gets its own copy of every message sent after it subscribed; one that
// falls behind by more than the ring is told how many it missed and goes on with the oldest still
// held. A message sent while nobody is subscribed is dropped.
template <class T>
class Broadcast {
    struct State {
        std::mutex mutex;
        std::vector<T> ring;
        std::size_t capacity;
        // Sequence number of the next message to be sent; slot = seq % capacity.
        std::uint64_t head = 0;
        std::size_t readers = 0;
        bool ended = false;
        std::uint64_t next_waiter = 0;
        std::map<std::uint64_t, std::function<void(std::error_code)>> waiters;

        explicit State(std::size_t cap) : capacity(cap) { ring.reserve(cap); }
        std::uint64_t oldest() const { return head > capacity ? head - capacity : 0; }
    };

public:
    using Item = std::variant<T, Missed, Ended>;

    class Reader {
    public:
        Reader(Reader&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        ~Reader() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            --state_->readers;
        }

        // The next item without waiting; none when nothing new has been sent.
        std::optional<Item> try_receive() {
            std::lock_guard lock(state_->mutex);
            return take_locked();
        }

        // Waits for the next item. Cancellable per operation.
        asio::awaitable<Item> receive() {
            for (;;) {
                if (auto item = try_receive()) co_return std::move(*item);
                co_await wait_for_send();
            }
        }

    private:
        friend class Broadcast;
        Reader(std::shared_ptr<State> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}

        std::optional<Item> take_locked() {
            auto& s = *state_;
            if (next_ < s.oldest()) {
                Missed missed{s.oldest() - next_};
                next_ = s.oldest();
                return Item(missed);
            }
            if (next_ < s.head) return Item(s.ring[next_++ % s.capacity]);
            if (s.ended) return Item(Ended{});
            return std::nullopt;
        }

        asio::awaitable<void> wait_for_send() {
            return link::detail::wait_on(state_,
                                         [next = next_](const State& s) { return s.head != next || s.ended; });
        }

        std::shared_ptr<State> state_;
        std::uint64_t next_;
    };

    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() { end(); }

    // Sees only what is sent from now on.
    Reader subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->readers;
        return Reader(state_, state_->head);
    }

    void send(const T& value) const {
        std::map<std::uint64_t, std::function<void(std::error_code)>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            auto& s = *state_;
            if (s.readers == 0 || s.ended) return;
            if (s.ring.size() < s.capacity) {
                s.ring.push_back(value);
            } else {
                s.ring[s.head % s.capacity] = value;
            }
            ++s.head;
            waiters.swap(s.waiters);
        }
        for (auto& [id, w] : waiters) w({});
    }

    // Readers see Ended once they have taken what is left.
    void end() const {
        std::map<std::uint64_t, std::function<void(std::error_code)>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->ended) return;
            state_->ended = true;
            waiters.swap(state_->waiters);
        }
        for (auto& [id, w] : waiters) w({});
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace zorvi::session
