#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvi::maps::testing {

// The sqlite3 command's output for one statement (values separated by "|"), or nothing when it
// fails.
inline std::optional<std::string> sqlite3_cli(const std::filesystem::path& file, const std::string& sql) {
    std::string command = "sqlite3 -readonly '" + file.string() + "' \"" + sql + "\" 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// Runs a shell command line; true when it exits with 0.
inline bool run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool have(const char* tool) { return run(std::string("command -v ") + tool); }

}  // namespace zorvi::maps::testing
