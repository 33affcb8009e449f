#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "flash/control_lines.hpp"
#include "flash/flasher.hpp"
#include "flash/rom_protocol.hpp"
#include "link/serial_port.hpp"
#include "radio/known_boards.hpp"

namespace zorvi::flash {

struct RomOptions {
    // SYNC is sent this many times, waiting this long for each answer, before giving up.
    int sync_tries = 10;
    std::chrono::milliseconds sync_wait{250};
    // The wait for an ordinary answer; erasing and checking wait longer, by size.
    std::chrono::milliseconds command_wait{3000};
    std::chrono::milliseconds erase_wait_per_mib{30000};
    std::chrono::milliseconds md5_wait_per_mib{8000};
    // Send the images compressed with zlib.
    bool compress = false;
};

// What connecting needs: the open port (115200 baud), its lines, its USB identity (ids 0 when
// unknown) and whether to reset the chip into its bootloader first.
struct RomConnection {
    link::SerialPort port;
    std::unique_ptr<ControlLines> lines;
    radio::UsbInfo usb;
    bool no_reset = false;
};

// The chip's ROM bootloader spoken to directly, without a loader of our own in its RAM. The ROM
// has no command that erases the whole chip, so a whole-flash erase is a run of FLASH_BEGIN
// commands over the flash in steps, which also lets it report progress.
class RomFlasher : public Flasher {
public:
    // Resets the chip when asked, synchronises, detects the chip and its flash, attaches the SPI
    // flash and, when `baud` is given, moves the link to that rate (the host's port after the
    // chip's answer).
    static Result<std::unique_ptr<RomFlasher>> connect(RomConnection connection, std::optional<std::uint32_t> baud,
                                                       RomOptions options = {});

    std::string chip_name() const override;
    Status erase_flash(const std::function<void(float)>& progress) override;
    Status write_segments(const std::vector<Segment>& segments, WriteProgress& progress) override;
    Status hard_reset() override;

    std::uint32_t flash_size() const { return flash_size_; }

private:
    RomFlasher(RomConnection connection, RomOptions options);

    Status synchronise();
    Status detect_chip();
    Status detect_flash_size();
    Status change_baud(std::uint32_t baud);

    Result<RomResponse> command(std::uint8_t opcode, const Bytes& payload, std::uint32_t checksum,
                                std::chrono::milliseconds wait);
    Result<std::uint32_t> read_reg(std::uint32_t address);
    Status write_reg(std::uint32_t address, std::uint32_t value);
    Status flash_begin(std::uint8_t opcode, std::uint32_t offset, std::uint32_t erase_size, std::uint32_t blocks,
                       std::chrono::milliseconds wait);
    Status write_plain(const Segment& segment, WriteProgress& progress);
    Status write_compressed(const Segment& segment, WriteProgress& progress);
    Status check_md5(const Segment& segment);

    Status send(const Bytes& packet);
    std::optional<Bytes> read_packet(std::chrono::steady_clock::time_point deadline);
    void discard_input();
    std::chrono::milliseconds scaled(std::chrono::milliseconds per_mib, std::size_t bytes) const;

    RomConnection connection_;
    RomOptions options_;
    ResetKind reset_;
    SlipDecoder decoder_;
    const ChipInfo* chip_ = nullptr;
    std::uint32_t flash_size_ = 0;
};

}  // namespace zorvi::flash
