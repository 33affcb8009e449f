// The computer checks on their own, for the test that runs them as another user:
//   access_peer PORT...   prints the "access" finding of the real checks, with PORT... as the
//                         serial ports found, as three lines: level, title, detail
#include <cstdio>

#include "diagnostics/computer_checks.hpp"
#include "support/run_on_scheduler.hpp"

using namespace zorvi::diagnostics;

int main(int argc, char** argv) {
    std::vector<SerialPort> ports;
    for (int i = 1; i < argc; ++i) ports.push_back({argv[i], std::nullopt, std::nullopt});
    // Everything but the listings is the computer's own: the rule files, `id`, the access test.
    ComputerSeams seams = system_seams();
    seams.serial_ports = [ports] { return ports; };
    seams.usb_devices = [] { return std::vector<UsbDevice>{}; };
    seams.bluetooth = []() -> asio::awaitable<zorvi::Status> { co_return zorvi::Status{}; };
    auto findings = zorvi::test_support::run_on_scheduler(computer_findings(std::move(seams)));
    for (const auto& f : findings) {
        if (f.id != "access") continue;
        std::printf("%s\n%s\n%s\n", std::string(level_text(f.level)).c_str(), f.title.c_str(), f.detail.c_str());
        return 0;
    }
    std::printf("no access finding\n");
    return 1;
}
