// The writer's choice of strategies, its manual phase and its reports, on a fake clock with a
// scripted connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fixture.hpp"
#include "flash/esp32_serial.hpp"

namespace zorvi::flash {
namespace {

using namespace fixture;
using namespace ::testing;
using firmware::FlashProgress;
using firmware::FlashStage;
using std::chrono::milliseconds;

// Calls the progress callbacks as a real flasher does, at half and at the end of each segment.
class FakeFlasher : public Flasher {
public:
    // The log is shared with the Script that made this flasher. The flasher itself is handed over
    // as a unique_ptr, so a test can still read what was done after the flasher is gone.
    explicit FakeFlasher(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
    std::string chip_name() const override { return "esp32s3"; }
    Status erase_flash(const std::function<void(float)>& progress) override {
        log_->push_back("erase");
        progress(0.5f);
        progress(1.0f);
        return {};
    }
    Status write_segments(const std::vector<Segment>& segments, WriteProgress& progress) override {
        for (const auto& s : segments) {
            // The size recorded is the one the writer passed down, after any padding, so tests can
            // check the padding from this text alone.
            log_->push_back(fmt::format("write 0x{:x} {}", s.address, s.data.size()));
            progress.init(s.address, s.data.size());
            progress.update(s.data.size() / 2);
            progress.update(s.data.size());
            progress.verifying();
            progress.finish();
        }
        return {};
    }
    Status hard_reset() override {
        log_->push_back("reset");
        return {};
    }

private:
    std::shared_ptr<std::vector<std::string>> log_;
};

// One connection attempt as the connector received it, stamped with the fake clock's time. An
// empty `baud` means no faster rate was asked for.
struct Call {
    std::string port;
    bool no_reset;
    std::optional<std::uint32_t> baud;
    std::int64_t at_ms;
};

// Connection attempts that fail with "error N" (N counting from 1) until attempt `succeed_at`.
struct Script {
    FakeClock clock;
    // Counts attempts from 1 over the whole run, automatic and manual together. Only that one
    // attempt succeeds.
    int succeed_at = 0;  // never when 0
    // Guards `calls` and `look`, which the two callbacks change. The tests read them without the
    // lock, but only after run() has returned. The mutex also makes a Script impossible to copy or
    // move, which keeps the `this` held by the callbacks pointing at the right object.
    std::mutex mutex;
    std::vector<Call> calls;
    std::shared_ptr<std::vector<std::string>> flasher_log = std::make_shared<std::vector<std::string>>();
    // The ports the list shows on each look; the last one stays.
    std::vector<std::vector<discovery::ScannedPort>> looks;
    // Index of the next look. It keeps growing past the end of `looks`, and scan() caps it when
    // reading.
    std::size_t look = 0;

