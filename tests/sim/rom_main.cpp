// A stand-in ESP32-family chip for end-to-end runs: its ROM bootloader on a pseudo-terminal, as
// after plugging it in with BOOT held (the first SYNC finds it in download mode). It prints
// "port PATH" at the start and whenever its port changes, and reads commands, one a line, until
// its standard input closes:
//   reset     the RESET button: the chip starts what its flash holds, and when that is an image
//             with a version in its app description, plays a radio of that version on a new
//             pseudo-terminal
//   state     prints "state download|running VERSION|running -" and the restarts so far
#include <iostream>
#include <string>
#include <string_view>

#include "rom_bootloader.hpp"

int main(int argc, char** argv) {
    zorvi::sim::RomChip chip;
    chip.enter_on_first_sync = true;
    chip.boot_as_radio = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--chip" && i + 1 < argc) {
            chip.chip = argv[++i];
        } else if (arg == "--serial" && i + 1 < argc) {
            chip.serial = argv[++i];
        } else {
            std::cerr << "usage: zorvi-rom-sim [--chip esp32|esp32s2|esp32s3|esp32c3] [--serial TEXT]\n";
            return 2;
        }
    }
    zorvi::sim::RomBootloader rom(chip);
    std::string port = rom.port();
    std::cout << "port " << port << "\n" << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "reset") {
            // A bridge's EN held low, then let go with IO0 high.
            rom.set_rts(true);
            rom.hold();
            rom.set_rts(false);
            rom.hold();
        } else if (line == "state") {
            auto version = rom.booted_version();
            std::cout << "state " << (rom.in_download_mode() ? "download" : "running " + version.value_or("-")) << " "
                      << rom.app_boots() << "\n";
        } else if (!line.empty()) {
            std::cout << "unknown command: " << line << "\n";
        }
        if (auto now = rom.port(); now != port) {
            port = now;
            std::cout << "port " << port << "\n";
        }
        std::cout << std::flush;
    }
    return 0;
}
