#pragma once

#include <string>

#include "app/shell/app.hpp"
#include "discovery/device.hpp"

namespace zorvi::page {

// The device list as the front end reads it: compact JSON text, each object's members in their
// fixed order and every optional member present (null when absent).
std::string devices_to_json(const discovery::DeviceList& devices);

// Emits the event "devices" with the whole list; delivery failures are the shell's.
void emit_devices(shell::App& app, const discovery::DeviceList& devices);

}  // namespace zorvi::page
