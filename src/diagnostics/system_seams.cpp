/*
 * Connects the checks to the real computer: USB devices and serial ports come from udev, path
 * tests from stat and access, tools from the command runner and Bluetooth from the adapter lookup.
 * Both listings report a missing udev as an error, so a caller can tell it from a computer with
 * nothing plugged in. In the USB listing, a device that vanishes or has unreadable ids is left out
 * rather than failing the whole list.
 */
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "ble/adapter.hpp"
#include "diagnostics/computer_checks.hpp"
#include "discovery/command_runner.hpp"
#include "discovery/serial_scan.hpp"

namespace zorvi::diagnostics {
namespace {

// One deleter for three handle types: the overload is chosen by the pointer. The context is
// declared before the handles made from it, so it is released last.
struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

// For "10c4\n" the newline is trimmed and base 16 gives 4292. Null or empty text, a leftover
// character as in "10c4x", or a value above ffff gives none, so a half-read id is not taken for a
// real one.
std::optional<std::uint16_t> hex16(const char* text) {
    if (!text) return std::nullopt;
    std::string_view t(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    std::uint16_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

Result<std::vector<UsbDevice>> list_usb_devices() {
    std::unique_ptr<udev, UdevUnref> u(udev_new());
    if (!u) return fail("udev isn't available on this computer");
    std::unique_ptr<udev_enumerate, UdevUnref> e(udev_enumerate_new(u.get()));
    if (!e) return fail("udev couldn't list devices");
    udev_enumerate_add_match_subsystem(e.get(), "usb");
    // The usb subsystem also lists the interfaces of a device; this match keeps whole devices
    // only.
    udev_enumerate_add_match_property(e.get(), "DEVTYPE", "usb_device");
    // libudev returns a negated errno, hence the sign change.
    if (int rc = udev_enumerate_scan_devices(e.get()); rc < 0) return fail(errno_text(-rc));
    std::vector<UsbDevice> out;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        std::unique_ptr<udev_device, UdevUnref> d(
            udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        // The device can be unplugged between the scan and this lookup.
        if (!d) continue;
        auto vid = hex16(udev_device_get_sysattr_value(d.get(), "idVendor"));
        auto pid = hex16(udev_device_get_sysattr_value(d.get(), "idProduct"));
        if (!vid || !pid) continue;
        const char* product = udev_device_get_sysattr_value(d.get(), "product");
        std::string name = product ? product : "";
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        out.push_back({*vid, *pid, std::move(name)});
    }
    return out;
}

Result<std::vector<SerialPort>> list_serial_ports() {
    // The scan reads a missing udev as no ports; ask first so that failure can be told apart.
    std::unique_ptr<udev, UdevUnref> u(udev_new());
    if (!u) return fail("udev isn't available on this computer");
    std::vector<SerialPort> out;
    for (auto& p : discovery::scan_serial_ports()) {
        SerialPort port{p.port, std::nullopt, std::nullopt};
        if (p.usb) {
            port.vid = p.usb->vid;
            port.pid = p.usb->pid;
        }
        out.push_back(std::move(port));
    }
    return out;
}

}  // namespace

std::optional<ToolRun> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return discovery::run_command_status(argv, limit);
}

ComputerSeams system_seams() {
    ComputerSeams s;
    s.serial_ports = list_serial_ports;
    s.usb_devices = list_usb_devices;
    s.path_exists = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    };
    // The kernel answers for the real user, so groups and access lists count as well as mode bits,
    // and the port is not opened. A missing path gives false too.
    s.can_read_write = [](const std::string& path) { return access(path.c_str(), R_OK | W_OK) == 0; };
    s.run_tool = run_tool;
    // Only success or the error is passed on; the adapter itself is dropped.
    s.bluetooth = []() -> asio::awaitable<Status> {
        auto adapter = co_await ble::bluetooth_adapter();
        if (!adapter) co_return fail(adapter.error());
        co_return Status{};
    };
    return s;
}

}  // namespace zorvi::diagnostics
