#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "script/lang/condition.hpp"
#include "script/lang/refs.hpp"
#include "script/lang/trigger.hpp"

namespace zorvi::script {

using Words = std::span<const std::string>;

// The longest duration a script may name: 3650 days. Longer ones, or ones whose arithmetic would
// overflow, are refused rather than wrapped into a short one.
inline constexpr Duration max_duration = 3650ull * 86400;

// The handler's trigger from its header; `keyword` is the lower-cased "when", "every" or "at" and
// `words` the words after it. Fails with a message for the header's line.
std::expected<Trigger, std::string> parse_trigger(std::string_view keyword, Words words);

// The most "and", "or" and "not" words one condition may hold.
inline constexpr std::size_t max_condition_joins = 64;
std::expected<Condition, std::string> parse_condition(Words words);

struct DurationRead {
    Duration seconds = 0;
    std::size_t used = 0;  // words taken from the front; the caller judges the rest
};
std::expected<DurationRead, std::string> parse_duration(Words words);

std::expected<TimeOfDay, std::string> parse_time_of_day(std::string_view word);

// Reads a channel at `pos` and moves `pos` past the words it took.
std::expected<ChannelRef, std::string> parse_channel(Words words, std::size_t& pos);

// A node number when the word is a node ID, else a name exactly as written; never fails.
NodeRef parse_node_ref(std::string_view word);

// The word at `index` exists and equals `keyword`, ignoring ASCII case.
bool word_is(Words words, std::size_t index, std::string_view keyword);

std::string_view trim_percent(std::string_view word);

}  // namespace zorvi::script
