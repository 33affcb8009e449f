#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "commands/device_action.hpp"
#include "ota/wifi_update.hpp"
#include "script/args/parsed_args.hpp"
#include "script/exec/exec.hpp"

namespace zorvi::script {

// One restart or reset option: what it asks of the target and the line printed once it went out.
struct DeviceActionEntry {
    std::string_view key;
    commands::DeviceAction action;
    std::string_view label;
};

// In the order the rows run, whatever the order of the words.
inline constexpr std::array<DeviceActionEntry, 5> device_action_table = {{
    {"factory_reset", commands::DeviceAction::factory_reset_config, "Factory reset (settings)"},
    {"factory_reset_device", commands::DeviceAction::factory_reset_device, "Full factory reset"},
    {"enter_dfu", commands::DeviceAction::enter_dfu, "Entering update mode"},
    {"shutdown", commands::DeviceAction::shutdown, "Shutting down in 5 seconds"},
    {"reboot", commands::DeviceAction::reboot, "Restarting in 5 seconds"},
}};

// Prints an update's progress; `last` holds the last percentage printed and starts at the
// largest value, so the first chunk always prints.
void print_wifi_update_progress(const OutputSink& sink, std::atomic<std::uint64_t>& last,
                                const ota::WifiUpdateEvent& event);

// --reboot-ota, --ota-update, then the table's rows; the first error ends the line.
asio::awaitable<Status> run_device_actions(const ExecContext& context, const ParsedArgs& args, const Frame& frame);

}  // namespace zorvi::script
