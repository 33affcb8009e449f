#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstddef>
#include <limits>
#include <string>

namespace zorvi::ipc::detail {

// Completion that yields (error_code, values...) instead of throwing.
inline constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

struct LineRead {
    enum Status { line, end, too_long, failed } status = end;
    std::string text;  // without the line feed and a carriage return before it
};

// Reads lines from a stream socket: up to a line feed, or up to the end of the stream when no
// line feed follows. Bytes after a line stay buffered for the next call.
class LineReader {
public:
    explicit LineReader(asio::local::stream_protocol::socket& socket,
                        std::size_t max_line = std::numeric_limits<std::size_t>::max() - 1)
        : socket_(socket), max_line_(max_line) {}

    asio::awaitable<LineRead> next() {
        auto [ec, n] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, max_line_ + 1), '\n',
                                                       as_result);
        LineRead r;
        if (!ec) {
            r.status = LineRead::line;
            r.text = buffer_.substr(0, n - 1);
            buffer_.erase(0, n);
            if (!r.text.empty() && r.text.back() == '\r') r.text.pop_back();
        } else if (ec == asio::error::eof) {
            r.status = buffer_.empty() ? LineRead::end : LineRead::line;
            r.text = std::move(buffer_);
            buffer_.clear();
        } else if (ec == asio::error::not_found) {
            r.status = LineRead::too_long;
        } else {
            r.status = LineRead::failed;
            r.text = ec.message();
        }
        co_return r;
    }

private:
    asio::local::stream_protocol::socket& socket_;
    std::size_t max_line_;
    std::string buffer_;
};

// The user id of the process at the other end of a connected Unix socket, or -1.
long peer_uid(int fd);

}  // namespace zorvi::ipc::detail
