/*
 * Sends a firmware image to a radio's update service over TCP, using a line-based text protocol
 * around the raw image bytes. wifi_update_attempts repeats wifi_update_attempt, which opens a new
 * connection, announces size and digest, waits for "OK", streams the image and waits for a second
 * "OK". Network failures travel as values rather than exceptions, and connecting and reading
 * replies are raced against timers. The wording of an error matters: its first words decide
 * whether another attempt is made.
 */
#include "ota/wifi_update.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <istream>

#include "util/utf8.hpp"

namespace zorvi::ota {

namespace {

using namespace asio::experimental::awaitable_operators;
// Makes an operation return its error code in a tuple instead of throwing, so a failed read or
// write reaches the cleanup code below it.
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t chunk_size = 1024;
constexpr std::string_view elapsed = "deadline has elapsed";

// The result points into the argument's characters, so it must be copied before they go away, as
// ota_read_reply does.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The rest of an "ERR " line; none for any other line.
std::optional<std::string> refusal(std::string_view line) {
    if (line.size() < 4 || line.substr(0, 4) != "ERR ") return std::nullopt;
    return std::string(line.substr(4));
}

// A single limit covers both the name lookup and the connection to whichever endpoint answers.
asio::awaitable<Result<asio::ip::tcp::socket>> connect(const std::string& host, std::uint16_t port,
                                                       std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer timer(executor, limit);
    // Needed beside the error code, since a lookup that succeeds with no endpoints would otherwise
    // look like a successful connection.
    bool unresolved = false;
    auto reach = [&]() -> asio::awaitable<asio::error_code> {
        asio::ip::tcp::resolver resolver(executor);
        auto [ec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), tuple_awaitable);
        if (ec || endpoints.empty()) {
            unresolved = true;
            co_return ec;
        }
        auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
        (void)endpoint;
        co_return connect_ec;
    };
    // Whichever side finishes first cancels the other, and index 1 means the timer won. The loser
    // has ended before this resumes, so nothing still refers to the local socket.
    auto first = co_await (reach() || timer.async_wait(tuple_awaitable));
    if (first.index() == 1) co_return fail(std::string(elapsed));
    if (unresolved) co_return fail("could not resolve to any address");
    if (auto ec = std::get<0>(first)) co_return fail(ec.message());
    co_return std::move(socket);
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest out{};
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
    return out;
}

std::string digest_hex(const Digest& digest) {
    std::string out;
    out.reserve(64);
    // Two digits per byte with the leading zero kept, so 10 becomes "0a" and 32 bytes give 64
    // characters.
    for (auto b : digest) out += fmt::format("{:02x}", b);
    return out;
}

Status check_wifi_update_image(std::span<const std::uint8_t> image, std::string_view name) {
    // 0xE9 opens every ESP32 application image.
    if (image.empty() || image.front() != 0xE9) return fail(fmt::format("{} isn't an ESP32 firmware image", name));
    // Lowercased so that a name ending in ".Factory.BIN" is caught as well; the message still
    // shows the name as given.
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.ends_with(".factory.bin"))
        return fail(fmt::format(
            "{} is a full (factory) image. Updating over WiFi needs the app-only .bin from the same release.", name));
    return {};
}

