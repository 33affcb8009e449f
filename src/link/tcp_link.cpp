#include "link/tcp_link.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "link/stream_decoder.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::link {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using Strand = asio::strand<asio::io_context::executor_type>;

asio::awaitable<void> writer_task(std::shared_ptr<tcp::socket> socket, Receiver<Bytes> outgoing,
                                  Sender<LinkEvent> incoming) {
    while (auto payload = co_await outgoing.async_receive()) {
        auto frame = encode_frame(*payload);
        if (!frame) {
            log::warn(log_target, "{}", frame.error().message());
            continue;
        }
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(*frame), use_tuple);
        if (ec) {
            incoming.send(Closed{ec.message()});
            break;
        }
    }
    std::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
}

// Looks at the stop flag now and then and, once it is up, cancels the reader's pending read.
// The read itself is never raced against a timer: a read completing just as the timer fired
// would have its bytes thrown away.
asio::awaitable<void> stop_watch(std::shared_ptr<tcp::socket> socket, std::shared_ptr<std::atomic<bool>> stop,
                                 std::shared_ptr<std::atomic<bool>> reader_done, std::chrono::milliseconds every) {
    asio::steady_timer timer(socket->get_executor());
    while (!reader_done->load()) {
        timer.expires_after(every);
        co_await timer.async_wait(use_tuple);
        // Again on every tick: a cancel finds nothing to cancel while the reader is between reads.
        if (stop->load() && !reader_done->load()) {
            std::error_code ignored;
            socket->cancel(ignored);
        }
    }
}

asio::awaitable<void> reader_task(std::shared_ptr<tcp::socket> socket, Sender<LinkEvent> incoming,
                                  std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds idle_check) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    struct MarkDone {
        std::shared_ptr<std::atomic<bool>> flag;
        ~MarkDone() { flag->store(true); }
    } mark{done};
    asio::co_spawn(socket->get_executor(), stop_watch(socket, stop, done, idle_check), asio::detached);

    StreamDecoder decoder;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        if (stop->load()) {
            incoming.send(Closed{});
            co_return;
        }
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), use_tuple);
        if (stop->load()) {
            incoming.send(Closed{});
            co_return;
        }
        if (ec == asio::error::operation_aborted) continue;
        if (ec == asio::error::eof) {
            incoming.send(Closed{"The radio closed the network connection"});
            co_return;
        }
        if (ec) {
            incoming.send(Closed{ec.message()});
            co_return;
        }
        // With the owner gone the items are dropped, and reading goes on until the radio is quiet.
        // One hand-over per read: a burst of frames wakes the owner once, not once per frame.
        incoming.send_all(decode_stream(decoder, std::span(buf.data(), n)));
    }
}

// The resolver's own texts ("Host not found (authoritative)") speak of its workings; these say
// what the user can do about it.
std::string lookup_failure(const std::string& host, const std::error_code& ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::no_data)
        return fmt::format("Nothing named {} was found on the network: check the name, or use the radio's IP address",
                           host);
    if (ec == asio::error::host_not_found_try_again)
        return fmt::format("Couldn't look up {}: no name server answered. Is this computer online?", host);
    if (ec == asio::error::no_recovery) return fmt::format("Couldn't look up {}: the name server failed", host);
    return ec.message();
}

// Resolves and connects; the error is the system's own text, or the one for an empty lookup.
asio::awaitable<Status> connect(tcp::socket& socket, const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(socket.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (rec) co_return fail(lookup_failure(host, rec), rec.message());
    if (results.empty()) co_return fail("could not resolve to any address");
    auto [cec, endpoint] = co_await asio::async_connect(socket, results, use_tuple);
    if (cec) co_return fail(cec.message());
    co_return Status{};
}

}  // namespace

asio::awaitable<Result<Link>> open_tcp_link(std::string host, std::uint16_t port, TcpLinkOptions options) {
    Strand strand = asio::make_strand(runtime::scheduler());
    auto socket = std::make_shared<tcp::socket>(strand);
    asio::steady_timer limit(strand, options.connect_limit);
    auto outcome = co_await (connect(*socket, host, port) || limit.async_wait(use_tuple));
    if (outcome.index() == 1) co_return fail(fmt::format("Timed out reaching {}:{}", host, port));
    if (auto& connected = std::get<0>(outcome); !connected) co_return fail(connected.error());

    std::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);

    auto [link, ends] = make_link();
    asio::co_spawn(strand, writer_task(socket, std::move(ends.outgoing), ends.incoming),
                   runtime::log_failure(log_target, "TCP link writer"));
    asio::co_spawn(strand, reader_task(socket, std::move(ends.incoming), ends.stop, options.idle_check),
                   runtime::log_failure(log_target, "TCP link reader"));
    co_return std::move(link);
}

}  // namespace zorvi::link
