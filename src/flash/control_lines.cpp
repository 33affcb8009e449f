#include "flash/control_lines.hpp"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace zorvi::flash {
namespace {

using std::chrono::milliseconds;

class PortLines : public ControlLines {
public:
    explicit PortLines(int fd) : fd_(fd) {}

    Status set_dtr(bool asserted) override { return set(TIOCM_DTR, asserted, "DTR"); }
    Status set_rts(bool asserted) override { return set(TIOCM_RTS, asserted, "RTS"); }
    void hold(milliseconds duration) override { std::this_thread::sleep_for(duration); }

private:
    Status set(int line, bool asserted, const char* name) {
        if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &line) == 0) return {};
        return fail(fmt::format("Couldn't set the port's {} line: {}", name, errno_text(errno)));
    }

    int fd_;
};

// Sets both lines; an error in either ends the sequence.
Status both(ControlLines& lines, bool dtr, bool rts) {
    if (auto s = lines.set_dtr(dtr); !s) return s;
    return lines.set_rts(rts);
}

}  // namespace

std::unique_ptr<ControlLines> port_lines(int fd) { return std::make_unique<PortLines>(fd); }

ResetKind reset_kind(std::uint16_t vid, std::uint16_t pid) {
    if (vid == 0x303A && pid == 0x0002) return ResetKind::none;
    if (vid == 0x303A && pid == 0x1001) return ResetKind::usb_jtag;
    return ResetKind::bridge;
}

Status reset_into_bootloader(ControlLines& lines, ResetKind kind) {
    switch (kind) {
        case ResetKind::none:
            return {};
        case ResetKind::bridge:
            // RTS alone pulls EN low (in reset); DTR alone pulls IO0 low, so EN comes back high
            // while IO0 is low and the ROM stays in download mode.
            if (auto s = both(lines, false, true); !s) return s;
            lines.hold(milliseconds(100));
            if (auto s = both(lines, true, false); !s) return s;
            lines.hold(milliseconds(50));
            return lines.set_dtr(false);
        case ResetKind::usb_jtag:
            // The peripheral takes DTR as IO0 and RTS as reset, and reads IO0 when reset starts.
            if (auto s = both(lines, false, false); !s) return s;
            lines.hold(milliseconds(100));
            if (auto s = lines.set_dtr(true); !s) return s;
            lines.hold(milliseconds(100));
            if (auto s = lines.set_rts(true); !s) return s;
            if (auto s = lines.set_dtr(false); !s) return s;
            lines.hold(milliseconds(100));
            return lines.set_rts(false);
    }
    return {};
}

Status hard_reset(ControlLines& lines, ResetKind kind) {
    if (kind == ResetKind::usb_jtag) {
        // IO0 must be released before reset begins, or the chip comes back in download mode.
        if (auto s = lines.set_dtr(false); !s) return s;
    }
    if (auto s = lines.set_rts(true); !s) return s;
    lines.hold(milliseconds(100));
    return lines.set_rts(false);
}

}  // namespace zorvi::flash
