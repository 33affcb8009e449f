// The USB GPS reader on a pseudo-terminal pair: the test plays the receiver on the master side and
// reads the speed the reader set from there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "position/usb_gps.hpp"
#include "support/eventually.hpp"
#include "support/needs.hpp"
#include "support/port_holder.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::position {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

std::uint32_t baud_of(speed_t s) {
    switch (s) {
    case B4800: return 4800;
    case B9600: return 9600;
    case B38400: return 38400;
    case B115200: return 115200;
    default: return 0;
    }
}

// The receiver's end: writes its lines while the reader's speed is `talks_at` (any when 0) and
// notes every speed it sees, in order.
class Receiver {
public:
    Receiver() {
        int slave = -1;
        // A speed the reader never sets: until it opens the port the receiver keeps quiet, so
        // nothing piles up unread.
        termios initial{};
        ::cfmakeraw(&initial);
        ::cfsetispeed(&initial, B1200);
        ::cfsetospeed(&initial, B1200);
        EXPECT_EQ(::openpty(&master_, &slave, nullptr, &initial, nullptr), 0);
        // A receiver nobody reads must not block the test.
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        port_ = ::ttyname(slave);
        // The reader opens the device itself. The test's own slave end is never read; it only keeps
        // the terminal's number taken once the master is closed, so that the name stays gone rather
        // than coming back as another test's terminal.
        slave_ = slave;
    }
    ~Receiver() {
        stop_talking();
        close_master();
        ::close(slave_);
    }

    const std::string& port() const { return port_; }

    void talk(std::vector<std::string> lines, std::uint32_t talks_at, bool repeat, std::chrono::milliseconds gap) {
        talker_ = std::thread([this, lines = std::move(lines), talks_at, repeat, gap] {
            std::size_t next = 0;
            while (!quit_.load()) {
                termios tio{};
                std::uint32_t speed = 0;
                if (::tcgetattr(master_, &tio) == 0) speed = baud_of(::cfgetospeed(&tio));
                {
                    std::lock_guard lock(mutex_);
                    if (speed && (speeds_.empty() || speeds_.back() != speed)) speeds_.push_back(speed);
                }
                if (speed != 0 && (talks_at == 0 || speed == talks_at) && next < lines.size()) {
                    const std::string line = lines[next] + "\r\n";
                    if (::write(master_, line.data(), line.size()) > 0) ++next;
                    if (repeat && next == lines.size()) next = 0;
                }
                std::this_thread::sleep_for(gap);
            }
        });
    }
    void stop_talking() {
        quit_ = true;
        if (talker_.joinable()) talker_.join();
    }
    void close_master() {
        if (master_ >= 0) ::close(std::exchange(master_, -1));
    }
    std::vector<std::uint32_t> speeds() const {
        std::lock_guard lock(mutex_);
        return speeds_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string port_;
    std::thread talker_;
    std::atomic<bool> quit_{false};
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> speeds_;
};

// The reader on its thread, with the service it feeds and every status published.
class Reader {
public:
    explicit Reader(PositionsOptions options) {
        service_ = std::make_shared<Positions>(
            [this](const PositionStatus& s) {
                std::lock_guard lock(mutex_);
                published_.push_back(s.of(PositionSource::usb));
                published_at_.push_back(std::chrono::steady_clock::now());
            },
            std::nullopt, std::move(options));
        service_->set_source_on(PositionSource::usb);
        service_->set_usb_stop_flag(stop_);
    }
    ~Reader() { stop(); }

