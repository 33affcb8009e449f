// The whole Bluetooth update against the fake BlueZ on a private system bus, with stand-in DFU
// bootloaders in range: the chosen radio's, a neighbour's, or several.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "ble/adapter.hpp"
#include "ble_dfu/flash.hpp"
#include "firmware/download.hpp"
#include "fake_bluez.hpp"
#include "system_bus.hpp"
#include "simulated_radio.hpp"
#include "support/child_process.hpp"
#include "support/fake_session.hpp"
#include "support/needs.hpp"
#include "support/release_host.hpp"
#include "support/run_on_scheduler.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::ble_dfu {
namespace {

using namespace std::chrono_literals;
using firmware::FlashProgress;
using sim::FakeBluezSetup;
using test_support::run_on_scheduler;

// The fake adapter's radio. The device id in connect_over_bluetooth spells the same address with
// underscores, and the tests' own bootloader is one higher in the last byte (3E), so the three
// must change together.
const std::string radio_address = "C0:FF:EE:00:2C:3D";

// The whole file, byte for byte. A file that can't be opened gives an empty vector.
std::vector<std::uint8_t> testing_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Holds what one update needs: a package on disk, a simulated radio, the fake BlueZ and the
// progress reports. A test calls start to put bootloaders in range, then connect_over_bluetooth if
// a radio should be connected, then update. Members are destroyed in reverse order, so fake goes
// before the sim whose simulator it was given.
struct BleUpdate : ::testing::Test {
    test_support::TempDir dir;
    sim::SimulatedRadio sim;
    std::unique_ptr<sim::FakeBluez> fake;
    ble::AdapterSlot slot;
    radio::Radio radio{radio::RadioOptions{1ms}};
    // Guards reports, which the progress callback fills while an update runs on the scheduler.
    std::mutex mutex;
    std::vector<FlashProgress> reports;
    std::string package_path;
    std::string image;

    // Checks the system bus and the zip command first, since start needs the one and the package
    // the other. The package has the same shape as in the exchange tests: 2050 image bytes
    // stepping by 7, and a 14-byte init packet.
    void SetUp() override {
        NEEDS_SYSTEM_BUS();
        if (!test_support::program_exists("/usr/bin/zip")) ZORVI_MISSING("the zip command is not installed");
        for (std::size_t i = 0; i < 2050; ++i) image += static_cast<char>(i * 7);
        std::ofstream(dir / "manifest.json")
            << R"({"manifest":{"application":{"dat_file":"app.dat","bin_file":"app.bin"}}})";
        std::ofstream(dir / "app.dat", std::ios::binary) << std::string(14, '\xA5');
        std::ofstream(dir / "app.bin", std::ios::binary) << image;
        const auto cmd = fmt::format("cd '{}' && zip -q -X pkg-ota.zip manifest.json app.dat app.bin", dir.path().string());
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its package.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        package_path = (dir / "pkg-ota.zip").string();
    }

    // Starts the fake with these bootloaders in range. Their order here is the index that
    // bootloader_seen and bootloader_connected take.
    void start(std::vector<FakeBluezSetup::Dfu> bootloaders) {
        FakeBluezSetup setup;
        setup.address = radio_address;
        setup.bootloaders = std::move(bootloaders);
        fake = std::make_unique<sim::FakeBluez>(sim::system_bus->address(), sim.simulator(), std::move(setup));
        ASSERT_EQ(fake->problem(), "");
    }
    // The radio connected over Bluetooth, as the Radios view leaves it.
    std::shared_ptr<test_support::FakeSession> session = std::make_shared<test_support::FakeSession>();
    // Without this call the update has no address to match against and takes the route for a radio
    // already in update mode. The test keeps its own hold on session so that it can count the
    // shutdowns afterwards.
    void connect_over_bluetooth() {
        radio.set_connection({radio::BleTarget{"hci0/dev_C0_FF_EE_00_2C_3D", "Meshtastic_2c3d"}, session,
                              std::make_shared<std::atomic<bool>>(false)});
    }

