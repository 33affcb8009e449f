#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zorvi::script {

// What a handler run was fired with (sender, text, node and the like); empty for startup lines.
using EventVars = std::map<std::string, std::string>;

// The local date and time as templates and "time between" read them.
struct LocalTime {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
};

// What the schedules read of a moment in local time.
struct LocalMoment {
    int minute_of_day = 0;       // 0 to 1439
    std::int64_t day_number = 0;  // 1 January of year 1 is day 1
    int weekday = 0;             // Monday 0 to Sunday 6
};

// In the computer's time zone (TZ).
LocalMoment local_moment_at(std::int64_t unix_ms);

// Reads the local time once per call; tests hand in a fixed one.
using LocalClock = std::function<LocalTime()>;

// The computer's local time (its time zone) at `at`.
LocalTime local_time_at(std::chrono::system_clock::time_point at);
LocalClock system_local_clock();

// Fills {name} with each variable's value, then {time} and {date}; every other brace text stays.
std::string expand_template(std::string_view text, const EventVars& vars, const LocalClock& clock = {});

// The expanded word, unless a filled-in value turned a plain word into an option.
Result<std::string> guard_mesh_value(std::string_view word, const EventVars& vars, const LocalClock& clock = {});

// Each word expanded and guarded; the first refusal is the result. A value with spaces stays one word.
Result<std::vector<std::string>> prepare_command_words(const std::vector<std::string>& words, const EventVars& vars,
                                                      const LocalClock& clock = {});

}  // namespace zorvi::script
