/*
 * Runs computer_findings against made-up computers and checks which findings come out, in what
 * order and with what texts. A Computer describes one scenario, seams_for turns it into the
 * functions the checks call instead of touching the real system, and summary flattens the result
 * to one comparable line. The seams hold copies of the Computer, so after changing a scenario a
 * test has to build them again.
 */
#include <gtest/gtest.h>

#include <set>

#include "diagnostics/computer_checks.hpp"
#include "support/run_on_scheduler.hpp"

namespace zorvi::diagnostics {
namespace {

// What the computer looks like in one scenario.
struct Computer {
    // Either list can hold an error instead, which stands for a listing that failed, as opposed to
    // one that found nothing.
    Result<std::vector<SerialPort>> ports = std::vector<SerialPort>{};
    Result<std::vector<UsbDevice>> usb = std::vector<UsbDevice>{};
    std::set<std::string> paths = {};
    // Ports are readable and writable unless named here, so a scenario lists just the ones that
    // fail the access test.
    std::set<std::string> refused = {};
    // The names `id -Gn` prints, separated by spaces; nullopt means the tool could not be run.
    std::optional<std::string> groups = "user";
    // Exit status of `systemctl is-active`: 0 means the service is active, 3 that it is not,
    // nullopt that no answer came.
    std::optional<int> systemctl = 3;
    Status bluetooth = {};
};

ComputerSeams seams_for(const Computer& c) {
    ComputerSeams s;
    s.serial_ports = [c] { return c.ports; };
    s.usb_devices = [c] { return c.usb; };
    s.path_exists = [c](const std::string& p) { return c.paths.count(p) > 0; };
    s.can_read_write = [c](const std::string& p) { return c.refused.count(p) == 0; };
    // Commands are matched word for word, so a check that changes its arguments falls through to
    // nullopt and is treated as if the tool could not run. The timeout is ignored, as nothing here
    // waits.
    s.run_tool = [c](const std::vector<std::string>& argv, std::chrono::milliseconds) -> std::optional<ToolRun> {
        if (argv == std::vector<std::string>{"id", "-Gn"}) {
            if (!c.groups) return std::nullopt;
            // The status is 1 although names are printed, and the group scenarios still expect
            // them to count, so the check has to go by the output and not insist on status 0. The
            // newline has to be split off too, or "user dialout\n" would not match dialout.
            return ToolRun{1, *c.groups + "\n"};
        }
        if (argv == std::vector<std::string>{"systemctl", "is-active", "--quiet", "ModemManager"}) {
            if (!c.systemctl) return std::nullopt;
            return ToolRun{*c.systemctl, ""};
        }
        return std::nullopt;
    };
    Status ble = c.bluetooth;
    // The coroutine reads ble from this closure, not from its own frame, so the closure has to
    // stay alive until the awaited call has finished.
    s.bluetooth = [ble]() -> asio::awaitable<Status> { co_return ble; };
    return s;
}

// Keeps the order of the findings and leaves out their texts: an ok access followed by an info ble
// gives "access:ok ble:info", and no findings give an empty string.
std::string summary(const std::vector<Finding>& findings) {
    std::string out;
    for (const auto& f : findings) out += (out.empty() ? "" : " ") + f.id + ":" + std::string(level_text(f.level));
    return out;
}

const std::string rule = "/etc/udev/rules.d/70-zorvi-mesh.rules";
const UsbDevice ch340{0x1a86, 0x7523, ""};
const SerialPort ttyUSB0{"/dev/ttyUSB0", 0x10c4, 0xea60};

struct Row {
    const char* name;
    Computer computer;
    // The whole expected summary, so an extra, missing or reordered finding fails the row.
    const char* ids;
};

// In these rows allgood comes first, and only when no finding is a warn or a problem; an info such
// as a missing Bluetooth adapter does not remove it. A refused port is a problem without the rule
// or a group, but a warn once either is set up. With nothing refused, a missing setup is a warn.
TEST(ComputerChecks, ScenarioTable) {
    const Status no_ble = fail("No Bluetooth adapter found on this computer");
    const Row rows[] = {
        {"empty computer with the rule", {.paths = {rule}}, "allgood:ok nothing:info access:ok ble:ok"},
        {"rule in the package folder", {.paths = {"/lib/udev/rules.d/70-zorvi-mesh.rules"}}, "allgood:ok nothing:info access:ok ble:ok"},
        {"not configured, no port", {}, "nothing:info access:warn ble:ok"},
        {"dialout group via id", {.groups = "user dialout"}, "allgood:ok nothing:info access:ok ble:ok"},
        {"uucp group", {.groups = "uucp wheel"}, "allgood:ok nothing:info access:ok ble:ok"},
        {"group word must match exactly", {.groups = "dialouts"}, "nothing:info access:warn ble:ok"},
        {"id cannot run", {.groups = std::nullopt}, "nothing:info access:warn ble:ok"},
        {"refused port, not configured", {.ports = std::vector{ttyUSB0}, .refused = {"/dev/ttyUSB0"}}, "access:problem ble:ok"},
        {"refused port, in group", {.ports = std::vector{ttyUSB0}, .refused = {"/dev/ttyUSB0"}, .groups = "dialout"}, "access:warn ble:ok"},
        {"ch340 without port, brltty", {.usb = std::vector{ch340}, .paths = {rule, "/usr/bin/brltty"}}, "noport-1a86-7523:problem access:ok ble:ok"},
        {"download mode, boot drive, ftdi", {.usb = std::vector<UsbDevice>{{0x303a, 0x0002, ""}, {0x2e8a, 0x0003, ""}, {0x2e8a, 0x000f, ""}, {0x0403, 0x6001, "FT232R"}, {0x239a, 0x0029, ""}}, .paths = {rule}}, "allgood:ok access:ok ble:ok"},
        {"cp210x with its port", {.ports = std::vector{ttyUSB0}, .usb = std::vector<UsbDevice>{{0x10c4, 0xea60, "CP2102"}}, .paths = {rule}}, "allgood:ok access:ok ble:ok"},
        {"modemmanager, group only", {.groups = "dialout", .systemctl = 0}, "nothing:info access:ok modemmanager:warn ble:ok"},
        {"modemmanager, rule installed", {.paths = {rule}, .systemctl = 0}, "allgood:ok nothing:info access:ok ble:ok"},
        {"systemctl hangs or is absent", {.paths = {rule}, .systemctl = std::nullopt}, "allgood:ok nothing:info access:ok ble:ok"},
        {"no bluetooth does not spoil allgood", {.paths = {rule}, .bluetooth = no_ble}, "allgood:ok nothing:info access:ok ble:info"},
        {"usb listing fails", {.usb = fail("udev isn't available on this computer"), .paths = {rule}}, "usblist:warn access:ok ble:ok"},
        {"serial scan fails", {.ports = fail("udev isn't available on this computer"), .paths = {rule}}, "seriallist:warn access:ok ble:ok"},
    };
    for (const auto& row : rows) {
        auto findings = test_support::run_on_scheduler(computer_findings(seams_for(row.computer)));
        EXPECT_EQ(summary(findings), row.ids) << row.name;
    }
}

TEST(ComputerChecks, NoPortTitlesAndEndings) {
    Computer c{.usb = std::vector<UsbDevice>{ch340, {0x1a86, 0x55d4, "USB Single Serial"}}, .paths = {rule, "/bin/brltty"}};
    auto findings = test_support::run_on_scheduler(computer_findings(seams_for(c)));
    // Two noport findings, then access and ble. It is an ASSERT because the lines below index into
    // the list.
    ASSERT_EQ(findings.size(), 4u);
    EXPECT_EQ(findings[0].title, "CH340 USB-serial found, but no serial port for it");
    EXPECT_EQ(findings[0].detail,
              "The radio is plugged in, but the computer hasn't made a serial port for it. On Linux this is usually "
              "brltty (a braille display service) grabbing CH340 chips. If you don't use a braille display, run the "
              "commands below, then replug the radio.");
    EXPECT_EQ(findings[0].commands, (std::vector<std::string>{"sudo systemctl mask brltty-udev.service brltty.path",
                                                              "sudo systemctl stop brltty-udev.service"}));
    // The id is built from the vendor and product numbers in hex, 0x1a86 and 0x55d4, so two
    // devices without a port get separate findings.
    EXPECT_EQ(findings[1].id, "noport-1a86-55d4");
    // The title uses the name the device reports; the first device reports an empty one and gets a
    // built-in name instead.
    EXPECT_EQ(findings[1].title, "USB Single Serial found, but no serial port for it");

    // With brltty gone the same missing port gets general advice and no commands.
    c.paths = {rule};
    findings = test_support::run_on_scheduler(computer_findings(seams_for(c)));
    EXPECT_EQ(findings[0].detail,
              "The radio is plugged in, but the computer hasn't made a serial port for it. Try another cable (many "
              "only carry power) and another USB socket.");
    EXPECT_TRUE(findings[0].commands.empty());
}

// The ports in the detail follow the listing, ttyUSB0 before ttyACM0; the refused set would sort
// them the other way round.
TEST(ComputerChecks, AccessTextsAndBluetoothDetail) {
    Computer c{.ports = std::vector<SerialPort>{ttyUSB0, {"/dev/ttyACM0", 0x303a, 0x1001}},
               .refused = {"/dev/ttyUSB0", "/dev/ttyACM0"},
               .groups = "dialout",
               .bluetooth = fail("No Bluetooth adapter found on this computer")};
    auto findings = test_support::run_on_scheduler(computer_findings(seams_for(c)));
    ASSERT_EQ(summary(findings), "access:warn ble:info");
    EXPECT_EQ(findings[0].title, "Access is set up, but not active yet");
    EXPECT_EQ(findings[0].detail,
              "Unplug and replug the radio (/dev/ttyUSB0, /dev/ttyACM0). If you were just added to the dialout "
              "group, log out and back in.");
    // Group membership already counts as set up, so no installation is offered.
    EXPECT_FALSE(findings[0].fix);
    EXPECT_EQ(findings[1].detail, "No Bluetooth adapter found on this computer");
    EXPECT_EQ(findings[1].commands, std::vector<std::string>{"sudo systemctl enable --now bluetooth"});

    // Without the group the same refused ports turn from a warn into a problem, now with a fix to
    // offer.
    c.groups = "user";
    findings = test_support::run_on_scheduler(computer_findings(seams_for(c)));
    EXPECT_EQ(findings[0].level, FindingLevel::problem);
    EXPECT_EQ(findings[0].title, "This computer may block access to USB radios");
    // The same id that diagnostics_fix takes to install the rule.
    EXPECT_EQ(findings[0].fix, "install-udev");
    EXPECT_EQ(findings[0].fix_label, "Install the rule");
    EXPECT_EQ(findings[0].commands, std::vector<std::string>{"sudo usermod -aG dialout $USER"});
}

}  // namespace
}  // namespace zorvi::diagnostics
