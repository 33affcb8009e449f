// The device list's records: the USB bridge table, the board-family guess and the exact JSON text
// the front end reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/page/devices_json.hpp"
#include "discovery/device.hpp"
#include "discovery/serial_scan.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::discovery {
namespace {

// Some vendors are decided by exact id and others by range. For 0x239A the product id's upper half
// tells the running firmware from the bootloader: 0x7FFF is still a bootloader, 0x8000 no longer
// is. An id outside the table, such as 10C4:EA70, falls back to "USB serial" with an unknown
// family, even though its vendor is listed.
TEST(BridgeTable, IdsTellTheBridgeTheFamilyAndWhetherToProbe) {
    using F = BoardFamily;
    struct Case {
        std::uint16_t vid, pid;
        const char* bridge;
        F family;
        // "driver" says only whether a Windows driver hint is present, not its text. It is
        // independent of "likely": the FTDI row has a hint but isn't a likely radio.
        bool bootloader, likely, driver;
    };
    const Case cases[] = {
        {0x10C4, 0xEA60, "CP210x USB-serial", F::esp32, false, true, true},
        {0x10C4, 0xEA70, "USB serial", F::unknown, false, false, false},
        {0x1A86, 0x7522, "CH340 USB-serial", F::esp32, false, true, true},
        {0x1A86, 0x7523, "CH340 USB-serial", F::esp32, false, true, true},
        {0x1A86, 0x55D3, "CH343 USB-serial", F::esp32, false, true, true},
        {0x1A86, 0x55D4, "CH9102 USB-serial", F::esp32, false, true, true},
        {0x1A86, 0x5523, "WCH USB-serial", F::esp32, false, true, true},
        {0x0403, 0x6001, "FTDI USB-serial", F::unknown, false, false, true},
        {0x303A, 0x0002, "ESP32 native USB (download mode)", F::esp32, true, true, false},
        {0x303A, 0x1001, "ESP32 USB-JTAG/serial", F::esp32, false, true, false},
        {0x303A, 0x4001, "ESP32 native USB", F::esp32, false, true, false},
        {0x239A, 0x8029, "nRF52840 native USB", F::nrf52, false, true, false},
        {0x239A, 0x0029, "nRF52840 native USB", F::nrf52, true, true, false},
        {0x239A, 0x7FFF, "nRF52840 native USB", F::nrf52, true, true, false},
        {0x239A, 0x8000, "nRF52840 native USB", F::nrf52, false, true, false},
        {0x2886, 0x8045, "nRF52840 native USB (Seeed)", F::nrf52, false, true, false},
        {0x2886, 0x0045, "nRF52840 native USB (Seeed)", F::nrf52, true, true, false},
        {0x1915, 0x520F, "nRF52 native USB (Nordic)", F::nrf52, false, true, false},
        {0x2E8A, 0x0003, "RP2040/RP2350 BOOTSEL", F::rp2040, true, true, false},
        {0x2E8A, 0x000F, "RP2040/RP2350 BOOTSEL", F::rp2040, true, true, false},
        {0x2E8A, 0x000A, "RP2040/RP2350 native USB", F::rp2040, false, true, false},
        {0x05AC, 0x1234, "USB serial", F::unknown, false, false, false},
    };
    for (const auto& c : cases) {
        auto g = bridge_guess(c.vid, c.pid);
        // Puts the ids, in hex as in the table, into the message of whichever check below fails.
        SCOPED_TRACE(testing::Message() << std::hex << c.vid << ":" << c.pid);
        EXPECT_EQ(g.bridge, c.bridge);
        EXPECT_EQ(g.family, c.family);
        EXPECT_EQ(g.bootloader, c.bootloader);
        EXPECT_EQ(g.likely_radio, c.likely);
        EXPECT_EQ(g.windows_driver.has_value(), c.driver);
    }
}

// Precedence goes by family, not by position in the text: "esp32 board" with "nrf5 inside" gives
// nrf52 although esp32 comes first, and rp2 likewise wins over esp32. Letter case doesn't matter.
TEST(BoardFamilyGuess, FirstFamilyNamedWins) {
    using F = BoardFamily;
    struct Case {
        const char* first;
        const char* second;
        F expected;
    };
    const Case cases[] = {
        {"", "Model: Adafruit Feather NRF52840 Express", F::nrf52},
        {"nRF52840-RAK4631", "", F::nrf52},
        {"", "board NRFX", F::nrf52},
        {"RPI-RP2", "", F::rp2040},
        {"", "Raspberry Pi Pico", F::rp2040},
        {"ESP32-S3", "", F::esp32},
        {"", "", F::unknown},
        {"esp32 board", "nrf5 inside", F::nrf52},
        {"rp2", "esp32", F::rp2040},
        // The two texts are joined by a space: no word spans them.
        {"nr", "f52", F::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(guess_board_family(c.first, c.second), c.expected) << c.first << "|" << c.second;
    EXPECT_EQ(board_family_name(F::esp32), "esp32");
    EXPECT_EQ(board_family_name(F::nrf52), "nrf52");
    EXPECT_EQ(board_family_name(F::rp2040), "rp2040");
    EXPECT_EQ(board_family_name(F::unknown), "unknown");
}

// The key is vendor, product, then serial number or location, then the port after "@". A serial
// number that is present but empty still beats the location "1-1.4", leaving nothing between the
// last colon and "@". With neither, the field is empty too, but the colon stays, so the second and
// fourth rows have the same shape.
TEST(SerialDeviceKey, SerialNumberEvenEmptyElseLocationElseNothing) {
    const std::pair<UsbInfo, const char*> cases[] = {
        {{0x10c4, 0xea60, "0001", {}, {}, "1-1.4"}, "serial:10c4:ea60:0001@/dev/ttyUSB0"},
        {{0x10c4, 0xea60, "", {}, {}, "1-1.4"}, "serial:10c4:ea60:@/dev/ttyUSB0"},
        {{0x10c4, 0xea60, {}, {}, {}, "1-1.4"}, "serial:10c4:ea60:1-1.4@/dev/ttyUSB0"},
        {{0x0403, 0x0001, {}, {}, {}, {}}, "serial:0403:0001:@/dev/ttyUSB0"},
    };
    for (const auto& [usb, key] : cases) EXPECT_EQ(serial_device_key(usb, "/dev/ttyUSB0"), key);
}

TEST(PortsWithIdentity, ReadsTheTestSwitch) {
    // Each entry is path=vid:pid with an optional :serial, the ids in hex of either case, and a
    // closing semicolon adds no empty entry. A serial number left out is stored as absent, not as
    // an empty string.
    auto parsed = parse_ports_with_identity("/tmp/a=10c4:ea60:0001;/tmp/b=239A:8029;");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].port, "/tmp/a");
    EXPECT_EQ((*parsed)[0].usb, (UsbInfo{0x10c4, 0xea60, "0001", {}, {}, {}}));
    EXPECT_EQ((*parsed)[1].usb, (UsbInfo{0x239a, 0x8029, {}, {}, {}, {}}));
    // A missing identity, a missing product id, an id that isn't hex and an empty path each make
    // the parse fail.
    for (const char* bad : {"/tmp/a", "/tmp/a=10c4", "/tmp/a=xyz:1", "=10c4:ea60"}) EXPECT_FALSE(parse_ports_with_identity(bad)) << bad;
}

// A listed port comes and goes with its path, the way a plugged device does.
TEST(PortsWithIdentity, AreScannedOnlyWhileTheirPathExists) {
    test_support::TempDir dir;
    const auto a = (dir.path() / "ttyUSB0").string(), b = (dir.path() / "ttyUSB1").string();
    const UsbInfo usb{0x10c4, 0xea60, "0001", {}, {}, {}};
    // Both ports stay in the options for the whole test; only the files come and go, so any change
    // in the result comes from the scan looking at the paths again.
    SerialScanOptions options{.extra = {{a, usb}, {b, usb}}};
    auto listed = [&] {
        std::vector<std::string> out;
        // The scan may also return the machine's real serial ports, so only paths under the
        // temporary directory are kept.
        for (const auto& p : scan_serial_ports(options))
            if (p.port.starts_with(dir.path().string())) out.push_back(p.key);
        return out;
    };
    std::ofstream(a).put('x');
    EXPECT_EQ(listed(), std::vector<std::string>{"serial:10c4:ea60:0001@" + a});
    std::filesystem::remove(a);
    std::ofstream(b).put('x');
    EXPECT_EQ(listed(), std::vector<std::string>{"serial:10c4:ea60:0001@" + b});
}

// Everything but the probe is fixed and must agree with the head and tail texts below. The quotes
// in the product name are there to exercise JSON escaping.
SerialDevice cp210x(ProbeResult probe) {
    return SerialDevice{"serial:10c4:ea60:0001@/dev/ttyUSB0",
                        "/dev/ttyUSB0",
                        UsbInfo{0x10c4, 0xea60, "0001", "Silicon Labs", "CP2102 \"A\"", "1-1.4"},
                        bridge_guess(0x10c4, 0xea60),
                        std::move(probe),
                        KnownBoard{"TBEAM", "tbeam"}};
}

// The texts are compared whole, so the order of the members counts as well as their values:
// adding, renaming or moving one in the serializer means changing these strings.
TEST(DevicesJson, EveryVariantAndProbeStateByteForByte) {
    // Ids are written as decimal numbers, so 0x10c4 becomes 4292 and 0xea60 becomes 60000. The
    // driver text is taken from bridge_guess, which keeps its wording out of this test, but it is
    // inserted unescaped and so must hold no character that JSON would escape.
    const std::string head = R"({"kind":"serial","key":"serial:10c4:ea60:0001@/dev/ttyUSB0","port":"/dev/ttyUSB0",)"
                             R"("usb":{"vid":4292,"pid":60000,"serial":"0001","manufacturer":"Silicon Labs",)"
                             R"("product":"CP2102 \"A\"","location":"1-1.4"},)"
                             R"("guess":{"family":"esp32","bootloader":false,"likelyRadio":true,)"
                             R"("bridge":"CP210x USB-serial","windowsDriver":")" +
                             *bridge_guess(0x10c4, 0xea60).windows_driver + R"("},"probe":)";
    const std::string tail = R"(,"known":{"hwModel":"TBEAM","pioEnv":"tbeam"}})";
    // Each text goes between head and tail. The line break in the long name must come out as the
    // two characters \n, and the node number as a decimal: 0x0a1b2c3d is 169552957.
    const std::pair<ProbeResult, const char*> probes[] = {
        {probe_state::Idle{}, R"({"state":"idle"})"},
        {probe_state::Probing{}, R"({"state":"probing"})"},
        {probe_state::Meshtastic{{0x0a1b2c3d, "!0a1b2c3d", "Base\nCamp", "BC", "HELTEC_V3", "heltec-v3", "2.6.11"}},
         R"({"state":"meshtastic","identity":{"nodeNum":169552957,"nodeId":"!0a1b2c3d","longName":"Base\nCamp",)"
         R"("shortName":"BC","hwModel":"HELTEC_V3","pioEnv":"heltec-v3","firmware":"2.6.11"}})"},
        {probe_state::NoAnswer{}, R"({"state":"noAnswer"})"},
        {probe_state::Unavailable{"Permission denied on /dev/ttyUSB0", true, false},
         R"({"state":"unavailable","reason":"Permission denied on /dev/ttyUSB0","permission":true,"busy":false})"},
        {probe_state::InUse{}, R"({"state":"inUse"})"},
    };
    for (const auto& [probe, text] : probes)
        EXPECT_EQ(page::devices_to_json({cp210x(probe)}), "[" + head + text + tail + "]");

    // Absent members are written as null, never left out; an absent serial number is not "".
    SerialDevice bare{"serial:0403:6001:@/dev/ttyUSB1", "/dev/ttyUSB1", std::nullopt, std::nullopt,
                      probe_state::Idle{}, std::nullopt};
    EXPECT_EQ(page::devices_to_json({bare}),
              R"([{"kind":"serial","key":"serial:0403:6001:@/dev/ttyUSB1","port":"/dev/ttyUSB1","usb":null,)"
              R"("guess":null,"probe":{"state":"idle"},"known":null}])");
    // A USB record without strings is still an object with null members, unlike the bare null
    // above. The guess belongs to other ids on purpose: 2e8a:0003 has no driver hint, which gives
    // a null windowsDriver, and the serializer writes the stored guess without deriving it again
    // from usb.
    SerialDevice no_serial = bare;
    no_serial.usb = UsbInfo{0x0403, 0x6001, {}, {}, {}, {}};
    no_serial.guess = bridge_guess(0x2e8a, 0x0003);
    EXPECT_EQ(page::devices_to_json({no_serial}),
              R"([{"kind":"serial","key":"serial:0403:6001:@/dev/ttyUSB1","port":"/dev/ttyUSB1",)"
              R"("usb":{"vid":1027,"pid":24577,"serial":null,"manufacturer":null,"product":null,"location":null},)"
              R"("guess":{"family":"rp2040","bootloader":true,"likelyRadio":true,"bridge":"RP2040/RP2350 BOOTSEL",)"
              R"("windowsDriver":null},"probe":{"state":"idle"},"known":null}])");

    // A mounted drive is keyed by its folder under "uf2:", an unmounted one by its block device
    // under "uf2dev:". The missing mount becomes null, while the empty board id stays an empty
    // string, and the drives keep the order of the list.
    Uf2Drive mounted{"uf2:/media/user/RPI-RP2", "/media/user/RPI-RP2", "/dev/sdb1", "RPI-RP2", "RPI-RP2",
                     "Raspberry Pi RP2", BoardFamily::rp2040};
    Uf2Drive unmounted{"uf2dev:/dev/sdc", std::nullopt, "/dev/sdc", "FTHR840BOOT", "", "Adafruit nRF UF2",
                       BoardFamily::nrf52};
    EXPECT_EQ(page::devices_to_json({mounted, unmounted}),
              R"([{"kind":"uf2Drive","key":"uf2:/media/user/RPI-RP2","mount":"/media/user/RPI-RP2",)"
              R"("blockDevice":"/dev/sdb1","label":"RPI-RP2","boardId":"RPI-RP2","model":"Raspberry Pi RP2",)"
              R"("family":"rp2040"},{"kind":"uf2Drive","key":"uf2dev:/dev/sdc","mount":null,)"
              R"("blockDevice":"/dev/sdc","label":"FTHR840BOOT","boardId":"","model":"Adafruit nRF UF2",)"
              R"("family":"nrf52"}])");
    EXPECT_EQ(page::devices_to_json({}), "[]");
}

}  // namespace
}  // namespace zorvi::discovery
