/*
 * Runs a serial port as a link on two detached threads: one writes queued payloads as frames, the
 * other polls the port and turns what it reads into link events. open_serial_link opens the port
 * once, duplicates the descriptor so that each thread owns one, and wires both to the ends from
 * make_link. The threads share the incoming queue, where both report failures as Closed, and the
 * stop flag, which they check between steps instead of being interrupted. The farewell lets the
 * writer finish a goodbye after the stop.
 */
#include "link/serial_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "link/stream_decoder.hpp"
#include "logging/log.hpp"
#include "util/error.hpp"

namespace zorvi::link {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t wake_bytes = 32;
constexpr auto wake_pause = std::chrono::milliseconds(100);
// How soon an idle writer notices the stop; well within one read time-out of the reader.
constexpr auto stop_check_every = std::chrono::milliseconds(serial_timeout_ms / 4);
constexpr auto io_timeout = std::chrono::milliseconds(serial_timeout_ms);
const char* const timed_out = "Operation timed out";
const char* const hang_up = "Broken pipe";

// Whole milliseconds left, rounded down and never negative, because poll takes a negative time-out
// as waiting for ever. With 0.9 ms left the result is 0, which the callers treat as expired.
int millis_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A longer name would make pthread_setname_np fail and change nothing, hence the cut:
// "serial-write /dev/ttyUSB0" becomes "serial-write /d".
void name_thread(const std::string& name) {
    // The kernel keeps 15 characters of a thread name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// Writes everything, then waits for the driver to put it on the wire. Fails with the text the user
// sees when the port makes no progress for one time-out: a slow line is not a stuck one.
Status write_all(int fd, const Bytes& data) {
    auto deadline = Clock::now() + io_timeout;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = Clock::now() + io_timeout;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(errno_text(errno));
        // The driver has no room now, so wait for some, but only for the time left since the last
        // progress. When poll times out or is interrupted, the write is tried once more before the
        // deadline is judged again.
        int wait = millis_until(deadline);
        if (wait == 0) return fail(timed_out);
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) return fail(errno_text(errno));
    }
    int last = -1;
    for (;;) {
        int queued = 0;
        // A finished write() only means that the driver has buffered the bytes, so its output
        // queue is watched until empty. A port that cannot report its queue counts as drained.
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0) return {};
        // The first reading and each drop restart the time-out: readings of 300, 200, 200 restart
        // it twice, and a count that then stays at 200 for 100 ms fails.
        if (last < 0 || queued < last) deadline = Clock::now() + io_timeout;
        last = queued;
        if (millis_until(deadline) == 0) return fail(timed_out);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

void detail::run_serial_writer(SerialPort port, Receiver<Bytes> outgoing, Sender<LinkEvent> incoming,
                               std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Farewell> farewell) {
    // The parentheses matter: braces would build a two-byte vector instead of 32 equal bytes. A
    // failure here closes the link before any payload is taken from the queue.
    if (auto wake = write_all(port.fd(), Bytes(wake_bytes, 0xC3)); !wake) {
        incoming.send(Closed{wake.error().message()});
        return;
    }
    std::this_thread::sleep_for(wake_pause);
    // Once stopped, only a pending goodbye and what was queued before it (a last request such as
    // opening the update drive) still go out; anything else is dropped unsent.
    for (;;) {
        // The flag alone cannot wake the queue, so the wait is cut into slices of 25 ms. No
        // payload can mean a time-out as well as a closed queue, so the branch below asks which it
        // was.
        auto payload = outgoing.receive_until(std::chrono::steady_clock::now() + stop_check_every);
        if (!payload) {
            if ((stop->load() && !farewell->pending()) || outgoing.closed()) return;
            continue;
        }
        const bool goodbye = farewell->is_goodbye(*payload);
        // Read once, so the tests before and after the write agree. A goodbye written while this
        // was still false does not end the loop; a later pass does.
        const bool stopped = stop->load();
        if (stopped && !goodbye && !farewell->pending()) return;
        auto frame = encode_frame(*payload);
        if (!frame) {
            // Outgoing::send refuses these already; a raw sender must not cut a payload either.
            log::warn(log_target, "{}", frame.error().message());
            continue;
        }
        if (auto sent = write_all(port.fd(), *frame); !sent) {
            incoming.send(Closed{sent.error().message()});
            return;
        }
        if (stopped && goodbye) return;
    }
}

namespace {

void writer_thread(SerialPort port, std::string name, Receiver<Bytes> outgoing, Sender<LinkEvent> incoming,
                   std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Farewell> farewell) {
    name_thread(name);
    detail::run_serial_writer(std::move(port), std::move(outgoing), std::move(incoming), std::move(stop),
                              std::move(farewell));
}

}  // namespace

void detail::run_serial_reader(SerialPort port, Sender<LinkEvent> incoming, std::shared_ptr<std::atomic<bool>> stop) {
    StreamDecoder decoder;
    std::uint8_t buf[1024];
    auto lost = [&](const std::string& why) { incoming.send(Closed{fmt::format("USB connection lost ({})", why)}); };
    for (;;) {
        // An idle port gets back here about every 100 ms, when poll returns 0.
        if (stop->load()) {
            incoming.send(Closed{});
            return;
        }
        pollfd p{port.fd(), POLLIN, 0};
        int r = ::poll(&p, 1, serial_timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return lost(errno_text(errno));
        }
        if (r == 0) continue;
        bool hung_up = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        // Input goes before a hang-up: a device that sent its last bytes and vanished can raise
        // both flags, and those bytes are still delivered before the loss is reported.
        if (p.revents & POLLIN) {
            ssize_t n = ::read(port.fd(), buf, sizeof buf);
            if (n > 0) {
                auto items = decode_stream(decoder, std::span(buf, static_cast<std::size_t>(n)));
                // A failed send means that the receiver is gone, so the reader ends without a
                // Closed. No items is normal: the decoder keeps an incomplete frame until the next
                // read.
                if (!items.empty() && !incoming.send_all(std::move(items))) return;
                continue;
            }
            // A peer that has hung up reads as zero bytes forever: that is the end of the link,
            // not an idle port.
            if (n == 0) return lost(hang_up);
            if (errno == EINTR || errno == EAGAIN) continue;
            // With a hang-up flagged as well, the read's own error is passed over and the loss is
            // reported below as "Broken pipe".
            if (!hung_up) return lost(errno_text(errno));
        }
        if (hung_up) return lost(hang_up);
    }
}

namespace {

void reader_thread(SerialPort port, std::string name, Sender<LinkEvent> incoming,
                   std::shared_ptr<std::atomic<bool>> stop) {
    name_thread(name);
    detail::run_serial_reader(std::move(port), std::move(incoming), std::move(stop));
}

}  // namespace

std::expected<Link, SerialOpenError> open_serial_link(const std::string& port) {
    auto reader_port = open_serial_port(port, radio_baud);
    if (!reader_port) return std::unexpected(reader_port.error());
    // A duplicate shares the open port, its settings and its flock lock, yet closes separately, so
    // neither thread can close the descriptor the other is using.
    SerialPort writer_port(::fcntl(reader_port->fd(), F_DUPFD_CLOEXEC, 0));
    if (!writer_port.is_open()) return std::unexpected(classify_open_error(port, errno_text(errno)));

    auto [link, ends] = make_link();
    try {
        // The writer gets a copy of ends.incoming because the reader takes the original below;
        // moving it here would leave the reader a sender whose sends all fail.
        std::thread(writer_thread, std::move(writer_port), "serial-write " + port, std::move(ends.outgoing),
                    ends.incoming, ends.stop, ends.farewell)
            .detach();
    } catch (const std::system_error& e) {
        return std::unexpected(SerialOpenError{SerialOpenError::Kind::Other, port, {},
                                               fmt::format("spawn serial writer: {}", e.what())});
    }
    try {
        std::thread(reader_thread, std::move(*reader_port), "serial-read " + port, std::move(ends.incoming),
                    ends.stop)
            .detach();
    } catch (const std::system_error& e) {
        return std::unexpected(SerialOpenError{SerialOpenError::Kind::Other, port, {},
                                               fmt::format("spawn serial reader: {}", e.what())});
    }
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(link);
}

}  // namespace zorvi::link
