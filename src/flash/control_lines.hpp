#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "util/error.hpp"

namespace zorvi::flash {

// The serial port's DTR and RTS lines, through which USB-serial bridges and the chip's own USB
// reset it. A seam, so that tests record the sequences and hand them to a simulated chip.
class ControlLines {
public:
    virtual ~ControlLines() = default;
    virtual Status set_dtr(bool asserted) = 0;
    virtual Status set_rts(bool asserted) = 0;
    // Holds the lines as they are for `duration` (the chip needs time to see a level).
    virtual void hold(std::chrono::milliseconds duration) = 0;
};

// The lines of an open serial port descriptor (not owned), through the modem-control ioctls. A
// pseudo-terminal has no such lines: every change then fails.
std::unique_ptr<ControlLines> port_lines(int fd);

// How a board is brought into its ROM bootloader, told by its USB ids.
enum class ResetKind {
    bridge,      // a USB-serial bridge whose DTR and RTS drive IO0 and EN through two transistors
    usb_jtag,    // the chip's own USB-Serial/JTAG peripheral (303a:1001)
    none,        // already in download mode (303a:0002)
};
ResetKind reset_kind(std::uint16_t vid, std::uint16_t pid);

// Resets the chip so that it starts in its bootloader.
Status reset_into_bootloader(ControlLines& lines, ResetKind kind);

// Resets the chip so that it starts the firmware in its flash.
Status hard_reset(ControlLines& lines, ResetKind kind);

}  // namespace zorvi::flash
