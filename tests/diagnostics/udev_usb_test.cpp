// The USB enumerator and serial scan over libudev against umockdev's fake devices; the binary
// runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "diagnostics/computer_checks.hpp"
#include "support/needs.hpp"
#include "support/run_on_scheduler.hpp"

namespace zorvi::diagnostics {
namespace {

// The testbed is a GObject, so its reference is dropped with g_object_unref; delete would bypass
// the reference count.
struct Unref {
    void operator()(UMockdevTestbed* b) const { g_object_unref(b); }
};

TEST(DiagnosticsUdev, OnlyTableDevicesWithoutTheirPortAreReported) {
    // Without the preload library in this process, libudev would read the real machine's devices
    // and not the testbed's, and the counts below would depend on what is plugged in.
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::string_view(preload).contains("libumockdev-preload"))
        ZORVI_MISSING("umockdev's preload library; run this binary under umockdev-wrapper");
    std::unique_ptr<UMockdevTestbed, Unref> bed(umockdev_testbed_new());
    // Boards hang below a root hub, as on a real bus.
    gchar* hub_path = umockdev_testbed_add_device(bed.get(), "usb", "usb1", nullptr, "idVendor", "1d6b", "idProduct",
                                                  "0002", nullptr, "DEVTYPE", "usb_device", nullptr);
    std::string hub = hub_path;
    g_free(hub_path);
    // The variable arguments are two lists of name and value pairs, first attributes, then udev
    // properties, each closed by its own nullptr. The returned path is allocated by the testbed;
    // it serves as the tty's parent and so is freed only after that child is added.
    auto add = [&](const char* name, const char* vid, const char* pid, const char* product, const char* tty) {
        gchar* usb = umockdev_testbed_add_device(bed.get(), "usb", name, hub.c_str(), "idVendor", vid, "idProduct", pid,
                                                 "product", product, nullptr, "DEVTYPE", "usb_device", nullptr);
        if (tty) {
            std::string devname = std::string("/dev/") + tty;
            g_free(umockdev_testbed_add_device(bed.get(), "tty", tty, usb, nullptr, "DEVNAME", devname.c_str(), nullptr));
        }
        g_free(usb);
    };
    // Only 1-2 is to be reported. 1-1 has its tty, 1-3 and 1-4 carry ids that bridge_guess marks
    // as bootloaders, and 1-5 is an FTDI adapter, which it doesn't count as a likely radio.
    add("1-1", "10c4", "ea60", "CP2102 USB to UART", "ttyUSB0");
    add("1-2", "1a86", "7523", "USB Serial", nullptr);
    add("1-3", "303a", "0002", "ESP32-S3", nullptr);
    add("1-4", "2e8a", "0003", "RP2 Boot", nullptr);
    add("1-5", "0403", "6001", "FT232R USB UART", nullptr);

    auto usb = system_seams().usb_devices();
    ASSERT_TRUE(usb) << usb.error().message();
    EXPECT_EQ(usb->size(), 6u);  // the hub too

    auto seams = system_seams();
    // The USB enumerator stays the real one, reading the testbed; these seams get fixed answers so
    // that the host's files, groups and Bluetooth don't shape the findings.
    seams.path_exists = [](const std::string&) { return false; };
    seams.can_read_write = [](const std::string&) { return true; };
    seams.run_tool = [](const std::vector<std::string>&, std::chrono::milliseconds) -> std::optional<ToolRun> {
        return ToolRun{0, "dialout"};
    };
    seams.bluetooth = []() -> asio::awaitable<Status> { co_return Status{}; };
    auto findings = test_support::run_on_scheduler(computer_findings(seams));
    ASSERT_GE(findings.size(), 1u);
    EXPECT_EQ(findings[0].id, "noport-1a86-7523");
    EXPECT_EQ(findings[0].title, "USB Serial found, but no serial port for it");
    // Other findings may follow the first, so just the ids with this prefix are counted: each
    // comparison adds 0 or 1.
    int noport = 0;
    for (const auto& f : findings) noport += f.id.starts_with("noport-");
    EXPECT_EQ(noport, 1);
}

}  // namespace
}  // namespace zorvi::diagnostics
