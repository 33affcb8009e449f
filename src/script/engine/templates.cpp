#include "script/engine/templates.hpp"

#include <fmt/format.h>

#include <ctime>

#include "script/args/parse.hpp"

namespace zorvi::script {

namespace {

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

LocalClock system_local_clock() {
    return [] { return local_time_at(std::chrono::system_clock::now()); };
}

std::string expand_template(std::string_view text, const EventVars& vars, const LocalClock& clock) {
    const LocalTime now = clock ? clock() : local_time_at(std::chrono::system_clock::now());
    std::string out(text);
    for (const auto& [name, value] : vars) replace_all(out, "{" + name + "}", value);
    replace_all(out, "{time}", fmt::format("{:02}:{:02}", now.hour, now.minute));
    replace_all(out, "{date}", fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day));
    return out;
}

Result<std::string> guard_mesh_value(std::string_view word, const EventVars& vars, const LocalClock& clock) {
    std::string expanded = expand_template(word, vars, clock);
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
        if (!expanded) return fail(std::move(expanded.error()));
        out.push_back(std::move(*expanded));
    }
    return out;
}

}  // namespace zorvi::script
