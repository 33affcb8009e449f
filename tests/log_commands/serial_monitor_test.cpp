// The serial monitor on pseudo-terminal pairs: the test holds the master side as the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "log_commands/serial_monitor.hpp"
#include "support/eventually.hpp"
#include "util/unique_fd.hpp"

namespace zorvi::log_commands {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using Kind = SerialMonitorEvent::Kind;

// A pseudo-terminal pair in which the test plays the device. The test reads and writes `master`;
// `port` is the path of the other end, which the monitor opens like a serial device.
struct Pty {
    UniqueFd master;
    std::string port;
    Pty() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        EXPECT_TRUE(master.is_open());
        // The other end can't be opened before it has been granted and unlocked. The checks are
        // EXPECT because ASSERT doesn't compile in a constructor.
        EXPECT_EQ(::grantpt(master.get()), 0);
        EXPECT_EQ(::unlockpt(master.get()), 0);
        // ptsname may return a shared buffer that the next call overwrites, so the path is copied
        // into a string at once.
        port = ::ptsname(master.get());
    }
    void send(std::string_view bytes) const {
        // The whole text must go in one write; a short write counts as a failure. ASSERT here
        // leaves just this helper, and the calling test runs on.
        ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the monitor wrote, once `count` bytes have come.
    std::string receive(std::size_t count) const {
        // Returns what has come by the deadline, perhaps less than `count`, and the caller's
        // comparison then shows what is missing. A read can also bring more than `count`, so
        // surplus bytes show up too.
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master.get(), POLLIN, 0};
            // The short poll lets the loop look at the deadline ten times a second even if nothing
            // is written. A timeout or an interrupted poll just tries again.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
            if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// Every event the readers report, in order.
struct Events {
    // The sink runs on the monitor's side while the test thread looks at the list, so both lock.
    // It is mutable because the const readers below lock it as well.
    mutable std::mutex mutex;
    std::vector<SerialMonitorEvent> list;
    // The sink holds a plain pointer to this object, so the Events must outlive every watch that
    // reports to it.
    SerialMonitorSink sink() {
        return [this](const SerialMonitorEvent& e) {
            std::lock_guard lock(mutex);
            list.push_back(e);
        };
    }
    // Hands out a copy, so callers can search it without holding the lock while new events arrive.
    std::vector<SerialMonitorEvent> snapshot() const {
        std::lock_guard lock(mutex);
        return list;
    }
    // Waits until the event is anywhere in the list. It says nothing about order or about how
    // often the event came.
    bool has(const SerialMonitorEvent& e, std::chrono::milliseconds limit = 20s) const {
        return eventually([&] { return std::ranges::count(snapshot(), e) > 0; }, limit);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : snapshot())
            if (e.kind == Kind::line) out.push_back(e.text);
        return out;
    }
};

// Starts each test with a running watch on `pty`. The monitor is declared last and so destroyed
// first, while the events its sink writes to still exist.
struct Monitor : ::testing::Test {
    Pty pty;
    Events events;
    SerialMonitor monitor;
    void SetUp() override { ASSERT_TRUE(monitor.start(std::nullopt, pty.port, 115200, events.sink())); }
    void TearDown() override {
        // Any closed event satisfies the wait below, including one from an earlier watch. A test
        // that starts a second watch therefore waits for that watch's own event itself.
        monitor.stop();
        // The reader is gone once it has said so.
        EXPECT_TRUE(eventually([&] {
            auto all = events.snapshot();
            return std::ranges::any_of(all, [](const auto& e) { return e.kind == Kind::closed; });
        }, 20s));
    }
};

TEST_F(Monitor, SplitsTheInputIntoLines) {
    // CRs directly before the line feed go, while one inside the line stays. An overlong line is
    // cut: of 5000 bytes the last 904 are dropped, not reported as a second line. The literal
    // "a\xff" "b" is split because the hex escape would otherwise take in the b.
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF CR LF", "abc\r\n\r\n", {"abc", ""}},
        {"silence ends a prompt", "abc", {"abc"}},
        {"a CR inside stays", "a\rb\r\r\n", {"a\rb"}},
        {"5000 bytes keep the first 4096", std::string(5000, 'x') + "\n", {std::string(4096, 'x')}},
        {"invalid UTF-8", "a\xff" "b\xc3\n", {"a\uFFFDb\uFFFD"}},
    };
    // All cases run through the one watch, so the expected lines add up. "abc" has no line end and
    // must have been reported before the next input is sent, or the two would run together.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pty.send(c.input);
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        // Waits for at least the expected number of lines; the comparison after it then catches
        // surplus ones.
        ASSERT_TRUE(eventually([&] { return events.lines().size() >= expected.size(); }, 20s));
        EXPECT_EQ(events.lines(), expected);
    }
}

