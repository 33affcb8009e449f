/*
 * Lists the serial ports that sit behind USB devices and guesses from the vendor and product ids
 * what board each may be. scan_serial_ports takes the configured extra ports first, then walks
 * /sys/class/tty and asks udev for the USB parent of each candidate. Both kinds go through
 * `scanned`, which adds key and guess, so they come out alike. A tty without a USB parent, a
 * device node or valid ids is skipped, whereas parse_ports_with_identity rejects the whole text on
 * one bad entry.
 */
#include "discovery/serial_scan.hpp"

#include <fmt/format.h>
#include <libudev.h>

#include <algorithm>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

namespace zorvi::discovery {
namespace {

// The chip makers' Windows driver pages, shown for the user's information only.
constexpr const char* cp210x_driver = "https://www.silabs.com/developers/usb-to-uart-bridge-vcp-drivers";
constexpr const char* ch341_driver = "https://www.wch-ic.com/downloads/CH341SER_EXE.html";
constexpr const char* ch343_driver = "https://www.wch-ic.com/downloads/CH343SER_EXE.html";
constexpr const char* ftdi_driver = "https://ftdichip.com/drivers/vcp-drivers/";

BridgeGuess guess(const char* bridge, BoardFamily family, bool bootloader, bool likely,
                  const char* driver = nullptr) {
    return {family, bootloader, likely, bridge, driver ? std::optional<std::string>(driver) : std::nullopt};
}

// One deleter for both handle types; each call gives back the one reference its unique_ptr owns.
struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

// Copies the value, as udev's string lives no longer than the device. A missing attribute gives
// none, which differs from an empty value: serial_device_key tells the two apart.
std::optional<std::string> attribute(udev_device* device, const char* name) {
    const char* value = udev_device_get_sysattr_value(device, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// What is left after trailing newlines and spaces go must be hexadecimal to the end: "10c4\n"
// gives 0x10C4, while "0x10c4" stops at the x and "110c4" does not fit 16 bits, so both give none.
std::optional<std::uint16_t> hex16(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint16_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Key and guess both need the two ids, so a device without them is given up; serial number, names
// and location may be missing.
std::optional<UsbInfo> usb_info(udev_device* usb) {
    auto vid_text = attribute(usb, "idVendor");
    auto pid_text = attribute(usb, "idProduct");
    if (!vid_text || !pid_text) return std::nullopt;
    auto vid = hex16(*vid_text);
    auto pid = hex16(*pid_text);
    if (!vid || !pid) return std::nullopt;
    UsbInfo info{*vid, *pid, attribute(usb, "serial"), attribute(usb, "manufacturer"), attribute(usb, "product"), {}};
    // A USB device's kernel name is its place in the tree: the bus, "-", the hub ports (1-1.4).
    if (const char* name = udev_device_get_sysname(usb); name && *name) info.location = name;
    return info;
}

ScannedPort scanned(std::string port, UsbInfo usb) {
    // Key and guess are worked out first, because the return moves `usb` and `port` away.
    auto key = serial_device_key(usb, port);
    auto g = bridge_guess(usb.vid, usb.pid);
    return {std::move(key), std::move(port), std::move(usb), std::move(g)};
}

}  // namespace

// The vendor id picks the case and the product id refines it. An unlisted product falls back to
// its vendor's general answer, an unlisted vendor to an unknown board that is not a likely radio.
BridgeGuess bridge_guess(std::uint16_t vid, std::uint16_t pid) {
    using F = BoardFamily;
    switch (vid) {
        case 0x10C4:
            if (pid == 0xEA60) return guess("CP210x USB-serial", F::esp32, false, true, cp210x_driver);
            return guess("USB serial", F::unknown, false, false);
        case 0x1A86:
            if (pid == 0x7522 || pid == 0x7523) return guess("CH340 USB-serial", F::esp32, false, true, ch341_driver);
            if (pid == 0x55D3) return guess("CH343 USB-serial", F::esp32, false, true, ch343_driver);
            if (pid == 0x55D4) return guess("CH9102 USB-serial", F::esp32, false, true, ch343_driver);
            return guess("WCH USB-serial", F::esp32, false, true, ch341_driver);
        case 0x0403: return guess("FTDI USB-serial", F::unknown, false, false, ftdi_driver);
        case 0x303A:
            if (pid == 0x0002) return guess("ESP32 native USB (download mode)", F::esp32, true, true);
            if (pid == 0x1001) return guess("ESP32 USB-JTAG/serial", F::esp32, false, true);
            return guess("ESP32 native USB", F::esp32, false, true);
        // The product id's top bit sets the application apart from the bootloader.
        case 0x239A: return guess("nRF52840 native USB", F::nrf52, pid < 0x8000, true);
        // Thus 0x0045 counts as a bootloader and 0x8045 as the application.
        case 0x2886: return guess("nRF52840 native USB (Seeed)", F::nrf52, pid < 0x8000, true);
        case 0x1915: return guess("nRF52 native USB (Nordic)", F::nrf52, false, true);
        case 0x2E8A:
            if (pid == 0x0003 || pid == 0x000F) return guess("RP2040/RP2350 BOOTSEL", F::rp2040, true, true);
            return guess("RP2040/RP2350 native USB", F::rp2040, false, true);
        default: break;
    }
    return guess("USB serial", F::unknown, false, false);
}

std::string serial_device_key(const UsbInfo& usb, const std::string& port) {
    // Ids 303a:1001 without a serial number, at location 1-1.4 and port /dev/ttyACM0, give
    // "serial:303a:1001:1-1.4@/dev/ttyACM0". As the path is part of the key, the same device on
    // another path gets another key.
    const std::string& middle = usb.serial ? *usb.serial : usb.location ? *usb.location : std::string();
    return fmt::format("serial:{:04x}:{:04x}:{}@{}", usb.vid, usb.pid, middle, port);
}

Result<std::vector<PortWithIdentity>> parse_ports_with_identity(std::string_view text) {
    std::vector<PortWithIdentity> out;
    while (!text.empty()) {
        auto cut = text.find(';');
        auto entry = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        if (entry.empty()) continue;
        // The last "=" splits the entry, so the path may contain one but the serial number may
        // not.
        auto eq = entry.rfind('=');
        if (eq == std::string_view::npos || eq == 0)
            return fail(fmt::format("\"{}\" is not PATH=VENDOR:PRODUCT[:SERIAL]", entry));
        auto ids = entry.substr(eq + 1);
        auto c1 = ids.find(':');
        auto c2 = c1 == std::string_view::npos ? c1 : ids.find(':', c1 + 1);
        auto vid = hex16(ids.substr(0, c1));
        // Without a second colon the count wraps to a huge number and substr stops at the end of
        // the text: "303a:1001" still gives "1001".
        auto pid = c1 == std::string_view::npos ? std::nullopt : hex16(ids.substr(c1 + 1, c2 - c1 - 1));
        if (!vid || !pid) return fail(fmt::format("\"{}\" has no hexadecimal vendor and product ids", entry));
        UsbInfo usb{*vid, *pid, {}, {}, {}, {}};
        // Takes everything after the second colon, further colons included. A trailing colon gives
        // an empty serial number, not a missing one.
        if (c2 != std::string_view::npos) usb.serial = std::string(ids.substr(c2 + 1));
        out.push_back({std::string(entry.substr(0, eq)), std::move(usb)});
    }
    return out;
}

std::vector<ScannedPort> scan_serial_ports(const SerialScanOptions& options) {
    std::vector<ScannedPort> ports;
    // Listed only while the path is there, as udev lists only devices that are plugged in.
    for (const auto& extra : options.extra) {
        // With an error code to fill, exists answers false for a failed look instead of throwing.
        std::error_code ec;
        if (std::filesystem::exists(extra.port, ec)) ports.push_back(scanned(extra.port, extra.usb));
    }

    std::unique_ptr<udev, UdevUnref> context(udev_new());
    // Without udev or the folder this stays null, the loop is skipped and the extra ports are
    // still returned.
    std::unique_ptr<DIR, int (*)(DIR*)> ttys(context ? ::opendir("/sys/class/tty") : nullptr, ::closedir);
    while (ttys) {
        dirent* entry = ::readdir(ttys.get());
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        // Consoles, pseudo-terminals, on-board and Bluetooth ports sit under no USB device; telling
        // them by their sysfs link spares udev a look at each.
        char target[PATH_MAX];
        std::string link = std::string("/sys/class/tty/") + entry->d_name;
        // readlink writes no terminating zero, so its result has to bound the view.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || !std::string_view(target, static_cast<std::size_t>(n)).contains("/usb")) continue;
        std::unique_ptr<udev_device, UdevUnref> tty(
            udev_device_new_from_subsystem_sysname(context.get(), "tty", entry->d_name));
        if (!tty) continue;
        const char* node = udev_device_get_devnode(tty.get());
        if (!node) continue;
        // Owned by the tty device.
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device");
        if (!usb) continue;
        // Copies what it needs, so nothing points into the udev objects once `tty` releases them
        // at the end of the round.
        auto info = usb_info(usb);
        if (!info) continue;
        std::string port = node;
        // The extra ports were added first, so one of them wins over udev's entry for the same
        // path.
        if (std::ranges::any_of(ports, [&](const ScannedPort& p) { return p.port == port; })) continue;
        ports.push_back(scanned(std::move(port), std::move(*info)));
    }
    std::ranges::sort(ports, {}, &ScannedPort::port);
    return ports;
}

}  // namespace zorvi::discovery
