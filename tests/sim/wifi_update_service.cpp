/*
 * Plays the radio's side of an update on one background thread, taking one loopback connection at
 * a time. start() binds the port, opens a stop pipe and launches serve(), which polls for clients
 * and passes each accepted socket to handle(); there a Reader splits the stream into the
 * announcement line and the image bytes. A verdict sets finished_, which ends the accept loop and
 * leads to the callback, while a connection that ends without one is only recorded and the next is
 * awaited. mutex_ guards the state shared with callers, and one byte in the pipe wakes a blocked
 * poll so that stop() can join.
 */
#include "wifi_update_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace zorvi::sim {

namespace {

// Lower-case hex, two digits a byte: {0x0a, 0xff} gives "0aff". Digests are compared as text, so
// the case must match what GLib and the client write.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (auto b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    // GLib allocates the text, so it is copied into a string before g_free.
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes.data(), bytes.size());
    std::string out(hex);
    g_free(hex);
    return out;
}

// Waits until `fd` is readable; false once the stop pipe is.
bool readable(int fd, int stop) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0)
        if (errno != EINTR) return false;
    // Stop wins when both are ready. Nobody reads the byte in the pipe, so later calls return
    // false at once too and the thread unwinds through its nested reads.
    return (fds[1].revents & POLLIN) == 0;
}

// Buffers what recv delivers beyond the current request. When the announcement and the first image
// bytes arrive together, line() leaves the image bytes in pending for take().
struct Reader {
    int fd;
    int stop;
    std::string pending;

    // The line comes without its line feed. None when the stream ends or stop is signalled before
    // a line feed arrives.
    std::optional<std::string> line() {
        for (;;) {
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string out = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return out;
            }
            if (!fill()) return std::nullopt;
        }
    }
    // Up to `count` bytes of the image; fewer when the client stops sending.
    std::vector<std::uint8_t> take(std::size_t count) {
        while (pending.size() < count)
            if (!fill()) break;
        const auto n = std::min(count, pending.size());
        std::vector<std::uint8_t> out(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        pending.erase(0, n);
        return out;
    }
    // Appends one recv of at most 16384 bytes. False on stop, on an orderly close (0) and on an
    // error (-1), which callers treat alike.
    bool fill() {
        if (!readable(fd, stop)) return false;
        char block[16384];
        auto n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) return false;
        pending.append(block, static_cast<std::size_t>(n));
        return true;
    }
};

// MSG_NOSIGNAL turns a write to a closed connection into an ignored error; SIGPIPE would end the
// whole test binary.
void say(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace

WifiUpdateService::WifiUpdateService(std::uint16_t port) : port_(port) {}

WifiUpdateService::~WifiUpdateService() { stop(); }

void WifiUpdateService::set_fault(WifiUpdateFault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

void WifiUpdateService::start(std::vector<std::uint8_t> expected_digest, std::function<void()> finished) {
    // Called before locking, because stop() takes the same non-recursive mutex. Starting again
    // therefore replaces a running service, and connections_ keeps the earlier entries.
    stop();
    std::lock_guard lock(mutex_);
    expected_ = std::move(expected_digest);
    on_finish_ = std::move(finished);
    finished_ = false;
    int listener = -1;
    if (fault_ != WifiUpdateFault::no_listener) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Allows a quick restart on the fixed port while connections of the previous run are still
        // in TIME_WAIT.
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, fault_ == WifiUpdateFault::full_backlog ? 0 : 8) != 0) {
            std::perror("wifi update service");
            ::close(listener);
            return;
        }
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    stop_read_ = pipe_fds[0];
    stop_write_ = pipe_fds[1];
    running_ = true;
    // The lock is still held, so serve() blocks at its first lock until start() returns. With
    // no_listener the thread runs too, with listener -1, and only waits for stop.
    thread_ = std::thread([this, listener, stop = stop_read_] { serve(listener, stop); });
    changed_.notify_all();
}

void WifiUpdateService::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        (void)!::write(stop_write_, "x", 1);
        // Moved out so that the join happens without the mutex, which the thread needs to record
        // its connection; joining under the lock would deadlock. The pipe is closed only after the
        // join, when nothing polls it any more.
        thread = std::move(thread_);
    }
    thread.join();
    std::lock_guard lock(mutex_);
    ::close(stop_read_);
    ::close(stop_write_);
    stop_read_ = stop_write_ = -1;
    running_ = false;
}

