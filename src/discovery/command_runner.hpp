#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvi::discovery {

struct CommandRun {
    int exit_status = -1;  // -1 when ended by a signal or not known
    std::string output;
};

// Runs a program (found on PATH, no shell, standard input and error on /dev/null) and gives its
// standard output and exit status; none when it cannot be started or is still running after
// `limit`, in which case it and its children are killed.
std::optional<CommandRun> run_command_status(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The same for callers that only read the output, whatever the exit status.
using CommandRunner =
    std::function<std::optional<std::string>(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;

std::optional<std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace zorvi::discovery
