// The reset sequences on the control lines, recorded and played to the simulated chip's wiring.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "flash/control_lines.hpp"
#include "flash/esp32_serial.hpp"
#include "radio/probe.hpp"

namespace zorvi::flash {
namespace {

using namespace fixture;
using namespace ::testing;
using Lines = std::vector<std::string>;

// On the usual USB bridge wiring, RTS on holds the chip in reset and DTR on pulls its boot pin
// low. DTR therefore goes on before RTS lets go: the chip samples the pin as it leaves reset.
// Holds are in milliseconds.
const Lines bridge_sequence = {"DTR 0", "RTS 1", "hold 100", "DTR 1", "RTS 0", "hold 50", "DTR 0"};
// The change from DTR to RTS passes through both lines on, not both off, so RTS goes on before DTR
// goes off.
const Lines jtag_sequence = {"DTR 0", "RTS 0", "hold 100", "DTR 1", "hold 100",
                             "RTS 1", "DTR 0", "hold 100", "RTS 0"};

TEST(ResetLines, EachUsbIdGetsItsSequenceAndOnlyThatOneEntersDownloadMode) {
    struct Case {
        std::uint16_t vid, pid;
        Lines expected;
    };
    // The first two rows are USB bridges, and an unknown identity is treated as one. The last chip
    // is in download mode from the start, so its expected sequence is empty: a reset would be
    // needless.
    const Case cases[] = {
        {0x10C4, 0xEA60, bridge_sequence},
        {0x1A86, 0x55D4, bridge_sequence},
        {0x0000, 0x0000, bridge_sequence},  // identity unknown
        {0x303A, 0x1001, jtag_sequence},
        {0x303A, 0x0002, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid);
        sim::RomBootloader chip({.vid = c.vid, .pid = c.pid});
        EXPECT_EQ(chip.in_download_mode(), c.pid == 0x0002);
        // Shared, because the lines created during the connection write to the log that the test
        // reads afterwards.
        auto log = std::make_shared<Lines>();
        auto f = connect_esp32(chip.port(), usb_of(chip), false, std::nullopt, lines_to(chip, log));
        ASSERT_TRUE(f) << f.error().message();
        EXPECT_EQ(*log, c.expected);
        EXPECT_TRUE(chip.in_download_mode());
    }
}

TEST(ResetLines, TheOtherWiringsSequenceLeavesTheChipRunning) {
    struct Case {
        std::uint16_t pid;
        ResetKind played;
    };
    // Each chip is paired with the sequence meant for the other wiring.
    for (auto [pid, played] : {Case{0xEA60, ResetKind::usb_jtag}, Case{0x1001, ResetKind::bridge}}) {
        sim::RomBootloader chip({.vid = static_cast<std::uint16_t>(pid == 0x1001 ? 0x303A : 0x10C4), .pid = pid});
        auto log = std::make_shared<Lines>();
        RecordingLines lines(&chip, log);
        // The call succeeds even so: setting lines gives no answer from the chip. Only the
        // simulated chip's state shows that it restarted into its application, once, and not into
        // download mode.
        ASSERT_TRUE(reset_into_bootloader(lines, played));
        EXPECT_FALSE(chip.in_download_mode()) << pid;
        EXPECT_EQ(chip.app_boots(), 1) << pid;
    }
}

TEST(ResetLines, HardResetStartsTheWrittenFirmware) {
    for (std::uint16_t pid : {std::uint16_t(0xEA60), std::uint16_t(0x1001)}) {
        SCOPED_TRACE(pid);
        sim::RomBootloader chip({.vid = static_cast<std::uint16_t>(pid == 0x1001 ? 0x303A : 0x10C4), .pid = pid});
        auto log = std::make_shared<Lines>();
        auto f = connect_esp32(chip.port(), usb_of(chip), false, 460800, lines_to(chip, log));
        ASSERT_TRUE(f) << f.error().message();
        // The connection has already logged its own reset; clearing leaves just the one that
        // follows the write.
        log->clear();
        FlashImage app = app_image("2.7.1.abcdef0", 3001);
        Recorder r;
        ASSERT_TRUE(write_esp32_images(r.publisher(), **f, {app}, false));
        // The 0x1001 port also switches DTR off first; on a bridge RTS alone restarts the chip.
        EXPECT_EQ(*log, (pid == 0x1001 ? Lines{"DTR 0", "RTS 1", "hold 100", "RTS 0"}
                                       : Lines{"RTS 1", "hold 100", "RTS 0"}));
        EXPECT_FALSE(chip.in_download_mode());
        EXPECT_EQ(chip.app_boots(), 1);
        // The version comes from the image the chip booted, so the written bytes were really the
        // ones started.
        EXPECT_EQ(chip.booted_version(), "2.7.1.abcdef0");
    }
}

TEST(ResetLines, ABarePseudoTerminalHasNoLinesSoOnlyTheNoResetStrategyConnects) {
    // This chip enters download mode at the first sync, without any control line, so a strategy
    // that skips the reset can reach it.
    sim::RomBootloader chip({.enter_on_first_sync = true});
    // The port's real modem-control lines: a pseudo-terminal refuses them.
    auto direct = connect_esp32(chip.port(), usb_of(chip), false, 460800);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(),
              "Couldn't reset the radio into download mode: Couldn't set the port's DTR line: Inappropriate ioctl for "
              "device");