bool WifiUpdateService::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::vector<WifiUpdateConnection> WifiUpdateService::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool WifiUpdateService::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool WifiUpdateService::wait_for_finish(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns at once when a verdict has already been given; finished_ stays set until the next
    // start().
    return changed_.wait_for(lock, limit, [&] { return finished_; });
}

void WifiUpdateService::record(WifiUpdateConnection c) {
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(c));
    changed_.notify_all();
}

void WifiUpdateService::serve(int listener, int stop) {
    int filler = -1;
    WifiUpdateFault fault;
    {
        std::lock_guard lock(mutex_);
        // Read once for the faults that concern the listener. handle() reads the fault again, so a
        // change between connections affects only the conversation.
        fault = fault_;
    }
    if (listener >= 0 && fault == WifiUpdateFault::full_backlog) {
        // One connection that is never accepted fills a queue of length 0.
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    bool done = false;
    while (!done) {
        if (listener < 0 || fault == WifiUpdateFault::full_backlog) {
            pollfd p{stop, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            break;
        }
        if (!readable(listener, stop)) break;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A client may be gone before it is accepted; polling simply resumes.
        if (fd < 0) continue;
        handle(fd);
        ::close(fd);
        std::lock_guard lock(mutex_);
        done = finished_;
    }
    if (filler >= 0) ::close(filler);
    if (listener >= 0) ::close(listener);
    // The callback runs after the listener is closed and without the mutex, so it may query the
    // service. It must not call start() or stop(), which would join the thread it runs on. Without
    // a verdict it is not called.
    std::function<void()> finish;
    {
        std::lock_guard lock(mutex_);
        if (finished_) finish = std::move(on_finish_);
    }
    if (finish) finish();
}

void WifiUpdateService::handle(int fd) {
    WifiUpdateFault fault;
    std::string expected;
    int stop;
    {
        std::lock_guard lock(mutex_);
        fault = fault_;
        expected = hex_of(expected_);
        stop = stop_read_;
    }
    WifiUpdateConnection c;
    // Recorded before the client can read the answer.
    auto finish = [&](const std::string& verdict) {
        // Moves c away, so a call of finish must be the last use of it. The record precedes
        // finished_, so whoever wakes from wait_for_finish finds the connection listed.
        c.verdict = verdict;
        record(std::move(c));
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            changed_.notify_all();
        }
        say(fd, fault == WifiUpdateFault::bare_verdict ? verdict : verdict + "\n");
    };
    Reader reader{fd, stop, {}};
    auto line = reader.line();
    if (!line) return record(std::move(c));
    c.announcement = *line;
    std::istringstream words(*line);
    std::string word, digest;
    std::size_t size = 0;
    // "OTA 100 ab12" yields size 100 and digest "ab12". A missing field, a size that is no number
    // or a size of 0 ends in a verdict, not in a retry.
    if (!(words >> word >> size >> digest) || word != "OTA" || size == 0) return finish("ERR bad announcement");
    if (fault == WifiUpdateFault::busy) return finish("ERR busy");
    if (fault == WifiUpdateFault::silent) {
        // Holds the connection until the client gives up.
        while (reader.fill()) {
        }
        return record(std::move(c));
    }
    if (digest != expected) return finish("ERR digest differs from the update request");
    if (fault == WifiUpdateFault::extra_lines) say(fd, "HELLO 1\nERR\n");
    say(fd, "ERASING\n");
    if (fault == WifiUpdateFault::not_utf8) {
        // In UTF-8, 0xe9 opens a three-byte sequence, so the line feed after it makes the line
        // invalid.
        say(fd, "caf\xe9\n");
        return record(std::move(c));
    }
    if (fault == WifiUpdateFault::extra_lines) say(fd, "progress 0\n");
    say(fd, "OK\n");
    if (fault == WifiUpdateFault::close_mid_transfer) {
        // Rounds down: of 5 announced bytes, 2 are read before the hang-up.
        c.image = reader.take(size / 2);
        return record(std::move(c));
    }
    // Ends early when the client closes or stop() is called; both lead to the "shorter" verdict,
    // with the partial image kept in the record.
    c.image = reader.take(size);
    if (c.image.size() != size) return finish("ERR image shorter than announced");
    if (fault == WifiUpdateFault::extra_lines) say(fd, "ERASING\nwriting\n");
    if (fault == WifiUpdateFault::wrong_digest || sha256_hex(c.image) != digest) return finish("ERR digest mismatch");
    finish("OK");
}

}  // namespace zorvi::sim
