#pragma once

// Outside programs as oracles: each reads a file the test wrote and answers on standard output.

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zorvi::backup::testing {

inline bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// The standard output of a shell command line, or nothing when it does not exit with 0.
inline std::optional<std::string> output_of(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string quoted_path(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Debian's interpreter, where python3-yaml lives.
inline constexpr const char* python = "/usr/bin/python3";

}  // namespace zorvi::backup::testing
