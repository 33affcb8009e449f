/*
 * Reads a serial GPS on the calling thread and blocks until it is told to stop or the service is
 * gone. run_usb_gps repeats whole attempts with a pause between them; an attempt opens the port at
 * one speed after another until a line parses as a fix or as a receiver without one, then stays at
 * that speed. LineReader supplies the lines, and the results go to Positions as fixes, errors and
 * a detail text. The stop flag is polled between lines and during pauses, so stopping is not
 * immediate.
 */
#include "position/usb_gps.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "link/serial_port.hpp"
#include "position/nmea.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorvi::position {
namespace {

constexpr std::size_t line_cap = 8192;
constexpr const char* no_fix_text = "The GPS is working but has no fix yet. It needs a clear view of the sky.";

// Reads lines from a descriptor that never blocks, waiting in poll() for at most the time-out.
class LineReader {
public:
    struct Line {
        std::string text;
    };
    struct Closed {};
    struct Failed {
        int error;
    };
    using Outcome = std::variant<Line, Closed, Failed>;

    // Uses the descriptor without closing it, so whatever owns it must outlive the reader.
    LineReader(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

    // Up to and including the next line feed; what arrived so far when the time-out passes with
    // no data. A line longer than the cap is dropped whole.
    Outcome next() {
        for (;;) {
            // One read can bring several lines, so buffered ones are handed out before the port is
            // polled again.
            if (auto lf = pending_.find('\n'); lf != std::string::npos) {
                std::string line = pending_.substr(0, lf + 1);
                pending_.erase(0, lf + 1);
                // This line feed ends a line whose beginning was already thrown away, so the
                // remainder goes too.
                if (std::exchange(dropping_, false)) continue;
                return Line{std::move(line)};
            }
            // Tested before each read, so the buffer holds at most the cap plus one read, 16384
            // bytes, even if a line feed never comes.
            if (pending_.size() > line_cap) {
                pending_.clear();
                dropping_ = true;
            }
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Failed{errno};
            }
            if (ready == 0) {
                dropping_ = false;
                // Often an empty line on a silent port. Returning it gives the caller its regular
                // chance to look at the stop flag and the search time.
                return Line{std::exchange(pending_, {})};
            }
            char buf[line_cap];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return Failed{errno};
            }
            if (n == 0) {
                if (pending_.empty() || dropping_) return Closed{};
                // An unfinished last line is handed on first; if the end of input is seen again on
                // the next call, the buffer is empty and Closed follows.
                return Line{std::exchange(pending_, {})};
            }
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::chrono::milliseconds timeout_;
    std::string pending_;
    bool dropping_ = false;
};

std::string lossy_text(const std::string& bytes) {
    std::string out;
    // At a wrong speed the bytes are arbitrary, so invalid UTF-8 is to be expected and must not
    // end the attempt.
    const auto points = decode_utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    for (char32_t c : points) append_utf8(out, c);
    return out;
}

// Sleeps `pause` in short steps, so a raised flag ends the sleep early; false when raised.
bool pause_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (stop.load()) return false;
        // A pause of 120 ms is slept as about 50, 50 and 20, so a raised flag is noticed after
        // roughly 50 ms at most.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    // Catches a flag raised during the last step, after the loop's own test.
    return !stop.load();
}

struct Stopped {};
using Attempt = std::variant<std::string, Stopped>;

// One pass over the baud list: ends in the failure's message, or in a stop.
Attempt attempt(Positions& service, const std::string& port, const std::vector<std::uint32_t>& bauds,
                const std::atomic<bool>& stop) {
    const auto& o = service.options();
    for (std::uint32_t baud : bauds) {
        // Declared inside the loop, so the handle for one speed is gone before the port is opened
        // at the next.
        auto opened = link::open_serial_port(port, baud);
        // A failed open ends the pass without trying the other speeds, and the caller tries again
        // after its pause.
        if (!opened) return link::format_open_error(opened.error());
        if (stop.load()) return Stopped{};
        // Starts afresh with each opening, so satellites or altitude from an earlier connection
        // cannot end up in a new fix.
        GpsReading reading;
        const auto opened_at = o.monotonic();
        bool recognised = false;
        LineReader lines(opened->fd(), o.usb_read_timeout);
        for (;;) {
            if (stop.load()) return Stopped{};
            auto read = lines.next();
            if (auto* failed = std::get_if<LineReader::Failed>(&read))
                return fmt::format("{}: {}", port, errno_text(failed->error));
            if (std::holds_alternative<LineReader::Closed>(read)) return fmt::format("{} closed", port);
            const std::string text = lossy_text(std::get<LineReader::Line>(read).text);
            const auto outcome = parse_nmea_line(trim(text), reading, service.now_ms());
            // Other valid sentences do not count, and neither does a fix held back by the rate
            // limit; they leave the status as it is.
            const bool understood = std::holds_alternative<nmea::NoFix>(outcome) || std::holds_alternative<Fix>(outcome);
            if (understood) {
                if (!recognised) {
                    // Done once per opening. Setting the detail does not publish, so the next call
                    // is needed to show it.
                    service.set_usb_detail(fmt::format("{} at {} baud", port, baud));
                    service.publish_position_status();
                    recognised = true;
                }
                if (const auto* fix = std::get_if<Fix>(&outcome)) service.accept_fix(*fix);
                else service.set_position_error(PositionSource::usb, no_fix_text);
                continue;
            }
            // Applies only until the speed is recognised; afterwards a quiet receiver keeps its
            // port. With the default 500 ms time-out and 3000 ms limit, a silent port is given up
            // after a little over three seconds.
            if (!recognised && o.monotonic() - opened_at > o.usb_silence_limit) break;  // the next speed
        }
    }
    return fmt::format("No GPS found on {}. Is it a GPS, and is anything else using it?", port);
}

}  // namespace

void run_usb_gps(std::string port, std::optional<std::uint32_t> baud, std::shared_ptr<std::atomic<bool>> stop,
                 std::weak_ptr<Positions> weak) {
    const std::vector<std::uint32_t> bauds =
        baud ? std::vector<std::uint32_t>{*baud} : std::vector<std::uint32_t>{9600, 4800, 38400, 115200};
    for (;;) {
        if (stop->load()) return;
        std::chrono::milliseconds retry_after{};
        {
            // Held for the whole attempt but released before the pause, so the service can be
            // destroyed during it; the next lock() then fails and the function returns.
            auto service = weak.lock();
            if (!service) return;
            auto outcome = attempt(*service, port, bauds, *stop);
            // The flag is looked at again because an attempt may fail just as the source is
            // stopped, and that failure should not be reported.
            if (std::holds_alternative<Stopped>(outcome) || stop->load()) return;
            service->set_position_error(PositionSource::usb, std::get<std::string>(std::move(outcome)));
            retry_after = service->options().usb_retry_after;
        }
        if (!pause_unless_stopped(*stop, retry_after)) return;
    }
}

}  // namespace zorvi::position
