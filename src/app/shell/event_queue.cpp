#include "app/shell/event_queue.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace zorvi::shell {

namespace {

// The events whose lines the page keeps only the last of, told by the start of their text.
struct LineStream {
    std::string_view event;
    std::string_view payload_start;
};
constexpr std::array<LineStream, 2> line_streams = {{
    {"radio", R"({"type":"log",)"},
    {"serialMonitor", R"({"line":)"},
}};

}  // namespace

std::size_t PageEventQueue::stream_of(std::string_view event, std::string_view payload) {
    for (std::size_t i = 0; i < line_streams.size(); ++i)
        if (event == line_streams[i].event && payload.starts_with(line_streams[i].payload_start)) return i;
    return no_stream;
}

void PageEventQueue::push(std::string event, std::string payload) {
    const auto stream = stream_of(event, payload);
    add(Item{std::move(event), std::move(payload), stream});
}

void PageEventQueue::append(PageEventQueue& other) {
    for (auto& item : other.items_) add(std::move(item));
    other.items_.clear();
    other.lines_ = {};
}

void PageEventQueue::add(Item item) {
    const auto stream = item.stream;
    items_.push_back(std::move(item));
    if (stream == no_stream) return;
    // Trimmed in rounds once twice the kept number wait, so each line costs a constant share of
    // one pass over the queue.
    if (++lines_[stream] >= 2 * std::max<std::size_t>(lines_kept_, 1)) trim(stream);
}

void PageEventQueue::trim(std::size_t stream) {
    std::size_t excess = lines_[stream] - std::min(lines_[stream], lines_kept_);
    if (excess == 0) return;
    dropped_ += excess;
    lines_[stream] -= excess;
    std::erase_if(items_, [&](const Item& item) {
        if (excess == 0 || item.stream != stream) return false;
        --excess;
        return true;
    });
}

void PageEventQueue::pop_front() {
    if (items_.empty()) return;
    if (items_.front().stream != no_stream) --lines_[items_.front().stream];
    items_.pop_front();
}

std::string PageEventQueue::take_batch(std::size_t max_events, std::size_t max_bytes) {
    // What waits beyond the kept lines would be pushed out of the page by the lines after it.
    for (std::size_t s = 0; s < stream_count; ++s) trim(s);
    std::string batch = "[";
    std::size_t count = 0;
    while (!items_.empty() && (count == 0 || (count < max_events && batch.size() < max_bytes))) {
        const auto& item = items_.front();
        if (count++) batch += ',';
        batch += '[';
        batch += nlohmann::json(item.event).dump();
        batch += ',';
        batch += item.payload;
        batch += ']';
        pop_front();
    }
    batch += ']';
    return batch;
}

}  // namespace zorvi::shell
