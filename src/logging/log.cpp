/*
 * Gives log targets their spdlog loggers, with levels picked by a parsed filter and one sink
 * shared between them. At start `init_from_env` parses the two environment variables and passes
 * the result to `init`, which stores filter and sink in the process-wide state; `for_target` then
 * builds loggers from that state on demand and caches them by name, under the same mutex. `init`
 * empties the cache, so a logger a caller still holds keeps its old level and sink.
 */
#include "logging/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "util/text.hpp"

namespace zorvi::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"error", Level::err}, {"warn", Level::warn},   {"info", Level::info},
        {"debug", Level::debug}, {"trace", Level::trace}, {"off", Level::off},
    };
    for (auto [name, level] : names)
        if (s == name) return level;
    return std::nullopt;
}

// What follows the prefix must start with "::": rule "a::b" covers "a::b::c" but not "a::bc",
// whose remainder is "c".
bool covers(std::string_view rule, std::string_view target) {
    if (!target.starts_with(rule)) return false;
    return target.size() == rule.size() || target.substr(rule.size()).starts_with("::");
}

struct State {
    std::mutex mutex;
    Filter filter;
    spdlog::sink_ptr sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
    // Never destroyed: background threads may still log while the process exits.
    static auto* s = new State();
    return *s;
}

spdlog::sink_ptr make_stderr_sink(Colour colour) {
    auto mode = colour == Colour::always  ? spdlog::color_mode::always
                : colour == Colour::never ? spdlog::color_mode::never
                                          : spdlog::color_mode::automatic;
    return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
}

void set_layout(spdlog::sinks::sink& sink) {
    // The literal Z holds only because the time is formatted as UTC; %^ and %$ bound the part the
    // sink colours, here the level.
    sink.set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                   spdlog::pattern_time_type::utc));
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
    Level level = default_level;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& [rule, rule_level] : rules) {
        // Two covering rules of equal length are the same text, so `>=` lets the later one win:
        // "a=info,a=debug" gives debug for "a".
        if (covers(rule, target) && (!matched || rule.size() >= best)) {
            level = rule_level;
            best = rule.size();
            matched = true;
        }
    }
    return level;
}

// Levels rise from trace to off, so the smallest lets the most through: "info,a=trace,b=off" gives
// trace.
Level Filter::most_verbose() const {
    Level level = default_level;
    for (const auto& rule : rules) level = std::min(level, rule.second);
    return level;
}

Filter parse_filter(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view part = trim(text.substr(0, comma));
        // Without a comma, `comma + 1` would wrap to 0 and hand back the same text for ever; the
        // empty view ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) {
                filter.default_level = *level;
            } else {
                filter.problems.push_back(fmt::format("\"{}\" is not a log level", part));
            }
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        std::string_view level_text = trim(part.substr(eq + 1));
        auto level = parse_level(level_text);
        if (target.empty()) {
            filter.problems.push_back(fmt::format("\"{}\" names no target", part));
        } else if (!level) {
            filter.problems.push_back(fmt::format("\"{}\" is not a log level", level_text));
        } else {
            filter.rules.emplace_back(std::string(target), *level);
        }
    }
    return filter;
}

// Case counts, and an absent value equals neither word, so both "ALWAYS" and no value give
// automatic.
Colour parse_style(std::optional<std::string_view> text) {
    if (text == "always") return Colour::always;
    if (text == "never") return Colour::never;
    return Colour::automatic;
}

void init(const Filter& filter, Colour colour, spdlog::sink_ptr sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.filter = filter;
    s.sink = sink ? std::move(sink) : make_stderr_sink(colour);
    set_layout(*s.sink);
    s.loggers.clear();
}

void init_from_env() {
    const char* filter_text = std::getenv(filter_variable);
    const char* style_text = std::getenv(style_variable);
    Filter filter = parse_filter(filter_text ? filter_text : "info");
    // Printed directly, since the sink isn't installed until `init` below.
    for (const auto& problem : filter.problems)
        std::fprintf(stderr, "zorvi: ignoring part of %s: %s\n", filter_variable, problem.c_str());
    init(filter, parse_style(style_text ? std::optional<std::string_view>(style_text) : std::nullopt));
}

std::shared_ptr<spdlog::logger> for_target(std::string_view target) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
    // Logging before `init` still works: it gets a standard error sink and the filter's default
    // level.
    if (!s.sink) {
        s.sink = make_stderr_sink(Colour::automatic);
        set_layout(*s.sink);
    }
    auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
    logger->set_level(s.filter.level_for(target));
    // Trace is the lowest level, so each record the logger passes is flushed at once rather than
    // left in a buffer.
    logger->flush_on(Level::trace);
    s.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace zorvi::log
