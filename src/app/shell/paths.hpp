#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zorvi::shell {

// Reads one environment variable; null when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// The application's data directory: the XDG data home when it is an absolute path, else
// ".local/share" under the home directory, joined with the identifier. Null without a home.
std::optional<std::filesystem::path> data_dir_for(const std::string& identifier, const EnvLookup& env);

// TMPDIR, else "/tmp".
std::filesystem::path temp_dir_from(const EnvLookup& env);

}  // namespace zorvi::shell
