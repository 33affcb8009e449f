#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::commands {

// The one-shot actions on a radio, in the order their names are listed.
enum class DeviceAction { reboot, shutdown, factory_reset_config, factory_reset_device, reset_node_db, set_time, enter_dfu };

// Reads the action's JSON name ("reboot", "factoryResetConfig", ...); anything else is refused
// with a sentence listing every name.
Result<DeviceAction> device_action_from_json(const nlohmann::json& value);

// The admin payload of the action; "setTime" carries `now` in whole seconds since 1970 (0 before
// it, the low 32 bits after 2106).
meshtastic::AdminMessage::PayloadVariant device_action_payload(DeviceAction action,
                                                              std::chrono::system_clock::time_point now);

// The equivalent command line: meshtastic, the destination, the action's option.
std::string action_cli(std::optional<std::uint32_t> dest, DeviceAction action);

struct DeviceActionOptions {
    // The wall clock of "setTime"; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// Sends the action's payload to the connected radio (no dest, or its own number) or to `dest`
// through its admin session, without waiting for the radio to act. The request's error, or
// "No radio connected", is the result.
asio::awaitable<Status> device_action(const radio::Radio& radio, std::optional<std::uint32_t> dest, DeviceAction action,
                                      DeviceActionOptions options = {});

}  // namespace zorvi::commands
