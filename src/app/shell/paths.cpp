/*
 * Works out the data and temporary directories through whatever `EnvLookup` the caller passes, and
 * supplies the lookup that reads the process environment; the paths are only computed, not
 * created.
 */
#include "app/shell/paths.hpp"

#include <cstdlib>

namespace zorvi::shell {

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        // Copies the text, since a later change to the environment may overwrite what `getenv`
        // pointed at.
        return std::string(v);
    };
}

std::optional<std::filesystem::path> data_dir_for(const std::string& identifier, const EnvLookup& env) {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg) / identifier;
    auto home = env("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home) / ".local" / "share" / identifier;
}

std::filesystem::path temp_dir_from(const EnvLookup& env) {
    if (auto t = env("TMPDIR"); t && !t->empty()) return *t;
    return "/tmp";
}

}  // namespace zorvi::shell
