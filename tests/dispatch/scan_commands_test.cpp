#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/dispatch/scan_commands.hpp"
#include "ble/adapter.hpp"
#include "fake_app.hpp"
#include "fake_bluez.hpp"
#include "system_bus.hpp"
#include "runtime/runtime.hpp"
#include "support/command_call.hpp"
#include "support/needs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
using sim::BusError;
using sim::FakeBluez;
using sim::FakeBluezSetup;

// Runs the coroutine on the runtime's scheduler and blocks until it is done. The wait also keeps
// the lambda alive, which the coroutine needs because it reads slot and seconds from the lambda's
// captures.
Result<json> scan(ble::AdapterSlot& slot, std::uint64_t seconds = 0) {
    auto task = [&slot, seconds]() -> asio::awaitable<Result<json>> {
        auto adapter = co_await slot.get();
        if (!adapter) co_return fail(adapter.error());
        auto scanned = co_await scan_ble_on(**adapter, seconds);
        co_return scanned;
    };
    return asio::co_spawn(runtime::scheduler(), task(), asio::use_future).get();
}

// Devices for the filter: address, name, whether it offers the service, signal strength, and for
// the last one that it is gone. The connectable radio never appears, so results come from this
// list alone. Several devices to be dropped have stronger signals than the ones kept, so a filter
// that let them through would put them on top.
FakeBluezSetup nearby() {
    FakeBluezSetup setup;
    setup.appears = FakeBluezSetup::Appears::never;
    setup.others = {
        {"C0:FF:EE:00:00:01", std::nullopt, true, std::nullopt},           // the service, no name
        {"C0:FF:EE:00:00:02", "Meshtastic_1a2b", false, -70},              // the name alone
        {"C0:FF:EE:00:00:03", "meshtastic_1a2b", false, -30},              // lower case: not a radio
        {"C0:FF:EE:00:00:04", "Meshtasti", false, -20},                    // too short without the service
        {"C0:FF:EE:00:00:05", "Mesh", true, -40},                          // short, but the service
        {"C0:FF:EE:00:00:06", "Meshtastic", false, -45},                   // exactly 10 bytes
        {"C0:FF:EE:00:00:07", "", true, -70},                              // empty name, the service
        {"C0:FF:EE:00:00:08", "Headphones", false, -10},
        {"C0:FF:EE:00:00:09", "Meshtastic_gone", true, -5, true},       // gone before it could be read
    };
    return setup;
}

// Five of the nine remain. A device is kept for the service, or for a name starting with exactly
// "Meshtastic". A missing or empty name becomes "Meshtastic radio". The order is -40, -45, then
// the two at -70, and the one without a reading comes last as null.
TEST(ScanBle, KeepsRadiosByServiceOrNameAndOrdersThemStrongestFirst) {
    NEEDS_SYSTEM_BUS();
    sim::Simulator radio;
    FakeBluez fake(sim::system_bus->address(), radio, nearby());
    ASSERT_EQ(fake.problem(), "");
    ble::AdapterSlot slot;
    auto found = scan(slot);
    ASSERT_TRUE(found) << found.error().message();
    const json expected = json::parse(R"([
        {"id": "hci0/dev_C0_FF_EE_00_00_05", "name": "Mesh", "rssi": -40},
        {"id": "hci0/dev_C0_FF_EE_00_00_06", "name": "Meshtastic", "rssi": -45},
        {"id": "hci0/dev_C0_FF_EE_00_00_02", "name": "Meshtastic_1a2b", "rssi": -70},
        {"id": "hci0/dev_C0_FF_EE_00_00_07", "name": "Meshtastic radio", "rssi": -70},
        {"id": "hci0/dev_C0_FF_EE_00_00_01", "name": "Meshtastic radio", "rssi": null}
    ])");
    EXPECT_EQ(*found, expected);
    // Members in the order the front end reads them.
    EXPECT_EQ(found->at(0).dump(), R"({"id":"hci0/dev_C0_FF_EE_00_00_05","name":"Mesh","rssi":-40})");
    const auto calls = fake.calls();
    // One start matched by one stop, so the scan doesn't leave the adapter discovering.
    EXPECT_EQ(calls.start_discovery, 1u);
    EXPECT_EQ(calls.stop_discovery, 1u);
}

TEST(ScanBle, TheConnectableRadioIsListedUnderTheIdTheLinkOpens) {
    NEEDS_SYSTEM_BUS();
    sim::Simulator radio;
    FakeBluez fake(sim::system_bus->address(), radio, {.rssi = -55});
    ASSERT_EQ(fake.problem(), "");
    ble::AdapterSlot slot;
    auto found = scan(slot);
    ASSERT_TRUE(found) << found.error().message();
    // The listed id equals the fake's own device_id(), so a scan result can be used as it is to
    // open the link.
    const json expected = {{{"id", fake.device_id()}, {"name", "Meshtastic_2c3d"}, {"rssi", -55}}};
    EXPECT_EQ(*found, expected);
}

// A failed start ends the scan with the bus's message, and no stop is sent since nothing was
// started. A failed stop comes after the devices are known, so the scan still answers with all
// five.
TEST(ScanBle, DiscoveryFailures) {
    NEEDS_SYSTEM_BUS();
    sim::Simulator radio;
    {
        auto setup = nearby();
        setup.start_discovery_error = BusError{"org.bluez.Error.NotReady", "Resource Not Ready"};
        FakeBluez fake(sim::system_bus->address(), radio, setup);
        ble::AdapterSlot slot;
        auto found = scan(slot);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), "Resource Not Ready");
        EXPECT_EQ(fake.calls().stop_discovery, 0u);
    }
    {
        auto setup = nearby();
        setup.stop_discovery_error = BusError{"org.bluez.Error.Failed", "No discovery started"};
        FakeBluez fake(sim::system_bus->address(), radio, setup);
        ble::AdapterSlot slot;
        auto found = scan(slot);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->size(), 5u);
    }
}

