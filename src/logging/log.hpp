#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::log {

// Targets: the module a record comes from.
inline constexpr std::string_view app = "zorvi_mesh_lib::app";
inline constexpr std::string_view mesh = "zorvi_mesh_lib::mesh";
inline constexpr std::string_view store = "zorvi_mesh_lib::store";
inline constexpr std::string_view logbook = "zorvi_mesh_lib::logbook";
inline constexpr std::string_view flash = "zorvi_mesh_lib::flash";
inline constexpr std::string_view firmware = "zorvi_mesh_lib::firmware";
inline constexpr std::string_view uf2 = "zorvi_mesh_lib::uf2";
inline constexpr std::string_view position = "zorvi_mesh_lib::position";

// Environment variables read once at start.
inline constexpr const char* filter_variable = "ZORVI_LOG";
inline constexpr const char* style_variable = "ZORVI_LOG_STYLE";

using Level = spdlog::level::level_enum;

// "info", or comma-separated parts each a bare level or "target=level". A target rule applies to
// the target itself and to targets below it ("a::b" covers "a::b::c"); the longest rule wins.
struct Filter {
    Level default_level = Level::info;
    std::vector<std::pair<std::string, Level>> rules;
    std::vector<std::string> problems;  // one sentence per part that did not parse

    Level level_for(std::string_view target) const;
    Level most_verbose() const;
};

Filter parse_filter(std::string_view text);

enum class Colour { automatic, always, never };
Colour parse_style(std::optional<std::string_view> text);

// Installs the process-wide logger from ZORVI_LOG and ZORVI_LOG_STYLE, reporting filter parts that
// do not parse on standard error.
void init_from_env();

// Installs the logger with the given filter, writing to `sink` (standard error when null).
void init(const Filter& filter, Colour colour, spdlog::sink_ptr sink = nullptr);

// The logger of one target; created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> for_target(std::string_view target);

template <class... Args>
void write(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
    auto l = for_target(target);
    if (l->should_log(level)) l->log(level, f, std::forward<Args>(args)...);
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::err, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::warn, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::info, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::debug, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::trace, f, std::forward<Args>(args)...);
}

}  // namespace zorvi::log
