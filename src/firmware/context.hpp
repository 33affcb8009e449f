#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "firmware/progress.hpp"
#include "net/http_client.hpp"

namespace zorvi::firmware {

// The base addresses of the web services, without a trailing "/".
struct Hosts {
    std::string api = "https://api.meshtastic.org";
    std::string release = "https://raw.githubusercontent.com/meshtastic/meshtastic.github.io/master/firmware";
};

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// Test-only: with ZORVI_AUTOMATION=1, ZORVI_TEST_API_HOST and ZORVI_TEST_RELEASE_HOST replace the
// hosts (a loopback stand-in); without the automation switch they are never read.
Hosts hosts_from(const EnvLookup& env);

// The application's per-user cache directory: XDG_CACHE_HOME when it is absolute, else .cache in
// the home directory, joined with `identifier`. None without either.
std::optional<std::filesystem::path> app_cache_dir(const std::string& identifier, const EnvLookup& env);

// What the firmware operations take from the application.
struct FirmwareContext {
    std::optional<std::filesystem::path> cache_dir;  // the application's cache directory
    std::filesystem::path temp_dir = "/tmp";
    Hosts hosts;
    net::HttpOptions http;
    ProgressPublisher progress;
};

// The context of the running program: its cache, the hosts, the usual time limits.
FirmwareContext context_from_env(const std::string& identifier, ProgressPublisher progress, const EnvLookup& env);

// <cache dir>/firmware, or <temp>/zorvi-mesh/firmware without one; created on every call (a
// failure is left to the caller's own file operations to report).
std::filesystem::path firmware_cache_dir(const FirmwareContext& context);

// Every leading "v" removed: v2.5.0 and vv2.5.0 are 2.5.0.
std::string clean_version(std::string_view version);

// `text` as one segment of a URL's path: every byte but letters, digits and "-._~" is written as
// %XX, and "." or ".." as %2E, so a name from a manifest can't reach another resource.
std::string url_segment(std::string_view text);

// The largest firmware image or picked file Zorvi takes.
inline constexpr std::uint64_t firmware_limit = 64ull * 1024 * 1024;

}  // namespace zorvi::firmware