    // Runs one update to its end. By default it installs the local package; a request in asked
    // replaces that one whole, so mode then has no effect and the request's own mode counts.
    // release_host points downloads at a local test server.
    Result<firmware::FlashOutcome> update(firmware::FlashMode mode = firmware::FlashMode::update,
                                          std::optional<firmware::FlashRequest> asked = std::nullopt,
                                          std::optional<std::string> release_host = std::nullopt) {
        BleDfuOptions o;
        // The cache lives in the test's own folder, so downloads go under dir / "firmware" and
        // don't outlast the test in a shared place.
        o.context.cache_dir = dir.path();
        o.context.temp_dir = dir.path();
        if (release_host) o.context.hosts.release = *release_host;
        o.context.progress = [this](const FlashProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
        o.adapter = [this] { return slot.get(); };
        // Longer than the exchange tests' half second, because these writes and answers cross a
        // real bus.
        o.limits = {.start = 5s, .init = 5s, .receipt = 5s, .received = 5s, .validate = 5s};
        o.restart_pause = 1ms;
        // Two seconds at a poll every 20 ms leave room for about a hundred looks at the devices
        // found.
        o.scan_limit = 2s;
        o.scan_poll = 20ms;
        o.connect_limit = 5s;
        firmware::FlashRequest request{"ble", firmware::source::File{package_path}, mode, false, std::nullopt,
                                       std::nullopt, std::nullopt};
        return run_on_scheduler(flash_ble_dfu(std::move(o), radio, asked ? *asked : std::move(request)));
    }
    // Copies the texts under the lock, so the caller can search them without holding it.
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.message);
        return out;
    }
    // Matches a whole message, not a part of it. The lock is taken inside messages(); taking it
    // here as well would lock the same mutex twice.
    bool reported(const std::string& message) {
        auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
};

TEST_F(BleUpdate, TheConnectedRadiosBootloaderIsUpdatedAndANeighboursIsPassedOver) {
    // Index 0 is the neighbour and index 1 the connected radio's own, 3D plus one. The neighbour
    // comes first, so taking whichever is listed first would fail the test.
    start({{.address = "C0:FF:EE:77:00:01"}, {.address = "C0:FF:EE:00:2C:3E"}});
    connect_over_bluetooth();
    auto done = update();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->note, "Your settings, channels and keys are kept. Connect to the radio again from the Radios view.");
    const auto own = fake->bootloader_seen(1);
    EXPECT_EQ(own.image, std::vector<std::uint8_t>(image.begin(), image.end()));
    EXPECT_TRUE(own.activated);
    // No control write at all reached the neighbour, so it was not even asked to start.
    EXPECT_TRUE(fake->bootloader_seen(0).control.empty());
    EXPECT_TRUE(reported("Asking the radio to restart into its update mode"));
    EXPECT_TRUE(reported("Connecting to the radio's bootloader"));
    EXPECT_EQ(messages().back(), "The radio is restarting with the new firmware");
    // The normal connection was ended before the scan.
    EXPECT_EQ(session->shutdowns(), 1);
}

TEST_F(BleUpdate, WithNoRadioConnectedOnlyALoneBootloaderIsTaken) {
    // This one is known by its name alone, as it doesn't advertise the DFU service.
    start({{.address = "C0:FF:EE:77:00:01", .name = "RAK4631 DFU", .service = false}});
    auto done = update();
    ASSERT_TRUE(done) << done.error().message();
    // With no connection to say which radio was meant, the note gives the address of the one that
    // was updated.
    EXPECT_NE(done->note->find("C0:FF:EE:77:00:01"), std::string::npos) << *done->note;
    EXPECT_TRUE(reported("Found a radio in update mode at C0:FF:EE:77:00:01"));
    // There is no connection over which a restart could be asked for, so that step is left out.
    EXPECT_FALSE(reported("Asking the radio to restart into its update mode"));
    EXPECT_TRUE(fake->bootloader_seen(0).activated);
}

TEST_F(BleUpdate, SeveralBootloadersOrAFullInstallAreRefusedBeforeWriting) {
    // The second address is one above radio_address, but no radio is connected here, so that
    // doesn't decide between the two.
    start({{.address = "C0:FF:EE:77:00:01"}, {.address = "C0:FF:EE:00:2C:3E"}});
    auto several = update();
    ASSERT_FALSE(several);
    EXPECT_EQ(several.error().message(),
              "More than one radio is in Bluetooth update mode nearby. Connect to yours over Bluetooth first, so "
              "that Zorvi updates the right one.");
    EXPECT_TRUE(fake->bootloader_seen(0).control.empty());
    EXPECT_TRUE(fake->bootloader_seen(1).control.empty());

    // The first update has already scanned, so the count is compared with its value here and not
    // with zero. An unchanged count shows that the full install was refused before any scan.
    const auto scans = fake->calls().start_discovery;
    auto full = update(firmware::FlashMode::full);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "Over Bluetooth, Zorvi can only update (erasing needs USB)");
    EXPECT_EQ(fake->calls().start_discovery, scans);
}

// BlueZ keeps the devices of earlier scans: one it only remembers is out of range, so it is
// neither updated nor counted as a second radio.
TEST_F(BleUpdate, ABootloaderBlueZOnlyRemembersIsNeitherTakenNorCounted) {
    start({{.address = "C0:FF:EE:77:00:01", .in_range = false}, {.address = "C0:FF:EE:77:00:02"}});
    auto done = update();
    ASSERT_TRUE(done) << done.error().message();
    // Index 1 is the one in range. Had the remembered device been counted, this would be the
    // refusal for several radios.
    EXPECT_TRUE(reported("Found a radio in update mode at C0:FF:EE:77:00:02"));
    EXPECT_TRUE(fake->bootloader_seen(1).activated);
    EXPECT_TRUE(fake->bootloader_seen(0).control.empty());
    EXPECT_FALSE(fake->bootloader_connected(0));
}

