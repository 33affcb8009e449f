// The serial scan over libudev, against fake USB devices that umockdev puts in a test bed of its
// own; the binary runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <asio.hpp>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <memory>

#include "discovery/discovery.hpp"
#include "discovery/serial_scan.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::discovery {
namespace {

// Each test gets a fresh test bed with one root hub, plugs in the ports it needs, and compares
// what the scan reports. plug() hangs a tty below a USB device and plug_without_usb() adds a tty
// with no parent; both write to the bed_ that SetUp() builds, so they work only after it. Most
// checks read scan_serial_ports() directly, while known_boards_of() runs a whole discovery cycle
// to see which ports are matched to a remembered board.
class UdevScan : public ::testing::Test {
protected:
    void SetUp() override {
        // The null test comes first because a string_view must not be built from a null pointer.
        const char* preload = std::getenv("LD_PRELOAD");
        if (!preload || !std::string_view(preload).contains("libumockdev-preload"))
            ZORVI_MISSING("umockdev's preload library; run this binary under umockdev-wrapper");
        bed_.reset(umockdev_testbed_new());
        // Boards hang below a root hub, as on a real bus.
        gchar* hub = umockdev_testbed_add_device(bed_.get(), "usb", "usb1", nullptr, "idVendor", "1d6b", "idProduct",
                                                 "0002", nullptr, "DEVTYPE", "usb_device", nullptr);
        // The returned path is a GLib string the caller owns, so it is copied before g_free;
        // plug() passes the copy as the parent of its devices.
        hub_ = hub;
        g_free(hub);
    }

    // A USB device at `location` with a tty child `tty`; no serial attribute when `serial` is null.
    std::string plug(const char* location, const char* vid, const char* pid, const char* serial, const char* tty) {
        // The arguments after the parent are two lists of names and values, attributes and then
        // udev properties, each ended by nullptr. A null serial passed as a value would end the
        // first list early, hence a separate call without it.
        gchar* usb = serial ? umockdev_testbed_add_device(bed_.get(), "usb", location, hub_.c_str(), "idVendor", vid,
                                                          "idProduct", pid, "serial", serial, "manufacturer",
                                                          "Silicon Labs", "product", "CP2102 USB to UART", nullptr,
                                                          "DEVTYPE", "usb_device", nullptr)
                            : umockdev_testbed_add_device(bed_.get(), "usb", location, hub_.c_str(), "idVendor", vid,
                                                          "idProduct", pid, nullptr, "DEVTYPE", "usb_device", nullptr);
        std::string usb_path = usb;
        g_free(usb);
        std::string devname = std::string("/dev/") + tty;
        // The first nullptr closes an empty attribute list, so DEVNAME is read as a property.
        gchar* port = umockdev_testbed_add_device(bed_.get(), "tty", tty, usb_path.c_str(), nullptr, "DEVNAME",
                                                  devname.c_str(), nullptr);
        g_free(port);
        return usb_path;
    }

    void plug_without_usb(const char* tty) {
        std::string devname = std::string("/dev/") + tty;
        // Here the first nullptr is the missing parent and the second the empty attribute list.
        g_free(umockdev_testbed_add_device(bed_.get(), "tty", tty, nullptr, nullptr, "DEVNAME", devname.c_str(), nullptr));
    }

    struct Unref {
        // The test bed is a GObject, so it is released by dropping its reference, not by delete.
        void operator()(UMockdevTestbed* b) const { g_object_unref(b); }
    };
    std::unique_ptr<UMockdevTestbed, Unref> bed_;
    std::string hub_;
};

// One scan cycle with probing paused: whether each serial entry shows a remembered board.
std::vector<bool> known_boards_of(const std::shared_ptr<Discovery>& discovery) {
    discovery->pause_probing(true);
    asio::io_context io;
    std::vector<bool> known;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await run_discovery_cycle(discovery);
    }, asio::detached);
    // Returns once the context has no work left, so the cycle is over before devices() is read and
    // the references captured above stay valid throughout.
    io.run();
    for (const auto& d : discovery->devices())
        if (auto* serial = std::get_if<SerialDevice>(&d)) known.push_back(serial->known.has_value());
    return known;
}

