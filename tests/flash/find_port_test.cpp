// Finding a serial port again after its device reset or moved.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "discovery/find_port.hpp"

namespace zorvi::discovery {
namespace {

// Unlike the serial writer's helper, this one can leave out the serial number and can set the
// location, the last field of UsbInfo. The family guess that the filters work on follows from the
// two ids.
ScannedPort port(std::string name, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial,
                 std::optional<std::string> location) {
    UsbInfo usb{vid, pid, std::move(serial), {}, {}, std::move(location)};
    return {serial_device_key(usb, name), name, usb, bridge_guess(vid, pid)};
}

TEST(FindPortAgain, SerialBeforeLocationBeforeNameWithinTheFilter) {
    // The ids decide which filter lets a port through; the serial numbers and locations are all
    // different, so each case can match one port at most by either.
    const std::vector<ScannedPort> ports = {
        port("/dev/ttyUSB0", 0x10C4, 0xEA60, "OTHER", "1-1"),     // the old name, someone else now
        port("/dev/ttyUSB1", 0x10C4, 0xEA60, std::nullopt, "1-2"),  // the old socket
        port("/dev/ttyUSB2", 0x10C4, 0xEA60, "S1", "1-3"),         // the serial number
        port("/dev/ttyACM0", 0x303A, 0x0002, "S2", "2-1"),         // in download mode
        port("/dev/ttyACM1", 0x239A, 0x8029, "S3", "2-2"),         // an nRF52 radio
        port("/dev/ttyUSB9", 0x0403, 0x6001, "S4", "2-3"),         // no family guessed
    };
    // The ids are 0 and match no port in the list, so a port can only be found by its serial
    // number, its location or its name.
    auto usb = [](std::optional<std::string> serial, std::optional<std::string> location) {
        return std::optional<UsbInfo>(UsbInfo{0, 0, std::move(serial), {}, {}, std::move(location)});
    };
    struct Case {
        const char* name;
        std::optional<UsbInfo> usb;
        std::string port;
        PortFilter filter;
        std::optional<std::string> expected;
    };
    // In the first three cases the name /dev/ttyUSB0 is present throughout, and it wins only once
    // neither serial number nor location matches. The filter cases pass an empty name, so nothing
    // is left to fall back on when the filter rejects the port with the right serial number.
    const Case cases[] = {
        {"serial first", usb("S1", "1-2"), "/dev/ttyUSB0", PortFilter::any, "/dev/ttyUSB2"},
        {"location next", usb("GONE", "1-2"), "/dev/ttyUSB0", PortFilter::any, "/dev/ttyUSB1"},
        {"name last", usb("GONE", "9-9"), "/dev/ttyUSB0", PortFilter::any, "/dev/ttyUSB0"},
        {"no identity: name", std::nullopt, "/dev/ttyUSB1", PortFilter::any, "/dev/ttyUSB1"},
        {"nothing matches", usb("GONE", "9-9"), "/dev/ttyUSB7", PortFilter::any, std::nullopt},
        {"esp32 family takes download mode", usb("S2", std::nullopt), "", PortFilter::esp32_family, "/dev/ttyACM0"},
        {"esp32 family skips nRF52", usb("S3", std::nullopt), "", PortFilter::esp32_family, std::nullopt},
        {"esp32 family skips unguessed", usb("S4", std::nullopt), "", PortFilter::esp32_family, std::nullopt},
        {"not bootloader skips download mode", usb("S2", std::nullopt), "", PortFilter::not_bootloader, std::nullopt},
        {"not bootloader takes unguessed", usb("S4", std::nullopt), "", PortFilter::not_bootloader, "/dev/ttyUSB9"},
        {"likely radio takes nRF52", usb("S3", std::nullopt), "", PortFilter::likely_radio_not_bootloader,
         "/dev/ttyACM1"},
        {"likely radio skips unguessed", usb("S4", std::nullopt), "", PortFilter::likely_radio_not_bootloader,
         std::nullopt},
        {"likely radio skips download mode", usb("S2", std::nullopt), "", PortFilter::likely_radio_not_bootloader,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = pick_port(ports, c.usb, c.port, c.filter);
        // Compares only the port's name, with an empty optional standing for nothing found.
        EXPECT_EQ(found ? std::optional<std::string>(found->port) : std::nullopt, c.expected);
    }
}

TEST(FindPortAgain, WaitsForThePortAndGivesUpAtTheDeadline) {
    flash::fixture::FakeClock clock;
    std::atomic<int> looks = 0;
    // Counts its calls and shows the port from the third one on. It appears under a new name, so
    // it must be matched by the serial number S1.
    auto appears_third = [&] {
        ++looks;
        return looks >= 3 ? std::vector<ScannedPort>{port("/dev/ttyUSB5", 0x10C4, 0xEA60, "S1", std::nullopt)}
                          : std::vector<ScannedPort>{};
    };
    UsbInfo usb{0x10C4, 0xEA60, "S1", {}, {}, {}};
    auto found = flash::fixture::run(
        find_port_again(usb, "/dev/ttyUSB0", std::chrono::seconds(5), PortFilter::any, appears_third, clock.clock()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, "/dev/ttyUSB5");
    // Three looks with two waits between them took 800 ms, which fits one look every 400 ms with
    // the first at once.
    EXPECT_EQ(clock.now_ms(), 800);

    looks = 0;
    auto none = flash::fixture::run(find_port_again(usb, "/dev/ttyUSB0", std::chrono::seconds(5), PortFilter::any,
                                                    [&] { ++looks; return std::vector<ScannedPort>{}; }, clock.clock()));
    EXPECT_FALSE(none);
    // The clock is not set back between the searches, so this one starts at 800.
    EXPECT_GE(clock.now_ms(), 800 + 5000);
    // Looks at 0, 400 and so on up to 4800 ms after the start make 13; the next would fall at
    // 5200, past the deadline.
    EXPECT_EQ(looks, 13);

    // A deadline already passed: no look at all.
    looks = 0;
    auto late = flash::fixture::run(find_port_again(usb, "/dev/ttyUSB0", std::chrono::milliseconds(0), PortFilter::any,
                                                    appears_third, clock.clock()));
    EXPECT_FALSE(late);
    // The count tells a search that never looked from one that looked and found nothing.
    EXPECT_EQ(looks, 0);
}

}  // namespace
}  // namespace zorvi::discovery
