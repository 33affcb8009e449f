#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/serial_port.hpp"
#include "radio/target.hpp"
#include "util/error.hpp"

namespace zorvi::log_commands {

// What the reader of a watched port reports: one line, or the end of the watch.
struct SerialMonitorEvent {
    enum class Kind { line, closed };
    Kind kind = Kind::line;
    std::string text;

    friend bool operator==(const SerialMonitorEvent&, const SerialMonitorEvent&) = default;
};

// {"line": text} or {"closed": text}.
nlohmann::json to_json(const SerialMonitorEvent& event);

// Called on the reader's own thread; it must not call back into the monitor.
using SerialMonitorSink = std::function<void(const SerialMonitorEvent&)>;

inline constexpr std::size_t serial_read_chunk = 1024;
inline constexpr std::size_t serial_line_limit = 4096;

// Watches at most one serial port as a plain console, apart from the radio connection. The reader is
// a plain thread per watch that shares only its stop flag with the monitor.
class SerialMonitor {
public:
    SerialMonitor() = default;
    SerialMonitor(const SerialMonitor&) = delete;
    SerialMonitor& operator=(const SerialMonitor&) = delete;
    ~SerialMonitor();

    // Refuses the port of the radio's serial connection (a running watch stays); otherwise ends any
    // watch, opens `port` and starts its reader.
    Status start(const std::optional<radio::Target>& radio_target, const std::string& port, std::uint32_t baud,
                 SerialMonitorSink sink);
    // Ends the current watch, if any; its reader reports "Stopped watching" within one read time-out.
    void stop();
    // Writes `text` and the line end ("crlf": CR LF, "none": nothing, anything else: LF) at once.
    Status write(std::string_view text, std::optional<std::string_view> newline);

private:
    struct Watch {
        std::string port;
        std::shared_ptr<std::atomic<bool>> stop;
        link::SerialPort writer;
    };

    std::mutex mutex_;
    std::optional<Watch> watch_;
};

}  // namespace zorvi::log_commands
