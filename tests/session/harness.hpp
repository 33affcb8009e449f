#pragma once

#include <asio.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radio/open_link.hpp"
#include "radio/radio.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "support/eventually.hpp"

namespace zorvi::session::test {

using namespace std::chrono_literals;

// Runs a coroutine on the process scheduler and blocks the test thread for its result.
template <class T>
T run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime::scheduler(), std::move(a), asio::use_future).get();
}

using test_support::eventually;

// Keeps every event a session reports.
class Recorder {
public:
    radio::EventSink sink() {
        return [this](const radio::SessionEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        };
    }
    std::vector<radio::SessionEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<radio::Phase> phases() const {
        std::vector<radio::Phase> out;
        for (const auto& e : events())
            if (auto* s = std::get_if<radio::session_event::Status>(&e)) out.push_back(s->phase);
        return out;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (auto* l = std::get_if<radio::session_event::Log>(&e)) out.push_back(l->line);
        return out;
    }
    bool ready() const {
        for (auto p : phases())
            if (p == radio::Phase::ready) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<radio::SessionEvent> events_;
};

// A monotonic clock that moves only when told, and counts how often its reader looked at it.
class FakeClock {
public:
    Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
    void advance(Clock::duration d) { ticks_ += d.count(); }
    void set(Clock::duration since_start) { ticks_ = since_start.count(); }
    std::function<Clock::time_point()> function() {
        return [this] {
            ++reads_;
            return now();
        };
    }
    // Readings through function() so far.
    std::uint64_t reads() const { return reads_.load(); }

private:
    std::atomic<Clock::rep> ticks_{Clock::duration(1h).count()};
    std::atomic<std::uint64_t> reads_{0};
};

// Time limits short enough that no test waits long.
// Short waits, but a handshake watchdog that a loaded machine's simulator still beats.
inline SessionOptions quick_options() {
    SessionOptions o;
    // Long enough that a loaded machine's slow handshake is neither restarted nor given up; the
    // tests of those limits set their own.
    o.resend_config_after = 3s;
    o.give_up_after = 30s;
    o.check_every = 5ms;
    o.local_admin_timeout = 2s;
    o.remote_admin_timeout = 2s;
    return o;
}

// The same limits, with ages and due times read from `clock`.
inline SessionOptions quick_options(FakeClock& clock) {
    auto o = quick_options();
    o.clock = clock.function();
    return o;
}

inline Result<link::Link> open_tcp(std::uint16_t port) {
    return run(radio::open_link(radio::TcpTarget{"127.0.0.1", port}));
}

// Whether no link holds the serial port `path` any more: a link's two threads keep it locked until
// both have finished. A TCP link needs no such wait: what is left of its tasks is scheduler work,
// which the scheduler stops before the process exits.
inline bool serial_port_released(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Marked exclusive refuses a caller that is not root; a port that is gone is held by no one.
    if (fd < 0) return errno != EBUSY;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Waits until the links on `path` have ended, so that their threads do not outlive the test.
inline bool let_serial_links_finish(const std::string& path) {
    return eventually([&] { return serial_port_released(path); });
}

}  // namespace zorvi::session::test
