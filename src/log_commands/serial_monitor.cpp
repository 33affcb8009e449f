/*
 * Runs a plain serial console: a detached thread polls and reads the port and hands events to a
 * sink, while writes go out on the caller's thread through a duplicate descriptor. Starting a
 * watch ends the previous one, opens the port, spawns the reader and then records the new watch
 * under the mutex. Stopping raises the shared flag and returns without joining; the reader sees it
 * on its next pass and reports the closed event itself.
 */
#include "log_commands/serial_monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zorvi::log_commands {
namespace {

// Limits each wait for room in the port, not the whole write: it starts afresh whenever some bytes
// get through.
constexpr int write_stall_ms = 2000;

// Only carriage returns at the end go, so "10%\r20%\r" becomes "10%\r20%". Replacing invalid bytes
// matters for to_json too, as nlohmann's dump throws on invalid UTF-8 by default.
std::string line_text(const std::string& bytes) {
    std::string out;
    for (char32_t c : decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}))
        append_utf8(out, c);
    while (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

// The catch is needed because an exception that leaves the reader's thread function would end the
// whole program.
void emit(const SerialMonitorSink& sink, SerialMonitorEvent::Kind kind, std::string text) {
    try {
        sink({kind, std::move(text)});
    } catch (...) {
        // A lost event is no reason to stop reading.
    }
}

// Polls before each read, so a time-out (flush the line), data, the end of data and a hang-up or
// error are told apart and a dead port never turns into a loop of empty reads.
void read_port(link::SerialPort port, std::string name, std::shared_ptr<std::atomic<bool>> stop,
               SerialMonitorSink sink) {
    std::vector<char> buffer(serial_read_chunk);
    std::string line;
    const auto flush = [&] {
        emit(sink, SerialMonitorEvent::Kind::line, line_text(line));
        line.clear();
    };
    while (!stop->load()) {
        pollfd p{port.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, link::serial_timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        // Silence shows text that has no line end yet, such as a prompt, and takes the loop back
        // to the stop flag.
        if (ready == 0) {
            if (!line.empty()) flush();
            continue;
        }
        std::string error;
        if (ready < 0) {
            error = errno_text(errno);
        } else if (p.revents & POLLNVAL) {
            error = errno_text(EBADF);
        } else {
            // Reads even when a hang-up is flagged, so bytes still waiting are delivered before
            // the end is reported.
            const ssize_t n = ::read(port.fd(), buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) {
                error = errno_text(errno);
            } else if (n == 0) {
                // A hang-up says so; otherwise the data simply ended.
                if (p.revents & (POLLHUP | POLLERR)) error = errno_text(EIO);
                else break;
            } else {
                // Bytes past the limit are dropped until the next LF: a 5000-byte line is reported
                // as its first 4096 bytes.
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == '\n') flush();
                    else if (line.size() < serial_line_limit) line += buffer[i];
                }
                continue;
            }
        }
        emit(sink, SerialMonitorEvent::Kind::closed, name + ": " + error);
        return;
    }
    // Reached when the stop flag is up, or through the break when the data ends without a hang-up.
    emit(sink, SerialMonitorEvent::Kind::closed, "Stopped watching " + name);
}

// Each partial write shortens the view, and a full port leads to a wait for POLLOUT. An
// interrupted wait simply goes round again.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(errno_text(errno));
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, write_stall_ms);
        if (ready == 0) return fail("Timed out writing to the port");
        if (ready < 0 && errno != EINTR) return fail(errno_text(errno));
        // With POLLOUT also set the write is tried again, and its own errno then tells what is
        // wrong.
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT))
            return fail(errno_text(EIO));
    }
    return {};
}

}  // namespace

nlohmann::json to_json(const SerialMonitorEvent& event) {
    return {{event.kind == SerialMonitorEvent::Kind::line ? "line" : "closed", event.text}};
}

// The reader owns its port, name and sink, so it can outlive the monitor for a moment; whatever
// the sink refers to has to last as long.
SerialMonitor::~SerialMonitor() { stop(); }

Status SerialMonitor::start(const std::optional<radio::Target>& radio_target, const std::string& port,
                            std::uint32_t baud, SerialMonitorSink sink) {
    if (radio_target) {
        if (const auto* serial = std::get_if<radio::SerialTarget>(&*radio_target); serial && serial->port == port)
            return fail("Zorvi is connected to the radio on this port. Its console is already on the Log tab.");
    }
    // The old watch ends before the new port is opened, so a failure from here on leaves no watch
    // at all.
    stop();
    auto opened = link::open_serial_port(port, baud);
    if (!opened) return fail(link::format_open_error(opened.error()));
    // The reader takes over the opened port, so the monitor needs a descriptor of its own to write
    // through.
    link::SerialPort writer(::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0));
    if (!writer.is_open()) return fail(errno_text(errno));
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread(read_port, std::move(*opened), port, stop_flag, std::move(sink)).detach();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    std::lock_guard lock(mutex_);
    watch_.reset();
    watch_.emplace(Watch{port, std::move(stop_flag), std::move(writer)});
    return {};
}

void SerialMonitor::stop() {
    std::optional<Watch> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(watch_);
    }
    if (taken) taken->stop->store(true);
}

// The mutex stays held for the whole write, so stop cannot take the descriptor away in the middle;
// stop may therefore wait until a stalled write gives up.
Status SerialMonitor::write(std::string_view text, std::optional<std::string_view> newline) {
    std::lock_guard lock(mutex_);
    if (!watch_) return fail("Not watching a port");
    std::string bytes(text);
    // An absent newline equals neither word and so gets LF.
    if (newline == "crlf") bytes += "\r\n";
    else if (newline != "none") bytes += '\n';
    if (auto written = write_all(watch_->writer.fd(), bytes); !written)
        return fail(watch_->port + ": " + written.error().message());
    return {};
}

}  // namespace zorvi::log_commands
