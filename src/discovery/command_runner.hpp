#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvi::discovery {

// Runs a program (found on PATH, no shell) and gives its standard output; none when it cannot be
// started or is still running after `limit`, in which case it and its children are killed. The
// exit status is not looked at.
using CommandRunner =
    std::function<std::optional<std::string>(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;

std::optional<std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace zorvi::discovery
