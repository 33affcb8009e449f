#pragma once

// The usb source's reader: one plain thread that owns the GPS receiver's serial port while the
// source is on, finds its speed, and feeds its fixes and problems to the position service.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "position/positions.hpp"

namespace zorvi::position {

// The thread body. Returns once `stop` is raised or the service is gone; every problem in
// between becomes the usb source's error, with a new attempt after the retry pause.
void run_usb_gps(std::string port, std::optional<std::uint32_t> baud, std::shared_ptr<std::atomic<bool>> stop,
                 std::weak_ptr<Positions> service);

}  // namespace zorvi::position