TEST(ScanBle, SecondsAreBoundedBeforeAnythingIsAsked) {
    NEEDS_SYSTEM_BUS();
    sim::Simulator radio;
    FakeBluez fake(sim::system_bus->address(), radio, nearby());
    auto app_ptr = std::make_shared<testing::FakeApp>();
    auto& app = *app_ptr;
    // 3601 is the first value past the limit, and the other is the largest 64-bit unsigned number,
    // which must be refused before it is turned into a duration.
    for (json seconds : {json(3601), json(18446744073709551615u)}) {
        auto got = testing::call_command(app, "scan_ble", {{"seconds", seconds}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "A scan can last at most 3600 seconds.");
    }
    auto network = testing::call_command(app, "scan_network", {{"seconds", 3601}});
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().message(), "A scan can last at most 3600 seconds.");
    // The fake was ready to answer, so a count of zero shows that the limit is checked before
    // discovery is asked for.
    EXPECT_EQ(fake.calls().start_discovery, 0u);
}

// A stand-in udisksctl first on PATH, which records its arguments.
struct FakeDiskTool {
    test_support::TempDir dir;
    test_support::ScopedEnv env;

    // The script writes its arguments one per line, so that args() shows where each one ends, and
    // then runs the body, which decides the output and the exit status.
    explicit FakeDiskTool(const std::string& body) {
        const auto tool = dir / "udisksctl";
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete before anything runs it.
        std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir / "args").string() << "\"\n" << body;
        ::chmod(tool.c_str(), 0755);
        // The rest of PATH stays behind the folder, so other programs are still found.
        env.set("PATH", dir.path().string() + ":" + std::getenv("PATH"));
    }
    std::string args() const {
        std::ifstream in(dir / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(MountDrive, TheMountPointComesFromTheToolsAnswer) {
    struct Row {
        const char* script;
        Result<json> expected;
    };
    // The mount point is what follows " at ", up to the next " at " if there is one, without
    // surrounding spaces or trailing dots: " /media/u/My Drive... " gives "/media/u/My Drive". An
    // answer without " at " gives an empty text, not an error. On a failing exit the output is
    // ignored and the error text is used, or a message with the exit status if there is none.
    const Row rows[] = {
        {"echo 'Mounted /dev/sdb1 at /media/u/RPI-RP2.'\n", json("/media/u/RPI-RP2")},
        {"echo 'Mounted /dev/sdb1 at  /media/u/My Drive... '\n", json("/media/u/My Drive")},
        {"echo 'Mounted /dev/sdb1 at /media/a at b'\n", json("/media/a")},
        {"echo 'Mounted /dev/sdb1'\n", json("")},
        {"echo 'Error mounting /dev/sdb1: GDBus.Error:org.freedesktop.UDisks2.Error.AlreadyMounted' >&2\n"
         "echo 'half an answer at /x'\nexit 1\n",
         fail("Error mounting /dev/sdb1: GDBus.Error:org.freedesktop.UDisks2.Error.AlreadyMounted")},
        {"exit 2\n", fail("udisksctl couldn't mount /dev/sdb1 (exit status 2).")},
    };
    auto app_ptr = std::make_shared<testing::FakeApp>();
    auto& app = *app_ptr;
    for (const auto& row : rows) {
        FakeDiskTool tool(row.script);
        auto got = testing::call_command(app, "mount_drive", {{"blockDevice", "/dev/sdb1"}});
        EXPECT_EQ(got, row.expected) << row.script;
        EXPECT_EQ(tool.args(), "mount\n--no-user-interaction\n-b\n/dev/sdb1\n");
    }
}

TEST(MountDrive, ADeviceTextReachesTheToolAsOneArgument) {
    // $4 is the device, after mount, --no-user-interaction and -b. Echoing it back puts the whole
    // odd text into the answer, and the mount point is still found.
    FakeDiskTool tool("echo \"Mounted $4 at /m.\"\n");
    auto app_ptr = std::make_shared<testing::FakeApp>();
    auto& app = *app_ptr;
    const std::string device = "/dev/sdb1; touch /tmp/zorvi-never $(id)";
    auto got = testing::call_command(app, "mount_drive", {{"blockDevice", device}});
    EXPECT_EQ(got, json("/m"));
    // The semicolon, spaces and $(id) arrive unchanged on one line, which they wouldn't if a shell
    // had read the command.
    EXPECT_EQ(tool.args(), "mount\n--no-user-interaction\n-b\n" + device + "\n");
}

TEST(MountDrive, AMissingToolGivesTheSystemsText) {
    test_support::TempDir empty;
    test_support::ScopedEnv env;
    // PATH holds just an empty folder, so the tool can't be found and the error is the system's
    // own.
    env.set("PATH", empty.path().string());
    auto app_ptr = std::make_shared<testing::FakeApp>();
    auto& app = *app_ptr;
    auto got = testing::call_command(app, "mount_drive", {{"blockDevice", "/dev/sdb1"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace zorvi::app::dispatch