asio::awaitable<void> wait_for(const WifiUpdateWaits& waits, std::chrono::milliseconds duration) {
    // A supplied sleep replaces the timer completely, so it alone decides how long the wait lasts.
    if (waits.sleep) {
        co_await waits.sleep(duration);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(tuple_awaitable);
}

asio::awaitable<Result<std::string>> ota_read_reply(OtaConnection& connection, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (asio::async_read_until(connection.socket, connection.buffer, '\n', tuple_awaitable) ||
                           timer.async_wait(tuple_awaitable));
    if (first.index() == 1) co_return fail(std::string(elapsed));
    auto [ec, size] = std::get<0>(first);
    // The end of the stream also ends a line that has begun: a radio may close after its last "OK".
    if (ec == asio::error::eof) {
        // No newline was found, so the reported size doesn't cover the leftover text; the whole
        // buffer is taken as the last line.
        size = connection.buffer.size();
        if (size == 0) co_return fail("The connection closed");
    } else if (ec) {
        // A line that fills the 8192-byte buffer without a newline ends up here too.
        co_return fail(ec.message());
    }
    std::string line(asio::buffers_begin(connection.buffer.data()),
                     asio::buffers_begin(connection.buffer.data()) + static_cast<std::ptrdiff_t>(size));
    // Only this line is removed, since one read may bring several. If "ERASING\nOK\n" arrives at
    // once, 8 bytes go now and the next call finds "OK" without waiting for the network.
    connection.buffer.consume(size);
    if (!is_valid_utf8(line)) co_return fail("stream did not contain valid UTF-8");
    co_return std::string(trim(line));
}

Error ota_connect_error(const Error& error) {
    return Error(fmt::format("{}. Is the radio on the same network, with firmware 2.7.18 or later?", error.message()),
                 error);
}

// `image`, `digest`, `events` and `waits` are not copied, so the caller has to keep them alive
// until this coroutine finishes.
asio::awaitable<Status> wifi_update_attempt(std::string host, std::span<const std::uint8_t> image,
                                            const Digest& digest, const EventSink& events,
                                            const WifiUpdateWaits& waits) {
    auto report = [&](WifiUpdateEvent e) {
        if (events) events(e);
    };
    auto socket = co_await connect(host, waits.port, waits.connect_limit);
    if (!socket) co_return fail(socket.error());
    OtaConnection connection(std::move(*socket));
    auto close = [&] {
        asio::error_code ignored;
        connection.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        connection.socket.close(ignored);
    };

    // For a 2048-byte image this is "OTA 2048 ", the 64 hex digits and a newline.
    const std::string announcement = fmt::format("OTA {} {}\n", image.size(), digest_hex(digest));
    auto [announce_ec, announced] = co_await asio::async_write(connection.socket, asio::buffer(announcement),
                                                              tuple_awaitable);
    (void)announced;
    if (announce_ec) {
        close();
        co_return fail(announce_ec.message());
    }

    // Lines other than the known replies are skipped. The time limit applies to a single line, so
    // "ERASING" gives the radio a fresh reply_limit to finish.
    for (;;) {
        auto line = co_await ota_read_reply(connection, waits.reply_limit);
        if (!line) {
            close();
            co_return fail(line.error());
        }
        if (*line == "ERASING") {
            report(event::Erasing{});
            continue;
        }
        if (*line == "OK") break;
        if (auto reason = refusal(*line)) {
            close();
            // Keep the opening words "The radio": wifi_update_attempts recognises a final answer
            // by them and doesn't retry.
            co_return fail(fmt::format("The radio refused the update: {}", *reason));
        }
    }

    const std::uint64_t total = image.size();
    // 2500 bytes go out as 1024, 1024 and 452, and the last report is 2 * 1024 + 452 = 2500.
    // Replies aren't read during the loop, so one sent meanwhile waits for the verdict loop below.
    for (std::size_t i = 0, offset = 0; offset < image.size(); ++i, offset += chunk_size) {
        auto chunk = image.subspan(offset, std::min(chunk_size, image.size() - offset));
        auto [ec, written] = co_await asio::async_write(connection.socket, asio::buffer(chunk.data(), chunk.size()),
                                                        tuple_awaitable);
        (void)written;
        if (ec) {
            close();
            co_return fail(ec.message());
        }
        report(event::Progress{std::min<std::uint64_t>(i * chunk_size + chunk.size(), total), total});
    }
    report(event::Verifying{});

    // Same reading rules as before the transfer, but this "OK" is the verdict on the whole image.
    // Without it the attempt fails, even though the bytes were sent.
    for (;;) {
        auto line = co_await ota_read_reply(connection, waits.reply_limit);
        if (!line) {
            close();
            co_return fail(line.error());
        }
        if (*line == "OK") break;
        if (auto reason = refusal(*line)) {
            close();
            co_return fail(fmt::format("The radio rejected the firmware: {}", *reason));
        }
    }
    close();
    co_return Status{};
}

asio::awaitable<Status> wifi_update_attempts(std::string host, std::span<const std::uint8_t> image,
                                             const Digest& digest, const EventSink& events,
                                             const WifiUpdateWaits& waits) {
    // This text is returned only when `attempts` is 0; otherwise the latest failure replaces it.
    Error last("Couldn't reach the radio's update service");
    for (unsigned n = 1; n <= waits.attempts; ++n) {
        auto attempt = co_await wifi_update_attempt(host, image, digest, events, waits);
        if (attempt) co_return Status{};
        // The radio has given its own answer, so sending the same image again is pointless.
        // Timeouts and socket errors don't start with these words and are retried from the first
        // byte.
        if (attempt.error().message().starts_with("The radio")) co_return fail(attempt.error());
        last = attempt.error();
        // No pause follows the last attempt: the defaults of 5 attempts and 2 seconds add up to at
        // most 8 seconds of pauses.
        if (n < waits.attempts) co_await wait_for(waits, waits.between_attempts);
    }
    co_return fail(ota_connect_error(last));
}

}  // namespace zorvi::ota
