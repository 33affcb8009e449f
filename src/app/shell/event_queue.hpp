#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace zorvi::shell {

// Events on their way to the page, oldest first. The page keeps only the last lines of the
// radio's console and of the serial monitor, so of each of those streams only the newest
// `lines_kept` wait here: a flood that outruns the page costs bounded memory, and what is dropped
// is what the page would have pushed out anyway. Every other event waits, in order.
class PageEventQueue {
public:
    static constexpr std::size_t default_lines_kept = 5000;

    explicit PageEventQueue(std::size_t lines_kept = default_lines_kept) : lines_kept_(lines_kept) {}

    void push(std::string event, std::string payload);
    // Moves every event of `other` to the end of this queue, in order; `other` is left empty.
    void append(PageEventQueue& other);

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    // Console and serial-monitor lines dropped so far.
    std::size_t dropped() const { return dropped_; }

    void pop_front();
    // The oldest events as the page's batch text, [[event, payload], ...]: at least one event while
    // any waits, then more while fewer than `max_events` are in it and it is shorter than
    // `max_bytes`.
    std::string take_batch(std::size_t max_events, std::size_t max_bytes);

private:
    static constexpr std::size_t no_stream = static_cast<std::size_t>(-1);
    static constexpr std::size_t stream_count = 2;

    struct Item {
        std::string event;
        std::string payload;
        std::size_t stream;
    };

    static std::size_t stream_of(std::string_view event, std::string_view payload);
    void add(Item item);
    // Drops the oldest lines of `stream` beyond the kept number.
    void trim(std::size_t stream);

    std::size_t lines_kept_;
    std::deque<Item> items_;
    std::array<std::size_t, stream_count> lines_{};
    std::size_t dropped_ = 0;
};

}  // namespace zorvi::shell
