#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace zorvi::link {

// Why opening a serial port failed. Shared by everything that opens serial ports; shown only
// through format_open_error.
struct SerialOpenError {
    enum class Kind { PermissionDenied, InUse, Disconnected, Other };
    Kind kind = Kind::Other;
    std::string port;                  // as the caller passed it
    std::vector<std::string> holders;  // InUse: "{comm} (pid {pid})", in /proc order
    std::string error;                 // Other: the system's text, unchanged

    friend bool operator==(const SerialOpenError&, const SerialOpenError&) = default;
};

// An open serial port descriptor; closes on destruction.
class SerialPort {
public:
    SerialPort() = default;
    explicit SerialPort(int fd) : fd_(fd) {}

    int fd() const { return fd_.get(); }
    bool is_open() const { return fd_.is_open(); }

private:
    UniqueFd fd_;
};

// Every read and write on a port opened here gives up after this long.
inline constexpr int serial_timeout_ms = 100;

// Opens `port` at `baud`, 8N1, raw, no flow control, marked exclusive (TIOCEXCL) and locked
// against other openers (flock), DTR untouched. Any failure is classified.
std::expected<SerialPort, SerialOpenError> open_serial_port(const std::string& port, std::uint32_t baud);

// Sorts a system error text for `port` into its kind; for a busy port, finds who holds it.
SerialOpenError classify_open_error(const std::string& port, std::string_view error_text);

// The one user text of an opening failure.
std::string format_open_error(const SerialOpenError& error);

// "{comm} (pid {pid})" for each other process with a descriptor open on `port` (its canonical path
// when it resolves), in /proc order. Processes whose descriptors cannot be read are skipped.
std::vector<std::string> find_port_holders(const std::string& port);

}  // namespace zorvi::link