    // The callback holds `this`, so the Script must outlive the options and the flash that uses
    // them.
    Connector connector() {
        return [this](const std::string& port, const std::optional<UsbInfo>&, bool no_reset,
                      std::optional<std::uint32_t> baud) -> Result<std::unique_ptr<Flasher>> {
            std::lock_guard lock(mutex);
            // Recorded before the outcome is decided, so calls.size() is already this attempt's
            // own number. With succeed_at = 3 the first two calls return "error 1" and "error 2"
            // and the third returns a flasher.
            calls.push_back({port, no_reset, baud, clock.now_ms()});
            if (static_cast<int>(calls.size()) == succeed_at) return std::make_unique<FakeFlasher>(flasher_log);
            return fail(fmt::format("error {}", calls.size()));
        };
    }
    discovery::PortScan scan() {
        return [this] {
            std::lock_guard lock(mutex);
            // No looks at all means that no port is ever present. The early return also keeps
            // `looks.size() - 1` below from wrapping around.
            if (looks.empty()) return std::vector<discovery::ScannedPort>{};
            // With two looks the indexes used are 0, 1, 1, 1 and so on; with one look each scan
            // sees the same ports.
            auto& l = looks[std::min(look, looks.size() - 1)];
            ++look;
            return l;
        };
    }
    // The callbacks read the Script when they are called, not now, so a test may still set `looks`
    // or `succeed_at` after building the options.
    Esp32FlashOptions options(Recorder& r) {
        Esp32FlashOptions o;
        o.progress = r.publisher();
        o.connect = connector();
        o.scan = scan();
        o.clock = clock.clock();
        return o;
    }
};

// The device key and the bridge guess come from the discovery functions, not from the test, so
// they always agree with the USB ids given here.
discovery::ScannedPort usb_port(std::string port, std::uint16_t vid, std::uint16_t pid, std::string serial) {
    UsbInfo usb{vid, pid, std::move(serial), {}, {}, {}};
    return {discovery::serial_device_key(usb, port), port, usb, discovery::bridge_guess(vid, pid)};
}

// Builds one image per size, 0x10000 apart from offset 0, with the labels taken in turn. {1001,
// 4096, 7} gives "firmware" at 0x0, "update loader" at 0x10000 and "filesystem" at 0x20000. A size
// above 0x10000 would overlap the next image.
std::vector<FlashImage> images(std::initializer_list<std::size_t> sizes) {
    std::vector<FlashImage> out;
    const char* labels[] = {"firmware", "update loader", "filesystem"};
    std::uint32_t offset = 0;
    for (std::size_t n : sizes) {
        FlashImage i;
        i.label = labels[out.size() % 3];
        i.offset = offset;
        i.data.assign(n, 0x11);
        offset += 0x10000;
        out.push_back(std::move(i));
    }
    return out;
}

// Keeps the order and any repeats, so comparing the result with a list also proves that a message
// was published just once.
std::vector<std::string> messages(const std::vector<FlashProgress>& reports, FlashStage stage) {
    std::vector<std::string> out;
    for (const auto& p : reports)
        if (p.stage == stage) out.push_back(p.message);
    return out;
}

// The product id counts as well as the vendor id: 0x303A with 0x0002 gets the single try without a
// reset, while 0x303A with 0x1001 gets the same three as a USB bridge or a port with no USB
// identity.
TEST(Strategies, ChosenByUsbIds) {
    auto native = download_mode_strategies(UsbInfo{0x303A, 0x0002, {}, {}, {}, {}});
    EXPECT_EQ(native, (std::vector<DownloadModeStrategy>{{"already in download mode", std::nullopt, true}}));
    std::vector<DownloadModeStrategy> three = {{"automatic reset", 460800, false},
                                               {"radio already in download mode", 460800, true},
                                               {"automatic reset, slow and steady", std::nullopt, false}};
    EXPECT_EQ(download_mode_strategies(std::nullopt), three);
    EXPECT_EQ(download_mode_strategies(UsbInfo{0x303A, 0x1001, {}, {}, {}, {}}), three);
    EXPECT_EQ(download_mode_strategies(UsbInfo{0x10C4, 0xEA60, {}, {}, {}, {}}), three);
}

TEST(Esp32Writer, StrategiesFallBackInOrderAndEachFailureIsLogged) {
    Recorder r;
    Script s;
    s.succeed_at = 3;
    s.looks = {{usb_port("/dev/ttyUSB0", 0x10C4, 0xEA60, "A1")}};
    auto done = run(flash_esp32_serial(s.options(r), "/dev/ttyUSB0", UsbInfo{0x10C4, 0xEA60, "A1", {}, {}, {}},
                                       images({100}), false));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, "/dev/ttyUSB0");
    ASSERT_EQ(s.calls.size(), 3u);
    EXPECT_EQ(s.calls[0].no_reset, false);
    EXPECT_EQ(s.calls[0].baud, 460800u);
    EXPECT_EQ(s.calls[1].no_reset, true);
    EXPECT_EQ(s.calls[1].baud, 460800u);
    EXPECT_EQ(s.calls[2].no_reset, false);
    EXPECT_EQ(s.calls[2].baud, std::nullopt);
    EXPECT_THAT(r.records(), HasSubstr("ESP32 connect (automatic reset) failed: error 1"));
    EXPECT_THAT(r.records(), HasSubstr("ESP32 connect (radio already in download mode) failed: error 2"));
    // The third strategy is the one that connects, so it must leave no failure record.
    EXPECT_THAT(r.records(), Not(HasSubstr("slow and steady) failed")));
    auto reports = r.reports();
    EXPECT_EQ(messages(reports, FlashStage::bootloader),
              (std::vector<std::string>{"Putting the radio in download mode (automatic reset)",
                                        "Putting the radio in download mode (radio already in download mode)",
                                        "Putting the radio in download mode (automatic reset, slow and steady)"}));
    EXPECT_TRUE(messages(reports, FlashStage::manual).empty());
    // 100 is already a multiple of 4, so the size is unchanged, and an update has no "erase"
    // before the write.
    EXPECT_EQ(*s.flasher_log, (std::vector<std::string>{"write 0x0 100", "reset"}));
}

TEST(Esp32Writer, NativeUsbInDownloadModeGetsOneTryThenTheManualPhase) {
    Recorder r;
    Script s;
    // Attempt 1 is the only automatic strategy for these ids, so attempt 2 is the first of the
    // manual phase.
    s.succeed_at = 2;
    s.looks = {{usb_port("/dev/ttyACM0", 0x303A, 0x0002, "N1")}};
    auto done = run(flash_esp32_serial(s.options(r), "/dev/ttyACM0", UsbInfo{0x303A, 0x0002, "N1", {}, {}, {}},
                                       images({64}), false));
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_TRUE(s.calls[0].no_reset);
    EXPECT_EQ(s.calls[0].baud, std::nullopt);
    // The manual pass connects without a reset and without a faster rate.
    EXPECT_TRUE(s.calls[1].no_reset);
    EXPECT_EQ(s.calls[1].baud, std::nullopt);
    auto reports = r.reports();
    // Stops the test before the indexing of reports 0 to 2 below could run past the end.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "Putting the radio in download mode (already in download mode)");
    const auto& manual = reports[1];
    EXPECT_EQ(manual.stage, FlashStage::manual);
    EXPECT_EQ(manual.message, "The radio didn't enter download mode by itself. Let's do it by hand:");
    EXPECT_EQ(manual.percent, std::nullopt);
    EXPECT_EQ(manual.instructions,
              (std::vector<std::string>{
                  "Find the BOOT button (sometimes labelled IO0 or PRG).",
                  "Hold BOOT, press and release RESET (RST), then release BOOT.",
                  "No RESET button? Unplug the radio, hold BOOT while plugging it back in, then release.",
                  "Zorvi keeps trying for two minutes and continues on its own."}));
    EXPECT_EQ(reports[2].message, "Connected to esp32s3");
    // The instructions are not logged.
    EXPECT_THAT(r.records(), Not(HasSubstr("Let's do it by hand")));
}

TEST(Esp32Writer, ARadioUnderANewPortNameIsFollowedBySerialNumber) {
    Recorder r;
    Script s;
    s.succeed_at = 2;
    // After the failed reset the radio is back elsewhere; a stranger now holds the old name.
    s.looks = {{usb_port("/dev/ttyUSB0", 0x10C4, 0xEA60, "OTHER"), usb_port("/dev/ttyUSB3", 0x10C4, 0xEA60, "A1")}};
    auto done = run(flash_esp32_serial(s.options(r), "/dev/ttyUSB0", UsbInfo{0x10C4, 0xEA60, "A1", {}, {}, {}},
                                       images({100}), false));
    ASSERT_TRUE(done) << done.error().message();
    // The writer returns the port it ended on, not the one it was given, so the caller can go on
    // with the right device.
    EXPECT_EQ(*done, "/dev/ttyUSB3");
    ASSERT_EQ(s.calls.size(), 2u);
    // The first attempt uses the name it was given even though the list already shows that radio
    // elsewhere; the lookup matters only from the second attempt on.
    EXPECT_EQ(s.calls[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(s.calls[1].port, "/dev/ttyUSB3");
}

// Each failed attempt has its own number, so the text shows which error was kept. The manual
// passes fail with "error 4" and up when the port is there, yet the final message must still quote
// "error 3", from the last automatic strategy.
TEST(Esp32Writer, ManualPhaseGivesUpAfterTwoMinutesWithTheLastAutomaticError) {
    for (bool port_present : {true, false}) {
        SCOPED_TRACE(port_present ? "port present" : "port gone");
        Recorder r;
        Script s;
        if (port_present) s.looks = {{usb_port("/dev/ttyUSB0", 0x10C4, 0xEA60, "A1")}};
        auto done = run(flash_esp32_serial(s.options(r), "/dev/ttyUSB0", UsbInfo{0x10C4, 0xEA60, "A1", {}, {}, {}},
                                           images({100}), false));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(),
                  "Couldn't get the radio into download mode (error 3). Check the USB cable carries data (many "
                  "charge-only cables don't), then see Diagnostics.");
        ASSERT_GE(s.calls.size(), 3u);
        // The manual passes tried every second or so while the port was there.
        if (port_present) {
            EXPECT_GT(s.calls.size(), 100u);
            // Indexes 0 to 2 are the automatic strategies, so the manual passes start at 3.
            for (std::size_t i = 3; i < s.calls.size(); ++i) EXPECT_TRUE(s.calls[i].no_reset);
        } else {
            // The three automatic tries go to the given name even when the list is empty, but the
            // manual phase makes no attempt while it can't see the port.
            EXPECT_EQ(s.calls.size(), 3u);
        }
        auto reports = r.reports();
        ASSERT_FALSE(reports.empty());
        // The failure comes back only as the result. No report follows the instructions, so they
        // are the last thing published.
        EXPECT_EQ(reports.back().stage, FlashStage::manual);
        EXPECT_TRUE(s.flasher_log->empty());
    }
}

TEST(Esp32Writer, ManualDeadlineIsAboutTwoMinutesAfterTheInstructions) {
    Recorder r;
    Script s;
    // Stays at -1 unless a manual report arrives, which the check for 0 or more below relies on.
    std::int64_t shown_at = -1;
    auto options = s.options(r);
    auto clock = s.clock;
    // Replaces the publisher set by options() with one that also notes the fake time at which the
    // instructions were shown. The wait is measured from there, not from the start of the
    // automatic tries.
    options.progress = r.publisher([&](const FlashProgress& p) {
        if (p.stage == FlashStage::manual) shown_at = clock.now_ms();
    });
    // One look with no ports in it, so the manual phase can only wait until its deadline.
    s.looks = {{}};
    auto done = run(flash_esp32_serial(options, "/dev/ttyUSB0", std::nullopt, images({100}), false));
    ASSERT_FALSE(done);
    ASSERT_GE(shown_at, 0);
    auto waited = s.clock.now_ms() - shown_at;
    // The wait may never be shorter than the two minutes promised in the instructions; the upper
    // bound leaves 5 seconds for the last step to overrun.
    EXPECT_GE(waited, 120000);
    EXPECT_LE(waited, 125000);
}

TEST(Esp32Writer, ProgressOverThreeImagesAndNoEraseInAnUpdate) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "update");
        Recorder r;
        Script s;
        s.succeed_at = 1;
        auto done = run(flash_esp32_serial(s.options(r), "/dev/ttyUSB0", std::nullopt, images({1001, 4096, 7}), full));
        ASSERT_TRUE(done) << done.error().message();
        auto reports = r.reports();
        std::vector<std::pair<std::string, float>> write;
        // A write report without a percentage becomes -1 here and then fails the range check
        // below.
        for (const auto& p : reports)
            if (p.stage == FlashStage::write) write.emplace_back(p.message, p.percent.value_or(-1));
        for (const auto& [m, pct] : write) {
            EXPECT_GE(pct, 0.0f) << m;
            EXPECT_LE(pct, 100.0f) << m;
        }
        auto first_check = std::ranges::find(write, std::string("Checking what was written"),
                                             &std::pair<std::string, float>::first);
        ASSERT_NE(first_check, write.end());
        // Each image has an equal share of the bar whatever its size, so the first one ends at 100
        // / 3. Counted by bytes it would end near 19.7, as 1004 of 5108.
        EXPECT_NEAR(first_check->second, 33.3f, 0.05f);
        auto last = std::find_if(write.rbegin(), write.rend(),
                                 [](auto& w) { return w.first == "Checking what was written"; });
        ASSERT_NE(last, write.rend());
        EXPECT_FLOAT_EQ(last->second, 100.0f);
        bool erased = std::ranges::any_of(write, [](auto& w) { return w.first.starts_with("Erasing"); });
        // Erasing is reported within the write stage, so its percentages went through the range
        // check above too.
        EXPECT_EQ(erased, full);
        EXPECT_EQ(std::ranges::count(*s.flasher_log, std::string("erase")), full ? 1 : 0);
        // In a full flash the erase takes entry 0 of the log and moves the first write to entry 1.
        EXPECT_EQ(s.flasher_log->at(full ? 1 : 0), "write 0x0 1004");  // padded to a multiple of 4
        EXPECT_EQ(s.flasher_log->back(), "reset");
        EXPECT_EQ(messages(reports, FlashStage::reboot),
                  (std::vector<std::string>{"Written and checked. Restarting the radio."}));
        auto writing = std::ranges::find_if(write, [](auto& w) { return w.first.starts_with("Writing"); });
        ASSERT_NE(writing, write.end());
        EXPECT_EQ(writing->first, "Writing firmware");
    }
}

