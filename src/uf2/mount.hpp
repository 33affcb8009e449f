#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

// Mounting a board's UF2 update drive, so that firmware can be copied onto it.
namespace zorvi::uf2 {

// The mount point in udisksctl's answer: what follows the first " at " (up to any next one),
// trimmed of white space and trailing full stops; empty when there is no " at ".
std::string mount_point_of(std::string_view output);

// Runs "udisksctl mount --no-user-interaction -b DEVICE" (found on PATH, no shell) and waits for
// it. Fails with its trimmed standard error when it fails, or the system's text when it cannot be
// started. Blocks: run it on the blocking pool.
Result<std::string> mount_uf2_drive(const std::string& block_device);

}  // namespace zorvi::uf2