TEST_F(Monitor, WritesTheTextWithTheChosenLineEnd) {
    // "crlf" and "none" are matched exactly. No choice, "lf" and the upper-case "CRLF" all give a
    // single line feed.
    const struct {
        std::optional<std::string_view> newline;
        std::string bytes;
    } cases[] = {
        {"crlf", "ping\r\n"}, {"none", "ping"}, {std::nullopt, "ping\n"}, {"CRLF", "ping\n"}, {"lf", "ping\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newline.value_or("null"));
        ASSERT_TRUE(monitor.write("ping", c.newline));
        EXPECT_EQ(pty.receive(c.bytes.size()), c.bytes);
    }
}

TEST_F(Monitor, RefusesTheRadiosOwnPortAndKeepsTheWatch) {
    Pty radio_port;
    // The refusal has to come before the running watch is touched: the line and the write below
    // still go through the first port.
    auto refused = monitor.start(radio::Target{radio::SerialTarget{radio_port.port}}, radio_port.port, 115200,
                                 events.sink());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Zorvi is connected to the radio on this port. Its console is already on the Log tab.");
    pty.send("still here\n");
    EXPECT_TRUE(events.has({Kind::line, "still here"}));
    EXPECT_TRUE(monitor.write("x", "none"));
    EXPECT_EQ(pty.receive(1), "x");
    // Over TCP the same port may be watched.
    EXPECT_TRUE(monitor.start(radio::Target{radio::TcpTarget{"127.0.0.1", 4403}}, radio_port.port, 115200,
                              events.sink()));
    EXPECT_TRUE(events.has({Kind::closed, "Stopped watching " + pty.port}));
    // The second pair is local to this test and closes when it returns, so its watch is ended and
    // its closed event awaited here.
    monitor.stop();
    EXPECT_TRUE(events.has({Kind::closed, "Stopped watching " + radio_port.port}));
}

TEST_F(Monitor, ANewStartEndsTheOldWatch) {
    Pty second;
    // Nothing stops the first watch beforehand; the start does so itself, and its closed event
    // names the old port. Input and writes then belong to the second port.
    ASSERT_TRUE(monitor.start(std::nullopt, second.port, 9600, events.sink()));
    EXPECT_TRUE(events.has({Kind::closed, "Stopped watching " + pty.port}));
    second.send("two\n");
    EXPECT_TRUE(events.has({Kind::line, "two"}));
    ASSERT_TRUE(monitor.write("w", "none"));
    EXPECT_EQ(second.receive(1), "w");
    monitor.stop();
    EXPECT_TRUE(events.has({Kind::closed, "Stopped watching " + second.port}));
}

TEST_F(Monitor, AHangUpEndsTheWatchWithTheError) {
    pty.send("last\n");
    // The line must have been reported before the hang-up, or it could be lost and the count of
    // two events at the end would be wrong.
    ASSERT_TRUE(events.has({Kind::line, "last"}));
    // Closing the master end hangs up the terminal, as if the device were pulled out.
    pty.master = UniqueFd{};
    EXPECT_TRUE(events.has({Kind::closed, pty.port + ": " + errno_text(EIO)}));
    // The watch stays stored: writes go to the dead port and fail with its error.
    auto written = monitor.write("x", std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with(pty.port + ": ")) << written.error().message();
    // One line and one closed event: the failed write tells its caller and adds no event.
    EXPECT_EQ(events.snapshot().size(), 2u);
}

TEST(MonitorIdle, ExplainsWhatItCannotDo) {
    SerialMonitor monitor;
    Events events;
    // Stopping without a watch is allowed and has no effect.
    monitor.stop();
    auto written = monitor.write("x", std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Not watching a port");

    Pty pty;
    // 12345 is not a standard baud rate, so the start fails although the port itself exists.
    auto odd_baud = monitor.start(std::nullopt, pty.port, 12345, events.sink());
    ASSERT_FALSE(odd_baud);
    EXPECT_TRUE(odd_baud.error().message().starts_with("Couldn't open " + pty.port + ": "))
        << odd_baud.error().message();
    auto missing = monitor.start(std::nullopt, "/dev/zorvi-no-such-port", 115200, events.sink());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "/dev/zorvi-no-such-port is no longer connected");
    // Neither failed start left a watch behind, and neither reported anything to the sink.
    EXPECT_EQ(monitor.write("x", std::nullopt).error().message(), "Not watching a port");
    EXPECT_TRUE(events.snapshot().empty());
}

TEST(MonitorEvents, HaveOneKeyEach) {
    // The kind becomes the key and the text its value.
    EXPECT_EQ(to_json({Kind::line, "hi"}).dump(), R"({"line":"hi"})");
    EXPECT_EQ(to_json({Kind::closed, "Stopped watching /dev/x"}).dump(), R"({"closed":"Stopped watching /dev/x"})");
}

}  // namespace
}  // namespace zorvi::log_commands
