// Which USB serial ports are offered as a GPS, with what label.
#include <gtest/gtest.h>

#include "discovery/gps_ports.hpp"

namespace zorvi::discovery {
namespace {

// Leaves the serial number, location and bridge guess empty, so a label can come only from the
// maker, the product or the two ids.
ScannedPort usb_port(std::string port, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> maker,
                     std::optional<std::string> product) {
    UsbInfo usb;
    usb.vid = vid;
    usb.pid = pid;
    usb.manufacturer = std::move(maker);
    usb.product = std::move(product);
    return {"serial:" + port, port, usb, std::nullopt};
}

TEST(GpsPorts, LabelsAndGuessesEachPortButTheRadios) {
    // The labels cover each fallback: maker and product joined, either one alone without a stray
    // space, and the hex ids when both are absent. ttyUSB0 has the ids of a common radio bridge,
    // yet "GNSS" in its product makes it a likely GPS. ttyS0 has no USB identity and is left out.
    const std::vector<ScannedPort> scanned = {
        usb_port("/dev/ttyACM0", 0x239a, 0x8029, "RAK", "WisCore"),
        usb_port("/dev/ttyACM1", 0x1546, 0x01a8, std::nullopt, std::nullopt),
        usb_port("/dev/ttyUSB0", 0x10c4, 0xea60, std::nullopt, "USB GNSS Receiver"),
        usb_port("/dev/ttyUSB1", 0x1a86, 0x7523, "QinHeng", ""),
        usb_port("/dev/ttyUSB2", 0x0403, 0x6001, "FTDI", "FT232R"),
        {"plain", "/dev/ttyS0", std::nullopt, std::nullopt},
    };
    // No key is set here, so a device is matched to its scanned port by path. An identified radio
    // is withheld, while a port that gave no answer is still offered.
    SerialDevice radio;
    radio.port = "/dev/ttyACM0";
    radio.probe = probe_state::Meshtastic{};
    SerialDevice silent;
    silent.port = "/dev/ttyUSB2";
    silent.probe = probe_state::NoAnswer{};
    const DeviceList devices = {radio, silent};

    const std::vector<GpsPort> expected = {
        {"/dev/ttyACM1", "USB device 1546:01a8", true},
        {"/dev/ttyUSB0", "USB GNSS Receiver", true},
        {"/dev/ttyUSB1", "QinHeng", false},
        {"/dev/ttyUSB2", "FTDI FT232R", false},
    };
    EXPECT_EQ(gps_ports(devices, scanned), expected);
    EXPECT_EQ(to_json(expected[0]).dump(),
              R"({"port":"/dev/ttyACM1","label":"USB device 1546:01a8","likelyGps":true})");
    EXPECT_TRUE(gps_ports({}, {}).empty());
}

}  // namespace
}  // namespace zorvi::discovery