    void start(const std::string& port, std::optional<std::uint32_t> baud) {
        thread_ = std::thread(run_usb_gps, port, baud, stop_, std::weak_ptr<Positions>(service_));
    }
    void stop() {
        stop_->store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::vector<SourceStatus> published() const {
        std::lock_guard lock(mutex_);
        return published_;
    }
    // When each of published() came, in the same order.
    std::vector<std::chrono::steady_clock::time_point> published_at() const {
        std::lock_guard lock(mutex_);
        return published_at_;
    }
    std::vector<Fix> fixes() const {
        std::vector<Fix> out;
        for (const auto& s : published())
            if (s.fix && (out.empty() || !(out.back() == *s.fix))) out.push_back(*s.fix);
        return out;
    }
    std::size_t errors(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& s : published()) n += s.error == text;
        return n;
    }
    Positions& service() { return *service_; }

private:
    std::shared_ptr<Positions> service_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<SourceStatus> published_;
    std::vector<std::chrono::steady_clock::time_point> published_at_;
};

// Each reading of the clock a second after the last, so that no fix falls to the 900 ms rule.
std::function<std::int64_t()> second_per_reading() {
    auto now = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
    return [now] { return now->fetch_add(1'000); };
}

// Monotonic time running four times faster than the wall: the three-second search takes 0.75 s.
std::function<std::chrono::steady_clock::time_point()> fast_monotonic() {
    const auto start = std::chrono::steady_clock::now();
    return [start] { return start + (std::chrono::steady_clock::now() - start) * 4; };
}

PositionsOptions quick_options() {
    PositionsOptions o;
    o.clock = second_per_reading();
    o.monotonic = fast_monotonic();
    o.usb_read_timeout = 50ms;
    o.usb_retry_after = 300ms;
    return o;
}

std::string checksummed(const std::string& body) {
    unsigned char sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    return fmt::format("${}*{:02X}", body, sum);
}

const std::string gga = checksummed("GPGGA,120000,5230.000,N,01324.000,E,1,07,0.8,34.0,M,,,,");

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        if (::pclose(p) != 0) out.clear();
    }
    return out;
}

TEST(UsbGps, SentencesFromGpsbabelBecomeItsTrackPoints) {
    if (run("command -v gpsbabel").empty()) ZORVI_MISSING("gpsbabel is not installed");
    test_support::TempDir dir;
    const double points[][3] = {{52.520008, 13.404954, 34.5}, {52.521234, 13.406789, 35.0}, {-33.868820, 151.209296, 3.2}};
    std::ostringstream gpx;
    gpx << R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>)";
    for (int i = 0; i < 3; ++i)
        gpx << fmt::format(R"(<trkpt lat="{}" lon="{}"><ele>{}</ele><time>2024-05-01T10:00:0{}Z</time>)"
                           R"(<fix>3d</fix><sat>7</sat><hdop>1.2</hdop></trkpt>)",
                           points[i][0], points[i][1], points[i][2], i);
    gpx << "</trkseg></trk></gpx>\n";
    std::ofstream(dir / "track.gpx") << gpx.str();
    ASSERT_FALSE(run(fmt::format("gpsbabel -i gpx -f {} -o nmea -F {} && echo ok", (dir / "track.gpx").string(),
                                 (dir / "track.nmea").string()))
                     .empty());
    std::vector<std::string> lines;
    std::ifstream in(dir / "track.nmea");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());

    Receiver receiver;
    receiver.talk(lines, 0, false, 5ms);
    Reader reader(quick_options());
    reader.start(receiver.port(), 4800);
    ASSERT_TRUE(eventually([&] {
        auto f = reader.fixes();
        return !f.empty() && std::abs(f.back().lat - points[2][0]) < 1e-4 && f.back().alt &&
               std::abs(*f.back().alt - points[2][2]) < 1e-3;
    }));
    // Each point comes as GGA and as RMC, and both give the same place.
    std::vector<Fix> places;
    for (const auto& f : reader.fixes())
        if (places.empty() || std::abs(places.back().lat - f.lat) > 1e-7 || std::abs(places.back().lon - f.lon) > 1e-7)
            places.push_back(f);
    ASSERT_EQ(places.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Minutes to three decimals: within half of 1e-3 / 60 degrees.
        EXPECT_NEAR(places[i].lat, points[i][0], 0.5e-3 / 60 + 1e-12) << i;
        EXPECT_NEAR(places[i].lon, points[i][1], 0.5e-3 / 60 + 1e-12) << i;
        EXPECT_EQ(places[i].kind, "gps");
    }
    const auto last = reader.published().back();
    EXPECT_EQ(last.detail, receiver.port() + " at 4800 baud");
    EXPECT_FALSE(last.error);
    ASSERT_TRUE(last.fix);
    EXPECT_EQ(last.fix->sats, 7u);
    EXPECT_DOUBLE_EQ(*last.fix->accuracy, 6.0);
    EXPECT_NEAR(*last.fix->alt, points[2][2], 1e-3);
}

