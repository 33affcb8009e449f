/*
 * Looks at how ready the computer is to talk to USB and Bluetooth radios and returns the results
 * as a list of findings. Everything it learns about the system comes through the functions in
 * `seams`, with the listings and tool runs handed to run_blocking and awaited one after another.
 * Later steps build on earlier ones: the device and port lists feed the missing-port and access
 * checks, and the rule search feeds both the access and the ModemManager checks. The verdict over
 * the whole list has to come last.
 */
#include "diagnostics/computer_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "diagnostics/udev_rule.hpp"
#include "runtime/runtime.hpp"
#include "util/utf8.hpp"

namespace zorvi::diagnostics {
namespace {

// One installed copy is enough, so the search stops at the first path that exists.
constexpr const char* rule_paths[] = {
    "/etc/udev/rules.d/70-zorvi-mesh.rules",
    "/usr/lib/udev/rules.d/70-zorvi-mesh.rules",
    "/lib/udev/rules.d/70-zorvi-mesh.rules",
};

// Tool output is raw bytes in whatever encoding the system uses. Decoding and encoding it again
// gives valid UTF-8 even when the input isn't.
std::string lossy_utf8(const std::string& bytes) {
    std::string out;
    auto points = decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    for (char32_t c : points) append_utf8(out, c);
    return out;
}

// Padded to four digits, so 0x2 becomes 0002 and the finding ids keep one shape.
std::string hex4(std::uint16_t v) { return fmt::format("{:04x}", v); }

// Compares whole words, so a group merely containing "dialout" doesn't count. Empty text, as when
// `id` couldn't be run, gives false.
bool in_serial_group(const std::string& groups) {
    std::istringstream words(groups);
    std::string word;
    while (words >> word)
        if (word == "dialout" || word == "uucp") return true;
    return false;
}

// The same advice at two levels: warn when no port is refused, problem when one is. The id is the
// same in both cases.
Finding access_fix(FindingLevel level) {
    auto f = new_finding("access", level, "This computer may block access to USB radios",
                         "Linux only lets certain users open serial ports. Zorvi can install a small rule (asks for "
                         "your password once) so radios just work. Replug the radio afterwards. Or run the command "
                         "below, then log out and back in.");
    f.fix = std::string(install_udev_fix);
    f.fix_label = "Install the rule";
    f.commands = {"sudo usermod -aG dialout $USER"};
    return f;
}

}  // namespace

// An empty result means "don't treat this as a radio", and computer_findings then passes the
// device over. Some vendors match on exact products, some on a range and some on nearly
// everything: 0x239a with 0x8000 gets a name, with 0x7fff it doesn't.
std::optional<std::string> adapter_name(std::uint16_t vid, std::uint16_t pid) {
    switch (vid) {
        case 0x10c4:
            if (pid == 0xea60) return "CP210x USB-serial";
            return std::nullopt;
        case 0x1a86:
            if (pid == 0x7522 || pid == 0x7523) return "CH340 USB-serial";
            if (pid == 0x55d3) return "CH343 USB-serial";
            if (pid == 0x55d4) return "CH9102 USB-serial";
            return "WCH USB-serial";
        case 0x303a:
            if (pid == 0x1001) return "ESP32 USB-JTAG/serial";
            if (pid == 0x0002) return std::nullopt;
            return "ESP32 native USB";
        case 0x239a:
            if (pid >= 0x8000) return "nRF52840 native USB";
            return std::nullopt;
        case 0x2886:
            if (pid >= 0x8000) return "nRF52840 native USB (Seeed)";
            return std::nullopt;
        case 0x1915: return "nRF52 native USB (Nordic)";
        case 0x2e8a:
            if (pid == 0x0003 || pid == 0x000f) return std::nullopt;
            return "RP2040/RP2350 native USB";
        default: return std::nullopt;
    }
}

// Takes `seams` by value, so the coroutine owns its copy while it is suspended.
asio::awaitable<std::vector<Finding>> computer_findings(ComputerSeams seams) {
    std::vector<Finding> out;

    auto serial_fn = seams.serial_ports;
    Result<std::vector<SerialPort>> serial = co_await runtime::run_blocking(std::move(serial_fn));
    auto usb_fn = seams.usb_devices;
    Result<std::vector<UsbDevice>> usb = co_await runtime::run_blocking(std::move(usb_fn));
    // A failed listing becomes an empty one so that the remaining checks still run; the failure
    // itself is reported just below.
    const std::vector<SerialPort> ports = serial ? *serial : std::vector<SerialPort>{};
    const std::vector<UsbDevice> devices = usb ? *usb : std::vector<UsbDevice>{};

    // A failed listing must not read as "nothing plugged in".
    if (!usb)
        out.push_back(new_finding_owned("usblist", FindingLevel::warn, "Couldn't list the USB devices",
                                        std::string(usb.error().message())));
    if (!serial)
        out.push_back(new_finding_owned("seriallist", FindingLevel::warn, "Couldn't list the serial ports",
                                        std::string(serial.error().message())));

    for (const auto& dev : devices) {
        auto name = adapter_name(dev.vid, dev.pid);
        if (!name) continue;
        // Device and port are matched by vendor and product id alone. A port that lacks either id
        // can't vouch for a device.
        bool has_port = std::any_of(ports.begin(), ports.end(), [&](const SerialPort& p) {
            return p.vid && p.pid && *p.vid == dev.vid && *p.pid == dev.pid;
        });
        if (has_port) continue;
        std::string detail = "The radio is plugged in, but the computer hasn't made a serial port for it.";
        std::vector<std::string> commands;
        // The brltty advice needs both the vendor id and an installed brltty; otherwise the cable
        // and socket are suggested.
        if (dev.vid == 0x1a86 && (seams.path_exists("/usr/bin/brltty") || seams.path_exists("/bin/brltty"))) {
            detail += " On Linux this is usually brltty (a braille display service) grabbing CH340 chips.";
            detail += " If you don't use a braille display, run the commands below, then replug the radio.";
            commands = {"sudo systemctl mask brltty-udev.service brltty.path", "sudo systemctl stop brltty-udev.service"};
        } else {
            detail += " Try another cable (many only carry power) and another USB socket.";
        }
        auto title = (dev.product.empty() ? *name : dev.product) + " found, but no serial port for it";
        // The ids make the finding's name specific to the device model, for example
        // noport-1a86-7523.
        auto f = new_finding_owned("noport-" + hex4(dev.vid) + "-" + hex4(dev.pid), FindingLevel::problem, title,
                                   std::move(detail));
        f.commands = std::move(commands);
        out.push_back(std::move(f));
    }

    // Both listings must have succeeded, since an empty list after a failure says nothing about
    // what is plugged in.
    if (usb && serial && devices.empty() && ports.empty())
        out.push_back(new_finding("nothing", FindingLevel::info, "No USB radios plugged in",
                                  "If one is plugged in and doesn't appear, the cable may be charge-only. Try another."));

    bool rule_installed = false;
    for (const char* path : rule_paths)
        if (seams.path_exists(path)) {
            rule_installed = true;
            break;
        }

    auto run_fn = seams.run_tool;
    auto limit = seams.tool_limit;
    // Captures copies, as the job is run through run_blocking and `run_fn` and `limit` are needed
    // again for the ModemManager check.
    auto id_job = [run_fn, limit] { return run_fn({"id", "-Gn"}, limit); };
    std::optional<ToolRun> id_run = co_await runtime::run_blocking(std::move(id_job));
    std::string groups = id_run ? lossy_utf8(id_run->output) : std::string();
    // Either route is enough: the udev rule, or membership of a group that may open serial ports.
    const bool configured = rule_installed || in_serial_group(groups);

    std::vector<std::string> refused;
    for (const auto& p : ports)
        if (!seams.can_read_write(p.path)) refused.push_back(p.path);

    // Two questions give four outcomes. With no port refused, which includes having no ports, it
    // is ok if configured and a warning if not. With a port refused, it is a warning if configured
    // and a problem if not.
    if (refused.empty()) {
        out.push_back(configured ? new_finding("access", FindingLevel::ok, "USB radio access is set up", "")
                                 : access_fix(FindingLevel::warn));
    } else if (configured) {
        // The separator goes before each path but the first, giving "/dev/ttyUSB0, /dev/ttyACM0".
        std::string joined;
        for (const auto& p : refused) joined += (joined.empty() ? "" : ", ") + p;
        // Udev applies a rule when the device appears, and new group membership takes effect at
        // login, so a correct setup can still be refused until then.
        out.push_back(new_finding_owned("access", FindingLevel::warn, "Access is set up, but not active yet",
                                        "Unplug and replug the radio (" + joined +
                                            "). If you were just added to the dialout group, log out and back in."));
    } else {
        out.push_back(access_fix(FindingLevel::problem));
    }

    auto mm_job = [run_fn, limit] { return run_fn({"systemctl", "is-active", "--quiet", "ModemManager"}, limit); };
    std::optional<ToolRun> mm_run = co_await runtime::run_blocking(std::move(mm_job));
    // With --quiet the answer is in the exit status alone, and 0 means active. A tool that
    // couldn't be run adds no finding, and neither does an installed rule.
    if (mm_run && mm_run->exit_status == 0 && !rule_installed) {
        auto f = new_finding("modemmanager", FindingLevel::warn, "ModemManager may interfere with radios",
                             "ModemManager probes new serial devices as if they were modems, which can break "
                             "flashing. The Zorvi rule tells it to leave radios alone.");
        f.fix = std::string(install_udev_fix);
        f.fix_label = "Install the rule";
        out.push_back(std::move(f));
    }

    auto ble_check = seams.bluetooth();
    Status ble = co_await std::move(ble_check);
    if (ble) {
        out.push_back(new_finding("ble", FindingLevel::ok, "Bluetooth is available", ""));
    } else {
        // Only info, so a computer without Bluetooth can still get the "No problems found" entry.
        auto f = new_finding_owned("ble", FindingLevel::info, "Bluetooth isn't available",
                                   std::string(ble.error().message()));
        f.commands = {"sudo systemctl enable --now bluetooth"};
        out.push_back(std::move(f));
    }

    // Compares levels by their numeric value, so the order of FindingLevel matters: warn and
    // whatever ranks above it count as bad.
    bool any_bad = std::any_of(out.begin(), out.end(), [](const Finding& f) {
        return static_cast<int>(f.level) >= static_cast<int>(FindingLevel::warn);
    });
    if (!any_bad)
        out.insert(out.begin(), new_finding("allgood", FindingLevel::ok, "No problems found",
                                            "USB radios should show up and flash normally."));
    co_return out;
}

}  // namespace zorvi::diagnostics
