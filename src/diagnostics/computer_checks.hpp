#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/finding.hpp"
#include "discovery/command_runner.hpp"
#include "util/error.hpp"

namespace zorvi::diagnostics {

struct SerialPort {
    std::string path;
    std::optional<std::uint16_t> vid;  // set for a USB port, with pid
    std::optional<std::uint16_t> pid;
};

struct UsbDevice {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string product;
};

// The adapter table's name for a pair of USB ids; none for a device the checks never report.
std::optional<std::string> adapter_name(std::uint16_t vid, std::uint16_t pid);

using ToolRun = discovery::CommandRun;

// Everything the checks read from the computer. The list and tool seams are blocking and run
// on the blocking pool; a tool that cannot start or outlives `tool_limit` gives none.
struct ComputerSeams {
    std::function<Result<std::vector<SerialPort>>()> serial_ports;
    std::function<Result<std::vector<UsbDevice>>()> usb_devices;
    std::function<bool(const std::string& path)> path_exists;
    std::function<bool(const std::string& path)> can_read_write;
    std::function<std::optional<ToolRun>(const std::vector<std::string>& argv, std::chrono::milliseconds limit)> run_tool;
    std::function<asio::awaitable<Status>()> bluetooth;
    std::chrono::milliseconds tool_limit{5000};
};

// The real computer: udev, the file system, `id` and `systemctl` from PATH, BlueZ.
ComputerSeams system_seams();

// Starts `argv[0]` (looked up on PATH), captures its standard output and waits at most `limit`;
// past it the program and its group are killed.
std::optional<ToolRun> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The findings in their fixed order.
asio::awaitable<std::vector<Finding>> computer_findings(ComputerSeams seams);

}  // namespace zorvi::diagnostics
