#pragma once

#include <optional>
#include <string>

namespace zorvi::sim {

// Moves the calling thread, and every thread it starts from now on, into a network namespace of
// its own with the loopback interface up, so fixed ports (the WiFi update service's 3232) are free.
// Call it before any thread starts. The reason when it could not be done.
std::optional<std::string> enter_private_network();

}  // namespace zorvi::sim