    Recorder r;
    Esp32FlashOptions options = writer_options(r, chip);
    FlashImage app = app_image("2.7.2.1234567", 5000);
    auto port = chip.port();
    auto done = run(flash_esp32_serial(options, port, usb_of(chip), {app}, false));
    ASSERT_TRUE(done) << done.error().message();
    // The radio didn't leave the bus, so the port returned is the one passed in.
    EXPECT_EQ(*done, port);
    // Skipping the reset doesn't give up the faster rate; that is left to a later strategy.
    EXPECT_EQ(chip.host_baud(), 460800u);
    EXPECT_NE(r.records().find("ESP32 connect (automatic reset) failed: Couldn't reset the radio into download mode"),
              std::string::npos);
    // The order of the reports shows the strategies in turn: the automatic reset fails, the
    // attempt without a reset follows, then the connection is announced.
    auto reports = r.reports();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "Putting the radio in download mode (automatic reset)");
    EXPECT_EQ(reports[1].message, "Putting the radio in download mode (radio already in download mode)");
    EXPECT_EQ(reports[2].message, "Connected to esp32");
    auto flash = chip.flash();
    // Only the range the image covers is compared, starting at its offset in flash.
    EXPECT_TRUE(std::equal(app.data.begin(), app.data.end(), flash.begin() + app.offset));
}

TEST(ResetLines, TheSlowAndSteadyStrategyKeepsTheStartingRate) {
    sim::RomBootloader chip;
    Recorder r;
    Esp32FlashOptions options = writer_options(r, chip);
    int tries = 0;
    // The first two strategies fail before they touch the port.
    options.connect = [&](const std::string& port, const std::optional<UsbInfo>& usb, bool no_reset,
                          std::optional<std::uint32_t> baud) -> Result<std::unique_ptr<Flasher>> {
        // Calls one and two fail, and the third connects for real with the arguments it was given.
        // The rate is passed on unchanged, so the host's final 115200 shows what the third
        // strategy asked for.
        if (++tries < 3) return fail("not yet");
        return connect_esp32(port, usb, no_reset, baud, lines_to(chip));
    };
    FlashImage app = app_image("2.7.4.0000001", 2048);
    auto done = run(flash_esp32_serial(options, chip.port(), usb_of(chip), {app}, false));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(chip.host_baud(), 115200u);
    EXPECT_EQ(chip.booted_version(), "2.7.4.0000001");
}

TEST(ResetLines, ARadioThatReenumeratesIsWrittenUnderItsNewName) {
    sim::RomBootloader chip({.enter_on_first_sync = true});
    Recorder r;
    Esp32FlashOptions options = writer_options(r, chip);
    std::vector<std::string> ports;
    options.connect = [&](const std::string& port, const std::optional<UsbInfo>& usb, bool no_reset,
                          std::optional<std::uint32_t> baud) -> Result<std::unique_ptr<Flasher>> {
        // Each attempt's port is recorded, to show which name the retry used.
        ports.push_back(port);
        if (ports.size() == 1) {
            // The reset made the board leave the bus and come back.
            chip.reenumerate();
            return fail(fmt::format("{} is no longer connected", port));
        }
        return connect_esp32(port, usb, no_reset, baud, lines_to(chip));
    };
    FlashImage app = app_image("2.7.5.0000002", 1500);
    // Copied before the write, because chip.port() gives another name once the chip has come back.
    const std::string before = chip.port();
    auto done = run(flash_esp32_serial(options, before, usb_of(chip), {app}, false));
    ASSERT_TRUE(done) << done.error().message();
    // Exactly two attempts: the one that failed on the old name, and the one that succeeded on the
    // new name.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(ports[1], before);
    EXPECT_EQ(*done, ports[1]);
    EXPECT_EQ(*done, chip.port());
    auto flash = chip.flash();
    EXPECT_TRUE(std::equal(app.data.begin(), app.data.end(), flash.begin() + app.offset));
}

TEST(ResetLines, AfterTheRestartTheRadioAnswersUnderANewNameWithTheWrittenVersion) {
    // The serial number is what ties the restarted radio to the chip that was written, as its port
    // name changes.
    sim::RomBootloader chip({.chip = "esp32s3", .serial = "S3RADIO", .boot_as_radio = true});
    Recorder r;
    Esp32FlashOptions options = writer_options(r, chip);
    options.connect = [&chip](const std::string& port, const std::optional<UsbInfo>& usb, bool no_reset,
                              std::optional<std::uint32_t> baud) {
        return connect_esp32(port, usb, no_reset, baud, lines_to(chip));
    };
    FlashImage app = app_image("2.7.3.feedbee", 12345);
    const std::string before = chip.port();
    auto done = run(flash_esp32_serial(options, before, usb_of(chip), {app}, true));
    ASSERT_TRUE(done) << done.error().message();

    // Found again by its serial number, as the flash task looks for it afterwards.
    auto found = run(discovery::find_port_again(usb_of(chip), before, std::chrono::seconds(10),
                                                discovery::PortFilter::not_bootloader, scan_of(chip)));
    ASSERT_TRUE(found);
    // A different name shows that the radio was found by its identity and not by its old port.
    EXPECT_NE(found->port, before);
    auto state = run(radio::probe_radio(found->port, std::chrono::seconds(20), std::nullopt, false));
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->metadata);
    // The radio itself reports this version over the new port, which closes the circle from the
    // written image to the running firmware.
    EXPECT_EQ(state->metadata->firmware_version, "2.7.3.feedbee");
}

}  // namespace
}  // namespace zorvi::flash
