/*
 * Turns environment variables into the settings that firmware operations share, and builds the
 * directory and URL parts they use. Variables are read through a lookup function passed in, so a
 * caller can supply its own values instead of the process environment. The resulting context then
 * decides where firmware is cached, while the text helpers prepare version and file names for
 * paths and URLs.
 */
#include "firmware/context.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace zorvi::firmware {

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

Hosts hosts_from(const EnvLookup& env) {
    Hosts hosts;
    // Only the exact value "1" counts; unset, empty or "true" returns the default hosts.
    if (env("ZORVI_AUTOMATION") != std::optional<std::string>("1")) return hosts;
    // An unset or empty variable keeps the default. Trailing slashes go because callers add their
    // own: "host//" becomes "host", while a lone "/" stays.
    auto take = [&](const char* name, std::string& into) {
        auto v = env(name);
        if (!v || v->empty()) return;
        while (v->size() > 1 && v->back() == '/') v->pop_back();
        into = *v;
    };
    take("ZORVI_TEST_API_HOST", hosts.api);
    take("ZORVI_TEST_RELEASE_HOST", hosts.release);
    return hosts;
}

std::optional<std::filesystem::path> app_cache_dir(const std::string& identifier, const EnvLookup& env) {
    if (auto xdg = env("XDG_CACHE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
        return std::filesystem::path(*xdg) / identifier;
    if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".cache" / identifier;
    return std::nullopt;
}

FirmwareContext context_from_env(const std::string& identifier, ProgressPublisher progress, const EnvLookup& env) {
    FirmwareContext c;
    c.cache_dir = app_cache_dir(identifier, env);
    if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) c.temp_dir = *tmp;
    c.hosts = hosts_from(env);
    c.progress = std::move(progress);
    return c;
}

std::filesystem::path firmware_cache_dir(const FirmwareContext& context) {
    auto dir = context.cache_dir ? *context.cache_dir / "firmware" : context.temp_dir / "zorvi-mesh" / "firmware";
    // With an error code the call doesn't throw, and a directory that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// A text of nothing but "v" gives an empty string, which callers must expect.
std::string clean_version(std::string_view version) {
    while (version.starts_with('v')) version.remove_prefix(1);
    return std::string(version);
}

std::string url_segment(std::string_view text) {
    // Dots are escaped only when they are the whole segment: "a.b/c" becomes "a.b%2Fc", but ".."
    // becomes "%2E%2E".
    const bool dots = text == "." || text == "..";
    std::string out;
    for (const char ch : text) {
        // Where char is signed, bytes above 0x7F would be negative; as unsigned, the bytes C3 A9
        // come out as "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '~' || (c == '.' && !dots);
        if (plain) out += ch;
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace zorvi::firmware
