#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvi::sim {

// How the update service misbehaves, when asked to.
enum class WifiUpdateFault {
    none,
    busy,                // "ERR busy" to the announcement
    wrong_digest,        // the image arrives but its digest is taken as wrong
    no_listener,         // nothing listens on the port
    full_backlog,        // listens, but its accept queue is full and never drained
    silent,              // reads the announcement and says nothing
    close_mid_transfer,  // hangs up halfway through the image
    extra_lines,         // unknown lines in both reply phases and a late ERASING
    bare_verdict,        // the verdict without its line feed, then the connection closes
    not_utf8,            // a line that is no UTF-8 before the go-ahead
};

// One connection the service took.
struct WifiUpdateConnection {
    std::string announcement;
    std::vector<std::uint8_t> image;
    std::string verdict;  // the last line it sent
};

// The radio's WiFi update service on 127.0.0.1: takes "OTA size sha256hex", answers ERASING and
// OK, reads the image, checks its size and SHA-256 against the announcement and against the
// digest of the update request, and answers OK or "ERR ...". Runs on its own thread while
// started; `finished` runs there once an update was answered with a verdict or refused.
class WifiUpdateService {
public:
    explicit WifiUpdateService(std::uint16_t port = 3232);
    ~WifiUpdateService();
    WifiUpdateService(const WifiUpdateService&) = delete;
    WifiUpdateService& operator=(const WifiUpdateService&) = delete;

    void start(std::vector<std::uint8_t> expected_digest, std::function<void()> finished);
    void stop();
    void set_fault(WifiUpdateFault fault);

    // Whether it accepts connections (or would, for the faults that keep it from doing so).
    bool running() const;
    std::vector<WifiUpdateConnection> connections() const;
    bool wait_for_finish(std::chrono::milliseconds limit) const;
    bool finished() const;

private:
    void serve(int listener, int stop_read);
    void handle(int fd);
    void record(WifiUpdateConnection c);

    std::uint16_t port_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    WifiUpdateFault fault_ = WifiUpdateFault::none;
    std::vector<std::uint8_t> expected_;
    std::function<void()> on_finish_;
    std::vector<WifiUpdateConnection> connections_;
    bool running_ = false;
    bool finished_ = false;
    int stop_write_ = -1;
    int stop_read_ = -1;
    std::thread thread_;
};

}  // namespace zorvi::sim