TEST_F(BleUpdate, OnlyARememberedBootloaderIsNoBootloaderFound) {
    start({{.address = "C0:FF:EE:77:00:01", .in_range = false}});
    auto done = update();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "No radio in Bluetooth update mode found. Is it in its bootloader (double-press reset), and in range?");
    EXPECT_TRUE(fake->bootloader_seen(0).control.empty());
    // The remembered device isn't tried and then given up: no connection is attempted.
    EXPECT_EQ(fake->calls().connect, 0u);
}

TEST_F(BleUpdate, AReleaseNeedsABoardAndAnOtaZipBeforeAnyScan) {
    start({{.address = "C0:FF:EE:00:2C:3E"}});
    test_support::ReleaseHost host;
    // The manifest lists a .uf2 file and no -ota.zip, so the board is found but has nothing to
    // send over Bluetooth. The tag is v2.5.0, while the path on the host has no "v".
    host.put("/2.5.0/firmware-rak4631-2.5.0.mt.json",
             test_support::ReleaseHost::Reply{.body = R"({"version":"2.5.0","mcu":"nrf52840","files":[{"name":"firmware-rak4631-2.5.0.uf2"}]})"});
    auto release = [](std::optional<std::string> board) {
        return firmware::FlashRequest{"ble", firmware::source::Release{"v2.5.0"}, firmware::FlashMode::update, false,
                                      std::nullopt, std::move(board), std::nullopt};
    };
    auto no_board = update(firmware::FlashMode::update, release(std::nullopt), host.base());
    ASSERT_FALSE(no_board);
    EXPECT_EQ(no_board.error().message(), "Choose which board this is first");
    auto no_ota = update(firmware::FlashMode::update, release("rak4631"), host.base());
    ASSERT_FALSE(no_ota);
    EXPECT_EQ(no_ota.error().message(), "This release has no Bluetooth update for this board");
    // A bootloader was in range for both calls, so zero scans means that the request was settled
    // first.
    EXPECT_EQ(fake->calls().start_discovery, 0u);
    EXPECT_FALSE(reported("Looking for the radio in update mode"));
}

// A release's -ota.zip whose manifest states no MD5 or size is vouched for by the zip's own CRCs
// alone, and the user is told so; one with an MD5 is checked against it and nothing is said.
TEST_F(BleUpdate, AnOtaZipWithoutAChecksumIsSaidToBeCheckedByItsCrcsOnly) {
    // The same bytes are served as the release's zip and hashed for the row with an MD5, so that
    // the checksum matches.
    const auto package = testing_bytes(package_path);
    const std::string line = "firmware-rak4631-2.5.0-ota.zip: the manifest gives no MD5 or size, so only the zip "
                             "archive's own checksum was checked.";
    // md5_member starts with its own comma because it is pasted after the name member. Left empty,
    // the object is still valid JSON.
    const struct {
        const char* what;
        std::string md5_member;
        bool said;
    } cases[] = {
        {"no checksum", "", true},
        {"an MD5", fmt::format(R"(,"md5":"{}")", firmware::md5_hex(package)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old fake has to leave the bus before the new one comes up. Assigning over it in
        // start would build the new one first, with both on the bus for a moment.
        fake.reset();
        start({{.address = "C0:FF:EE:77:00:01"}});
        {
            // The first row leaves the checksum line in reports, and the second would then find it
            // there.
            std::lock_guard lock(mutex);
            reports.clear();
        }
        test_support::ReleaseHost host;
        host.put("/2.5.0/firmware-rak4631-2.5.0.mt.json",
                 test_support::ReleaseHost::Reply{
                     .body = fmt::format(R"({{"version":"2.5.0","mcu":"nrf52840","files":[{{"name":"firmware-rak4631-2.5.0-ota.zip"{}}}]}})",
                                         c.md5_member)});
        host.put("/2.5.0/firmware-rak4631-2.5.0-ota.zip",
                 test_support::ReleaseHost::Reply{.body = std::string(package.begin(), package.end())});
        firmware::FlashRequest release{"ble", firmware::source::Release{"v2.5.0"}, firmware::FlashMode::update, false,
                                       std::nullopt, std::string("rak4631"), std::nullopt};
        // Both rows ask for the same release and file name. Without this, the second could be
        // served from what the first one stored and miss the new manifest.
        std::filesystem::remove_all(dir / "firmware");
        auto done = update(firmware::FlashMode::update, release, host.base());
        // A missing checksum is no reason to refuse: both rows finish the update, and they differ
        // only in what the user is told.
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_TRUE(fake->bootloader_seen(0).activated);
        EXPECT_EQ(reported(line), c.said);
    }
}

TEST_F(BleUpdate, ABootloaderThatStopsMidwayFailsTheUpdate) {
    // The link drops at the receipts, with the image partly sent. The address is the connected
    // radio's own neighbour, so the failure comes from the transfer and not from the choice of
    // device.
    start({{.address = "C0:FF:EE:00:2C:3E", .bootloader = {.close_at = 0x11}}});
    connect_over_bluetooth();
    auto done = update();
    ASSERT_FALSE(done);
    // The exchange's own sentence reaches the user unchanged.
    EXPECT_EQ(done.error().message(), "The Bluetooth connection closed");
}

}  // namespace
}  // namespace zorvi::ble_dfu