TEST_F(UdevScan, AUsbBridgeIsListedWithItsIdentityAndKey) {
    plug("1-1.4", "10c4", "ea60", "0001", "ttyUSB0");
    auto ports = scan_serial_ports();
    ASSERT_EQ(ports.size(), 1u);
    const auto& p = ports[0];
    EXPECT_EQ(p.key, "serial:10c4:ea60:0001@/dev/ttyUSB0");
    EXPECT_EQ(p.port, "/dev/ttyUSB0");
    ASSERT_TRUE(p.usb);
    // The ids go in as hex text and come out as numbers: "10c4" becomes 0x10c4.
    EXPECT_EQ(*p.usb, (UsbInfo{0x10c4, 0xea60, "0001", "Silicon Labs", "CP2102 USB to UART", "1-1.4"}));
    ASSERT_TRUE(p.guess);
    EXPECT_EQ(p.guess->bridge, "CP210x USB-serial");
}

TEST_F(UdevScan, OnlyUsbPortsSortedByPathAndBoardsWithoutSerialTellApartByLocation) {
    // The first board plugged gets the higher port name, so plug order and path order differ.
    plug("1-1.2", "1a86", "7523", nullptr, "ttyUSB1");
    plug("1-1.3", "1a86", "7523", nullptr, "ttyUSB0");
    plug("2-1", "303a", "1001", "F4:12", "ttyACM0");
    plug_without_usb("rfcomm0");
    plug_without_usb("ttyS0");
    auto ports = scan_serial_ports();
    std::vector<std::string> keys;
    for (const auto& p : ports) keys.push_back(p.key);
    // Where there is no serial number the USB location takes its place in the key, as 1-1.3 does
    // for ttyUSB0. A colon inside a serial number, as in F4:12, is kept.
    EXPECT_EQ(keys, (std::vector<std::string>{"serial:303a:1001:F4:12@/dev/ttyACM0",
                                              "serial:1a86:7523:1-1.3@/dev/ttyUSB0",
                                              "serial:1a86:7523:1-1.2@/dev/ttyUSB1"}));
    EXPECT_FALSE(ports[1].usb->serial);
    EXPECT_NE(radio::known_board_key(*ports[1].usb), radio::known_board_key(*ports[2].usb));
}

// Two CP210x boards with the factory serial number 0001 share one known-board key, which then
// names neither: no remembered board is shown, and a probe remembers none.
TEST_F(UdevScan, BoardsSharingAKnownBoardKeyGetNoRememberedBoard) {
    test_support::TempDir data;
    // The entry's key is vendor id and serial number, with no location or port, so both boards
    // plugged below map to it.
    std::ofstream(data / "known-boards.json") << R"({"10c4:0001":{"hwModel":"TBEAM","pioEnv":"tbeam"}})";
    plug("1-1.1", "10c4", "ea60", "0001", "ttyUSB0");
    DiscoveryOptions options;
    options.data_dir = data.path();
    auto discovery = std::make_shared<Discovery>(options);
    // Alone, the board is recognised.
    EXPECT_EQ(known_boards_of(discovery), (std::vector<bool>{true}));
    auto boards = discovery->known_board_options();
    EXPECT_TRUE(boards.usb_for_port("/dev/ttyUSB0"));

    plug("1-1.2", "10c4", "ea60", "0001", "ttyUSB1");
    EXPECT_EQ(known_boards_of(discovery), (std::vector<bool>{false, false}));
    // The same boards object answered yes for this port before the second board came, so its
    // answers follow the latest cycle.
    EXPECT_FALSE(boards.usb_for_port("/dev/ttyUSB0"));
    EXPECT_FALSE(boards.usb_for_port("/dev/ttyUSB1"));
}

}  // namespace
}  // namespace zorvi::discovery
