/*
 * Fills brace placeholders in script text with event values and the local time, and supplies the
 * local time values used for that and for schedules. Command words go through expansion first and
 * are then checked, so a filled-in value can't turn a plain word into an option. The clock can be
 * passed in; without one the system's local time is used.
 */
#include "script/engine/templates.hpp"

#include <fmt/format.h>

#include <ctime>

#include "script/args/parse.hpp"

namespace zorvi::script {

namespace {

// Searching resumes after the inserted text, so a value that contains its own placeholder isn't
// expanded without end. `from` must not be empty; the callers here pass at least the braces.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

}  // namespace

LocalTime local_time_at(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    localtime_r(&t, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

// For example, -1 ms gives second -1, where plain division would give 0.
LocalMoment local_moment_at(std::int64_t unix_ms) {
    // Floor division, so a moment before 1970 still falls in its own second.
    std::time_t t = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    using namespace std::chrono;
    const year_month_day date{year(tm.tm_year + 1900), month(unsigned(tm.tm_mon + 1)), day(unsigned(tm.tm_mday))};
    // 0001-01-01 lies 719162 days before 1970-01-01.
    const std::int64_t day_number = sys_days(date).time_since_epoch().count() + 719163;
    // tm_wday counts from Sunday as 0, so Sunday becomes 6 and Monday, 1, becomes 0.
    return LocalMoment{tm.tm_hour * 60 + tm.tm_min, day_number, (tm.tm_wday + 6) % 7};
}

LocalClock system_local_clock() {
    return [] { return local_time_at(std::chrono::system_clock::now()); };
}

std::string expand_template(std::string_view text, const EventVars& vars, const LocalClock& clock) {
    // Read once, so {time} and {date} in one text can't fall on either side of midnight.
    const LocalTime now = clock ? clock() : local_time_at(std::chrono::system_clock::now());
    std::string out(text);
    for (const auto& [name, value] : vars) replace_all(out, "{" + name + "}", value);
    replace_all(out, "{time}", fmt::format("{:02}:{:02}", now.hour, now.minute));
    replace_all(out, "{date}", fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day));
    return out;
}

Result<std::string> guard_mesh_value(std::string_view word, const EventVars& vars, const LocalClock& clock) {
    std::string expanded = expand_template(word, vars, clock);
    // A word that expansion left alone, or that already began with a dash before it, is returned
    // without the check.
    if (expanded == word || word.starts_with('-')) return expanded;
    // A lone "-" is no number either, so it is refused although the parser would take it as a value.
    if (expanded.starts_with('-') && (expanded.size() == 1 || is_option_word(expanded)))
        return fail(fmt::format("refused: a value from the mesh ({}) would have become an option", expanded));
    return expanded;
}

Result<std::vector<std::string>> prepare_command_words(const std::vector<std::string>& words, const EventVars& vars,
                                                      const LocalClock& clock) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& word : words) {
        auto expanded = guard_mesh_value(word, vars, clock);
        // One refused word drops the whole command, so it can't run with an argument missing.
        if (!expanded) return fail(std::move(expanded.error()));
        out.push_back(std::move(*expanded));
    }
    return out;
}

}  // namespace zorvi::script