TEST(UsbGps, FindsAReceiverAt38400AfterTrying9600And4800) {
    Receiver receiver;
    receiver.talk({gga}, 38400, true, 20ms);
    Reader reader(quick_options());
    reader.start(receiver.port(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return !reader.fixes().empty(); }));
    EXPECT_EQ(receiver.speeds(), (std::vector<std::uint32_t>{9600, 4800, 38400}));
    const auto status = reader.service().snapshot().of(PositionSource::usb);
    EXPECT_EQ(status.detail, receiver.port() + " at 38400 baud");
    ASSERT_TRUE(status.fix);
    EXPECT_NEAR(status.fix->lat, 52.5, 1e-9);
    EXPECT_NEAR(status.fix->lon, 13.4, 1e-9);
    EXPECT_EQ(status.fix->sats, 7u);
    EXPECT_DOUBLE_EQ(*status.fix->accuracy, 4.0);
    EXPECT_DOUBLE_EQ(*status.fix->alt, 34.0);
}

TEST(UsbGps, ASilentGivenSpeedIsNoGpsAndTriedAgain) {
    Receiver receiver;
    Reader reader(quick_options());
    reader.start(receiver.port(), 9600);
    const std::string text =
        fmt::format("No GPS found on {}. Is it a GPS, and is anything else using it?", receiver.port());
    ASSERT_TRUE(eventually([&] { return reader.errors(text) >= 2; }));
    // Talk that is not NMEA does not count either.
    EXPECT_FALSE(reader.service().snapshot().of(PositionSource::usb).detail);
}

TEST(UsbGps, NoFixYetKeepsTheLastFix) {
    Receiver receiver;
    receiver.talk({gga, checksummed("GPGGA,120001,,,,,0,03,9.9,,M,,,,")}, 0, true, 20ms);
    Reader reader(quick_options());
    reader.start(receiver.port(), 9600);
    const std::string no_fix = "The GPS is working but has no fix yet. It needs a clear view of the sky.";
    ASSERT_TRUE(eventually([&] { return reader.errors(no_fix) >= 1; }));
    const auto status = reader.service().snapshot().of(PositionSource::usb);
    ASSERT_TRUE(status.fix);
    EXPECT_NEAR(status.fix->lat, 52.5, 1e-9);
}

using Holder = test_support::PortHolder;

TEST(UsbGps, APortHeldByAnotherProgramNamesIt) {
    Receiver receiver;
    Holder holder(receiver.port());
    Reader reader(quick_options());
    reader.start(receiver.port(), std::nullopt);
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    const std::string text =
        fmt::format("{} is in use by another program ({} (pid {}))", receiver.port(), comm, holder.pid());
    ASSERT_TRUE(eventually([&] { return reader.errors(text) >= 1; })) << reader.published().back().error.value_or("");
}

TEST(UsbGps, ClosingTheOtherEndIsTheSystemsErrorAndARetryNotASpin) {
    Receiver receiver;
    receiver.talk({gga}, 0, true, 20ms);
    Reader reader(quick_options());
    reader.start(receiver.port(), 9600);
    ASSERT_TRUE(eventually([&] { return !reader.fixes().empty(); }));
    receiver.stop_talking();
    receiver.close_master();
    const std::string read_error = receiver.port() + ": Input/output error";
    ASSERT_TRUE(eventually([&] { return reader.errors(read_error) + reader.errors(receiver.port() + " closed") >= 1; }))
        << reader.published().back().error.value_or("");
    // The attempts that follow find the device gone, each only after the pause: every report from
    // the first error on is an attempt's error, at least one retry interval after the one before.
    // Told by when each was published, this holds however late the test looks.
    const std::string gone = receiver.port() + " is no longer connected";
    ASSERT_TRUE(eventually([&] { return reader.errors(gone) >= 2; }))
        << reader.published().back().error.value_or("");
    const auto reports = reader.published();
    const auto at = reader.published_at();
    std::size_t first = 0;
    while (reports[first].error != read_error && reports[first].error != receiver.port() + " closed") ++first;
    for (std::size_t i = first + 1; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].error, gone);
        EXPECT_GE(at[i] - at[i - 1], quick_options().usb_retry_after);
    }
    // The last fix is still shown with the problem.
    EXPECT_TRUE(reader.service().snapshot().of(PositionSource::usb).fix);
}

TEST(UsbGps, AStopEndsTheReaderWithNothingReported) {
    Receiver receiver;
    receiver.talk({}, 0, false, 5ms);
    Reader reader(quick_options());
    reader.start(receiver.port(), 9600);
    ASSERT_TRUE(eventually([&] { return !receiver.speeds().empty(); }));
    reader.stop();  // joins: the reader saw its flag while holding the port
    for (const auto& s : reader.published()) EXPECT_FALSE(s.error) << *s.error;
}

}  // namespace
}  // namespace zorvi::position
