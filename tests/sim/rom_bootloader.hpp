#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A stand-in ESP32-family chip for tests: its ROM serial bootloader on a pseudo-terminal, with a
// flash of its own, the reset wiring of its USB connection, and faults on request. It frames and
// checks packets with its own code, so that it is an independent peer of the program's flasher.
namespace zorvi::sim {

struct RomChip {
    std::string chip = "esp32";  // esp32, esp32s2, esp32s3 or esp32c3
    std::uint32_t flash_size = 4u << 20;
    // The USB identity: 303a:1001 is the chip's own USB-Serial/JTAG, 303a:0002 its USB in download
    // mode, anything else a USB-serial bridge wired to EN and IO0.
    std::uint16_t vid = 0x10C4;
    std::uint16_t pid = 0xEA60;
    std::string serial = "ROM0001";
    // SYNCs ignored after each entry into download mode before one is answered.
    int ignored_syncs = 0;
    // For a client whose port carries no control lines: the first SYNC enters download mode.
    bool enter_on_first_sync = false;
    // After a restart into a written image, play a Meshtastic radio reporting the version of the
    // image's app description, on a new pseudo-terminal.
    bool boot_as_radio = false;
};

// One request as it arrived.
struct RomRequest {
    std::uint8_t opcode = 0;
    std::uint32_t checksum = 0;
    std::vector<std::uint8_t> payload;
};

class RomBootloader {
public:
    explicit RomBootloader(RomChip chip = {});
    ~RomBootloader();
    RomBootloader(const RomBootloader&) = delete;
    RomBootloader& operator=(const RomBootloader&) = delete;

    // The pseudo-terminal's device, such as /dev/pts/7 (after a restart as a radio: the radio's).
    std::string port() const;
    const RomChip& chip() const { return chip_; }

    // The device leaves and comes back under a new pseudo-terminal name.
    void reenumerate();

    // The control lines as the client sets them (the recording stand-in passes them on).
    void set_dtr(bool asserted);
    void set_rts(bool asserted);
    // The lines stay as they are for a while (the reset circuit's capacitor settles).
    void hold();

    bool in_download_mode() const;
    // The rate the client's side of the pseudo-terminal is set to.
    std::uint32_t host_baud() const;
    // Packets dropped because the client's rate was not the chip's.
    int garbled() const;
    std::vector<std::uint8_t> flash() const;
    void fill_flash(std::uint8_t value);
    std::vector<RomRequest> requests() const;
    // Restarts into the flash's firmware so far, and the version its app description carried.
    int app_boots() const;
    std::optional<std::string> booted_version() const;

    // Faults.
    void report_wrong_md5(bool on);
    void fail_next(std::uint8_t opcode, std::uint8_t error);  // the next such request fails
    void drop_next_answer(std::uint8_t opcode);               // the next such answer is not sent
    void corrupt_next_block();                                // one bit of the next data block flips
    void slow_erase(std::chrono::milliseconds per_mib);
    void never_download(bool on);

private:
    struct Impl;
    RomChip chip_;
    std::unique_ptr<Impl> impl_;
};

// The first bytes of an application image whose app description carries `version`, for images
// that the simulated chip boots.
std::vector<std::uint8_t> app_image_with_version(const std::string& version, std::size_t size);

}  // namespace zorvi::sim
