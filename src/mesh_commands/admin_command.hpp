#pragma once

// Any admin message, given in its JSON form, for the connected radio itself.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

// Reads the message before the radio is looked at, so a bad or empty one is refused also without
// a radio. Only the payload goes out: a sessionPasskey member is read and dropped.
asio::awaitable<Status> send_admin(const radio::Radio& radio, const nlohmann::json& message);

}  // namespace zorvi::mesh_commands