// Two labels give each image a share of 50 points. A report's percentage is 50 times the images
// finished, plus 50 times the written part of the current one.
TEST(Esp32Writer, ReporterArithmetic) {
    Recorder r;
    FlashProgressReporter reporter(r.publisher(), {"firmware", "filesystem"});
    // Without that rule the update(1) that follows would divide by zero; with it, 1 of 1 fills the
    // first share.
    reporter.init(0, 0);  // a zero total counts as one
    reporter.update(1);
    reporter.verifying();
    // Publishes nothing itself, but moves the count on to the next image, so the next init()
    // starts at 50.
    reporter.finish();
    reporter.init(0x10000, 400);
    reporter.update(100);
    reporter.update(900);  // beyond the total: capped
    reporter.verifying();
    reporter.finish();
    reporter.init(0x20000, 10);  // past the labels: no name
    std::vector<std::pair<std::string, float>> got;
    for (const auto& p : r.reports()) got.emplace_back(p.message, *p.percent);
    // For the second image, 100 of 400 bytes gives 50 + 0.25 * 50 = 62.5, and 900 is cut to 400,
    // which gives 100. The two finish() calls add no entries, so ten calls leave eight reports.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, float>>{{"Writing firmware", 0.0f},
                                                               {"Writing firmware", 50.0f},
                                                               {"Checking what was written", 50.0f},
                                                               {"Writing filesystem", 50.0f},
                                                               {"Writing filesystem", 62.5f},
                                                               {"Writing filesystem", 100.0f},
                                                               {"Checking what was written", 100.0f},
                                                               {"Writing ", 100.0f}}));
}

}  // namespace
}  // namespace zorvi::flash
