/*
 * Opens serial ports for exclusive raw use and explains why an opening failed. open_serial_port
 * prepares the device step by step, and errors from the system pass as text to
 * classify_open_error, which picks the kind by searching that text. Only a busy port leads on to
 * find_port_holders, which walks /proc for the processes holding it. format_open_error turns the
 * result into the sentence a user reads.
 */
#include "link/serial_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace zorvi::link {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
    // Error texts come from strerror and friends, which are ASCII here.
    std::string out(s);
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Maps a numeric rate to its termios constant. B0 asks the driver to hang up, so the caller must
// test `ok` before using the result.
speed_t speed_for(std::uint32_t baud, bool& ok) {
    ok = true;
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        default: ok = false; return B0;
    }
}

SerialOpenError from_errno(const std::string& port, int err) { return classify_open_error(port, errno_text(err)); }

}  // namespace

std::expected<SerialPort, SerialOpenError> open_serial_port(const std::string& port, std::uint32_t baud) {
    // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the port from becoming
    // the controlling terminal, and O_CLOEXEC keeps it out of programs started later. From here
    // on, each early return closes the descriptor through `handle`.
    SerialPort handle(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!handle.is_open()) return std::unexpected(from_errno(port, errno));
    int fd = handle.fd();

    if (::ioctl(fd, TIOCEXCL) != 0) return std::unexpected(from_errno(port, errno));
    // TIOCEXCL only turns away later opens; the lock also detects a program that already had the
    // port open, provided it takes the lock too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another program holds the port's lock: the same situation as a busy device, so it is
        // reported the same way, naming the holder.
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        // The usual text for EWOULDBLOCK, "Resource temporarily unavailable", matches none of the
        // classifier's phrases and would end up as Other.
        return std::unexpected(from_errno(port, err));
    }

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return std::unexpected(from_errno(port, errno));
    ::cfmakeraw(&tio);
    // The size bits are a field, not a flag, so CSIZE is cleared before CS8 is set. CLOCAL then
    // makes the port ignore the modem status lines.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Reads wait in poll() with the time-out; the descriptor itself never blocks.
    tio.c_cc[VMIN] = 0;
    // With both at zero a read that finds nothing may return 0, the same as a hang-up, so callers
    // should read only after poll reports input.
    tio.c_cc[VTIME] = 0;
    bool ok;
    speed_t speed = speed_for(baud, ok);
    // Checked before tcsetattr, so an unsupported rate leaves the device's settings as they were.
    if (!ok)
        return std::unexpected(SerialOpenError{SerialOpenError::Kind::Other, port, {},
                                               fmt::format("Unsupported baud rate {}", baud)});
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(from_errno(port, errno));
    return handle;
}

// The first match wins, and matching ignores case. "Device or resource busy" gives InUse, "No such
// file or directory" gives Disconnected; only Other keeps the text itself, in its original case.
SerialOpenError classify_open_error(const std::string& port, std::string_view error_text) {
    std::string l = lower(error_text);
    if (contains(l, "permission denied")) return {SerialOpenError::Kind::PermissionDenied, port, {}, {}};
    if (contains(l, "busy") || contains(l, "access is denied") || contains(l, "in use"))
        return {SerialOpenError::Kind::InUse, port, find_port_holders(port), {}};
    if (contains(l, "no such file") || contains(l, "cannot find") || contains(l, "not found"))
        return {SerialOpenError::Kind::Disconnected, port, {}, {}};
    return {SerialOpenError::Kind::Other, port, {}, std::string(error_text)};
}

std::string format_open_error(const SerialOpenError& e) {
    switch (e.kind) {
        case SerialOpenError::Kind::PermissionDenied:
            return fmt::format("Permission denied opening {}. See Diagnostics to fix access to USB radios.", e.port);
        case SerialOpenError::Kind::InUse:
            if (e.holders.empty()) return fmt::format("{} is in use by another program", e.port);
            // Holders "a (pid 7)" and "b (pid 9)" end the sentence with "(a (pid 7), b (pid 9))".
            return fmt::format("{} is in use by another program ({})", e.port, fmt::join(e.holders, ", "));
        case SerialOpenError::Kind::Disconnected:
            return fmt::format("{} is no longer connected", e.port);
        case SerialOpenError::Kind::Other:
            break;
    }
    return fmt::format("Couldn't open {}: {}", e.port, e.error);
}

std::vector<std::string> find_port_holders(const std::string& port) {
    std::vector<std::string> holders;
    std::error_code ec;
    // The links under /proc show real device paths, so a port given through a symlink must be
    // resolved first or nothing would match.
    fs::path target = fs::canonical(port, ec);
    if (ec) target = port;

    // When the lock is refused, this process still has the port open itself and would otherwise be
    // listed as a holder.
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    // increment(ec) rather than range-for: processes come and go while we list them.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        std::uint32_t pid = 0;
        auto [last, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number: "812" passes, while "self" and "812x" are skipped.
        if (err != std::errc{} || last != name.data() + name.size() || pid == self) continue;

        // A separate error code per process, so one whose descriptors cannot be listed is skipped
        // without ending the outer walk.
        std::error_code fd_ec;
        for (fs::directory_iterator fd(entry.path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            fs::path points_to = fs::read_symlink(fd->path(), link_ec);
            if (link_ec || points_to != target) continue;
            std::string comm;
            std::ifstream in(entry.path() / "comm");
            // Reading up to a NUL takes the whole name even if it contains a line break; trim then
            // drops the newline at the end.
            if (in) std::getline(in, comm, '\0');
            // One match is enough, so a process with several descriptors on the port is listed
            // once.
            holders.push_back(fmt::format("{} (pid {})", trim(comm), pid));
            break;
        }
    }
    return holders;
}

}  // namespace zorvi::link
