/*
 * Reads the words of a script's headers and conditions into Trigger and Condition values.
 * parse_trigger picks a reader by keyword, while parse_condition counts the joining words first
 * and then lets parse_condition_words split at "or" and "and" until parse_simple_condition gets a
 * single test. Both paths share the small readers for nodes, channels, durations, percentages and
 * times of day. No state is kept between calls: a fault travels up as an error string, and the
 * first one met ends the reading.
 */
#include "script/lang/values.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "script/args/parse.hpp"
#include "script/exec/node_id.hpp"
#include "script/lang/text.hpp"

namespace zorvi::script {

namespace {

using Message = std::unexpected<std::string>;

// The unexpected value converts to every std::expected with a string error, so parsers with
// different result types can all return through this one helper.
Message message(std::string text) { return std::unexpected(std::move(text)); }

std::string join(Words words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional leading "+"; a value past 64 bits saturates, so a huge number is still
// a number (and then out of every range).
std::optional<std::uint64_t> saturating_number(std::string_view text) {
    // A lone "+" is empty after this and so is refused by the next test.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The division tests for overflow before the multiplication can wrap. Once value is at
        // max, each further digit keeps it there, and the loop still runs on so that a later
        // non-digit turns the whole text down.
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return value;
}

// Caps at the 64-bit maximum instead of wrapping, so a product that is too large can't come out as
// a small duration and slip under max_duration.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Compares exactly and knows just the singular forms: parse_duration lower-cases the unit and cuts
// its plural "s" before asking.
std::optional<std::uint64_t> unit_seconds(std::string_view unit) {
    if (unit == "d" || unit == "day") return 86400;
    if (unit == "h" || unit == "hr" || unit == "hour") return 3600;
    if (unit == "m" || unit == "min" || unit == "minute") return 60;
    if (unit == "s" || unit == "sec" || unit == "second") return 1;
    return std::nullopt;
}

// A battery percentage: the word without its "%" signs as a finite number.
std::expected<double, std::string> parse_percent(std::string_view word) {
    auto value = parse_decimal_number(trim_percent(word));
    // The finite test keeps NaN and infinity out of battery comparisons. The message quotes the
    // word as it was written, with its "%" signs.
    if (!value || !std::isfinite(*value)) return message(fmt::format("{} isn't a number", word));
    return *value;
}

// A duration that must use every word.
std::expected<Duration, std::string> whole_duration(Words words, std::string leftover_error) {
    // A fault inside the duration keeps its own message. The caller's leftover_error is used when
    // a valid duration is followed by more words, as in "2h ago", where used is 1 of 2.
    auto d = parse_duration(words);
    if (!d) return message(std::move(d.error()));
    if (d->used != words.size()) return message(std::move(leftover_error));
    return d->seconds;
}

std::string event_error(Words words) {
    return fmt::format(
        "I don't know the event '{}'. Try: message on \"Channel\" contains \"text\", direct message, node !id "
        "appears, node !id silent for 2h, battery of !id below 30, connected, disconnected",
        join(words));
}

std::string condition_error(Words words) {
    return fmt::format(
        "I don't know the condition '{}'. Try: battery of !id below 30, node !id heard within 1h, node !id "
        "silent for 2h, message contains \"text\", time between 22:00 and 6:00",
        join(words));
}

// Reads options from pos to the end in whatever order they come; a repeated option replaces the
// earlier one. With no options left at pos the result is a plain message trigger that carries just
// the direct flag.
std::expected<Trigger, std::string> parse_message_options(Words words, std::size_t pos, bool direct) {
    WhenEvent::Message m{.contains = {}, .channel = {}, .from = {}, .direct = direct};
    while (pos < words.size()) {
        const std::string option = ascii_lower(words[pos]);
        if (option == "on" || option == "in") {
            ++pos;
            // parse_channel moves pos itself, by one word for a name or a bare number and by two
            // for "channel 2", so this branch must not add to it again.
            auto channel = parse_channel(words, pos);
            if (!channel) return message(std::move(channel.error()));
            m.channel = std::move(*channel);
        } else if (option == "from") {
            if (pos + 1 >= words.size()) return message("expected who it's from after 'from'");
            m.from = parse_node_ref(words[pos + 1]);
            pos += 2;
        } else if (option == "contains" || option == "containing") {
            if (pos + 1 >= words.size()) return message("expected the text to look for after 'contains'");
            m.contains = words[pos + 1];
            pos += 2;
        } else {
            return message(fmt::format("didn't expect '{}' here (use on, from or contains)", option));
        }
    }
    return Trigger{Trigger::When{WhenEvent{std::move(m)}}};
}

std::expected<Trigger, std::string> parse_when(Words all) {
    Words words = all;
    // The article is dropped before anything is counted, so "a direct message" and "direct
    // message" give the same indexes, and n below leaves it out.
    if (word_is(words, 0, "a") || word_is(words, 0, "an")) words = words.subspan(1);
    if (words.empty()) return message(event_error(words));
    auto event = [](auto e) { return Trigger{Trigger::When{WhenEvent{std::move(e)}}}; };
    const std::string first = ascii_lower(words[0]);
    const std::size_t n = words.size();

    if (first == "new" || first == "any") {
        // Anything after "appears" is ignored; anything else after "node" is a typing mistake.
        if (word_is(words, 1, "node") && (n == 2 || word_is(words, 2, "appears")))
            return event(WhenEvent::NodeAppears{});
        return message(event_error(words));
    }
    if (first == "node") {
        if (n == 3 && word_is(words, 2, "appears")) return event(WhenEvent::NodeAppears{parse_node_ref(words[1])});
        // Accepting n == 4 lets "node !id silent for" reach the duration reader, whose message
        // asks for a duration, rather than end as an unknown event. The subspan is then empty but
        // still valid.
        if (n >= 4 && word_is(words, 2, "silent") && word_is(words, 3, "for")) {
            auto d = whole_duration(words.subspan(4), event_error(words));
            if (!d) return message(std::move(d.error()));
            return event(WhenEvent::NodeSilent{parse_node_ref(words[1]), *d});
        }
        return message(event_error(words));
    }
    if (first == "battery") {
        // The count must match exactly: "battery of !id below 30" is five words with the node at 2
        // and the number at 4. A "%" standing apart would be a sixth word and is refused.
        if (n == 5 && word_is(words, 1, "of") && word_is(words, 3, "below")) {
            auto percent = parse_percent(words[4]);
            if (!percent) return message(std::move(percent.error()));
            return event(WhenEvent::BatteryBelow{parse_node_ref(words[2]), *percent});
        }
        return message(event_error(words));
    }
    if (n == 1 && first == "connected") return event(WhenEvent::Connected{});
    if (n == 1 && first == "disconnected") return event(WhenEvent::Disconnected{});
    if (first == "message" || first == "messages") return parse_message_options(words, 1, false);
    if (first == "direct") {
        // The start position skips the words already matched: 2 here, after "direct message", and
        // 1 for a plain "message" above.
        if (word_is(words, 1, "message") || word_is(words, 1, "messages")) return parse_message_options(words, 2, true);
        return message("expected 'direct message'");
    }
    return message(event_error(words));
}

// The position is the value stored in Trigger::Weekly, monday being 0 and sunday 6, so the order
// must not change.
constexpr std::array<std::string_view, 7> weekdays = {"monday", "tuesday", "wednesday", "thursday",
                                                      "friday", "saturday", "sunday"};

// Tells two forms apart by shape: exactly three words with "at" in the middle are a day and a
// time, and everything else must be an interval. "1h at 5:00" is therefore reported as a wrong
// day, not as a wrong interval.
std::expected<Trigger, std::string> parse_every(Words words) {
    if (words.size() == 3 && word_is(words, 1, "at")) {
        // The time is read before the day, so when both are wrong the message is about the time.
        auto time = parse_time_of_day(words[2]);
        if (!time) return message(std::move(time.error()));
        std::string day = ascii_lower(words[0]);
        if (day == "day") return Trigger{Trigger::Daily{*time}};
        while (day.ends_with('s')) day.pop_back();
        // With the plural cut off above, "tuesday" and "tuesdays" both match at index 1.
        for (std::size_t i = 0; i < weekdays.size(); ++i)
            if (day == weekdays[i]) return Trigger{Trigger::Weekly{static_cast<unsigned>(i), *time}};
        return message(fmt::format("{} isn't a day (try day, monday … sunday)", words[0]));
    }
    auto d = parse_duration(words);
    if (!d) return message(std::move(d.error()));
    if (d->used != words.size())
        return message(fmt::format("didn't expect '{}' after the interval", join(words.subspan(d->used))));
    // The limit applies to the sum, so "59s" is refused while "60s" and "1m" pass.
    if (d->seconds < 60) return message("schedules can't run more often than once a minute");
    return Trigger{Trigger::Every{d->seconds}};
}

// Declared ahead because the two functions call each other: a "not" hands the words after it back
// to the splitter.
std::expected<Condition, std::string> parse_condition_words(Words words);

std::expected<Condition, std::string> parse_simple_condition(Words words) {
    const std::size_t n = words.size();
    // Shared by the two node tests, which differ just in the condition that make builds. It relies
    // on the n >= 4 check of the calling branch, since subspan(4) needs at least four words.
    auto node_duration = [&](auto make) -> std::expected<Condition, std::string> {
        auto d = whole_duration(words.subspan(4), condition_error(words));
        if (!d) return message(std::move(d.error()));
        return Condition{make(parse_node_ref(words[1]), *d)};
    };
    if (word_is(words, 0, "message")) {
        if (n == 3 && word_is(words, 1, "contains")) return Condition{Condition::MessageContains{words[2]}};
        if (n == 3 && word_is(words, 1, "from")) return Condition{Condition::MessageFrom{parse_node_ref(words[2])}};
        if (word_is(words, 1, "on")) {
            std::size_t pos = 2;
            auto channel = parse_channel(words, pos);
            if (!channel) return message(std::move(channel.error()));
            // A condition names one channel and nothing more, so leftover words are an error here,
            // whereas a message trigger would read them as further options.
            if (pos != n) return message(condition_error(words));
            return Condition{Condition::MessageOn{std::move(*channel)}};
        }
    } else if (word_is(words, 0, "battery")) {
        if (n == 5 && word_is(words, 1, "of") && (word_is(words, 3, "below") || word_is(words, 3, "above"))) {
            auto percent = parse_percent(words[4]);
            if (!percent) return message(std::move(percent.error()));
            return Condition{Condition::Battery{parse_node_ref(words[2]), word_is(words, 3, "above"), *percent}};
        }
        return message("use 'battery of !id below 30' or 'above 30'");
    } else if (word_is(words, 0, "node") && n >= 4) {
        if (word_is(words, 2, "heard") && word_is(words, 3, "within"))
            return node_duration([](NodeRef node, Duration d) { return Condition::HeardWithin{std::move(node), d}; });
        if (word_is(words, 2, "silent") && word_is(words, 3, "for"))
            return node_duration([](NodeRef node, Duration d) { return Condition::SilentFor{std::move(node), d}; });
    } else if (word_is(words, 0, "not")) {
        // The splitter has already cut at "or" and "and", so "not" covers a single test: "not A
        // and B" becomes And(Not(A), B). A bare "not" passes on an empty list, which ends in the
        // unknown-condition message.
        auto inner = parse_condition_words(words.subspan(1));
        if (!inner) return inner;
        return Condition{Condition::Not{std::move(*inner)}};
    } else if (word_is(words, 0, "time")) {
        if (n == 5 && word_is(words, 1, "between") && word_is(words, 3, "and")) {
            auto start = parse_time_of_day(words[2]);
            if (!start) return message(std::move(start.error()));
            auto end = parse_time_of_day(words[4]);
            if (!end) return message(std::move(end.error()));
            // The two times are kept in the order written and aren't compared, so a range over
            // midnight is accepted: "22:00 and 6:00" gives 1320 and 360.
            return Condition{Condition::TimeBetween{*start, *end}};
        }
    }
    // Branches that recognise the first word but not the rest fall through to here, as does an
    // empty list.
    return message(condition_error(words));
}

}  // namespace

bool word_is(Words words, std::size_t index, std::string_view keyword) {
    // The bounds test comes first, so callers may ask about positions past the end and get false,
    // which lets them match a pattern before checking the length.
    return index < words.size() && equals_ascii_ci(words[index], keyword);
}

std::string_view trim_percent(std::string_view word) {
    while (word.ends_with('%')) word.remove_suffix(1);
    return word;
}

NodeRef parse_node_ref(std::string_view word) {
    if (auto number = parse_node_id(word)) return NodeRef::number(*number);
    return NodeRef::name(std::string(word));
}

std::expected<ChannelRef, std::string> parse_channel(Words words, std::size_t& pos) {
    // Handed to parse_unsigned as the upper limit so that the casts to 32 bits below don't cut a
    // number short.
    constexpr std::uint64_t max_index = std::numeric_limits<std::uint32_t>::max();
    if (pos >= words.size()) return message("expected a channel name or number");
    if (word_is(words, pos, "channel")) {
        if (pos + 1 >= words.size()) return message("expected a channel number");
        auto index = parse_unsigned(words[pos + 1], max_index);
        if (!index) return message(fmt::format("{} isn't a channel number", words[pos + 1]));
        pos += 2;
        return ChannelRef::index(static_cast<std::uint32_t>(*index));
    }
    // After the keyword "channel" a number is required, but a bare word may be either: it is tried
    // as an index first and becomes a name if that fails.
    const std::string& word = words[pos++];
    if (auto index = parse_unsigned(word, max_index)) return ChannelRef::index(static_cast<std::uint32_t>(*index));
    return ChannelRef::name(word);
}

// Adds up durations from the front, either as two words ("2 hours") or as one ("1h30m"), mixed
// freely. It stops at the first word that can't belong to a duration and reports how many it took,
// leaving the caller to decide whether a rest is allowed.
std::expected<DurationRead, std::string> parse_duration(Words words) {
    std::uint64_t total = 0;  // saturates, so any overflow ends above the limit
    std::size_t used = 0;
    while (used < words.size()) {
        const std::string word = ascii_lower(words[used]);
        if (auto number = parse_unsigned(word, std::numeric_limits<std::uint64_t>::max())) {
            // A number without a unit isn't taken: "1h 5" stops with used at 1, and a lone "10"
            // ends in the "expected a duration" message.
            if (used + 1 >= words.size()) break;
            // Plurals lose their "s" below, but a unit of one letter is left alone so that "s"
            // itself still means seconds.
            std::string unit = ascii_lower(words[used + 1]);
            while (unit.size() > 1 && unit.ends_with('s')) unit.pop_back();
            auto seconds = unit_seconds(unit);
            if (!seconds) break;
            total = saturating_add(total, saturating_mul(*number, *seconds));
            used += 2;
        } else if (!word.empty() && is_digit(word.front())) {
            const std::string bad = fmt::format("{} isn't a duration (try 30s, 10m, 2h or 1d)", word);
            std::size_t i = 0;
            while (i < word.size()) {
                // For "1h30m" the first round reads 1 and "h" for 3600 and moves i to 2; the
                // second reads 30 and "m" for 1800, which makes 5400. Units are one letter here,
                // so "10min" takes "10m" and then fails at "i" for want of digits.
                std::size_t digits_end = i;
                while (digits_end < word.size() && is_digit(word[digits_end])) ++digits_end;
                if (digits_end == i || digits_end == word.size()) return message(bad);
                auto seconds = unit_seconds(std::string_view(&word[digits_end], 1));
                if (!seconds) return message(bad);
                // The slice holds at least one digit and nothing else, so the result always has a
                // value and can be dereferenced.
                auto number = saturating_number(std::string_view(word).substr(i, digits_end - i));
                total = saturating_add(total, saturating_mul(*number, *seconds));
                i = digits_end + 1;
            }
            ++used;
        } else {
            break;
        }
    }
    // The order matters: with no word taken total is 0 as well, and the message should ask for a
    // duration rather than complain about zero.
    if (used == 0) return message("expected a duration like 30s, 10m, 2h or 1d");
    if (total == 0) return message("a duration must be more than zero");
    if (total > max_duration) return message("a duration must be at most 10 years");
    return DurationRead{total, used};
}

std::expected<TimeOfDay, std::string> parse_time_of_day(std::string_view text) {
    const std::string word = ascii_lower(text);
    std::string_view body = word;
    enum class Half { none, am, pm } half = Half::none;
    if (body.size() > 1 && body.ends_with("pm")) half = Half::pm;
    else if (body.size() > 1 && body.ends_with("am")) half = Half::am;
    if (half != Half::none) body.remove_suffix(2);

    const auto colon = body.find(':');
    // Without a colon the substr takes the whole body, so "8pm" gives hour 8 and the minute falls
    // back to 0.
    std::optional<std::uint64_t> hour = saturating_number(body.substr(0, colon));
    std::optional<std::uint64_t> minute =
        colon == std::string_view::npos ? std::optional<std::uint64_t>(0) : saturating_number(body.substr(colon + 1));
    if (!hour || !minute) return message(fmt::format("{} isn't a time (try 20:00 or 8:30pm)", word));

    const std::string out_of_range = fmt::format("{} isn't a time", word);
    if (half != Half::none) {
        // The 12-hour range is checked before the shift, which refuses "0am" and "13pm". Then 12am
        // becomes hour 0, 12pm stays 12, and 8:30pm becomes 20:30, returned as 1230.
        if (*hour < 1 || *hour > 12) return message(out_of_range);
        if (half == Half::am && *hour == 12) *hour = 0;
        else if (half == Half::pm && *hour != 12) *hour += 12;
    }
    // Catches saturated numbers too, and "24:00". What passes is at most 1439, the last minute of
    // the day.
    if (*minute > 59 || *hour > 23) return message(out_of_range);
    return static_cast<TimeOfDay>(*hour * 60 + *minute);
}

std::expected<Trigger, std::string> parse_trigger(std::string_view keyword, Words words) {
    if (keyword == "at") {
        if (words.size() != 1) return message("use 'at 20:00'");
        auto time = parse_time_of_day(words[0]);
        if (!time) return message(std::move(time.error()));
        return Trigger{Trigger::Daily{*time}};
    }
    if (keyword == "every") return parse_every(words);
    // A keyword other than "at" and "every" lands here. The comparison is exact, so the keyword
    // must already be in lower case.
    return parse_when(words);
}

namespace {

// Cuts at the first "or" before looking for an "and", so "and" binds tighter: "A and B or C"
// becomes Or(And(A, B), C). Chains lean to the right, "A or B or C" giving Or(A, Or(B, C)). In
// "time between 22:00 and 6:00 and B" the "and" at 3 has "between" two words before it and is
// skipped, so the cut falls at 5.
std::expected<Condition, std::string> parse_condition_words(Words words) {
    auto split = [&](std::size_t at, bool is_or) -> std::expected<Condition, std::string> {
        // A joining word at either end leaves one side empty, which fails as an unknown condition.
        // The left side's fault is reported first.
        auto left = parse_condition_words(words.first(at));
        if (!left) return left;
        auto right = parse_condition_words(words.subspan(at + 1));
        if (!right) return right;
        if (is_or) return Condition{Condition::Or{std::move(*left), std::move(*right)}};
        return Condition{Condition::And{std::move(*left), std::move(*right)}};
    };
    for (std::size_t i = 0; i < words.size(); ++i)
        if (word_is(words, i, "or")) return split(i, true);
    // The "and" of "time between 22:00 and 6:00" belongs to the range.
    for (std::size_t i = 0; i < words.size(); ++i)
        if (word_is(words, i, "and") && (i < 2 || !word_is(words, i - 2, "between"))) return split(i, false);
    return parse_simple_condition(words);
}

}  // namespace

std::expected<Condition, std::string> parse_condition(Words words) {
    // Each joining word is one level of the condition's tree: a bound keeps the reading (and
    // every later walk of the tree) short and shallow.
    std::size_t joins = 0;
    // Each such word counts, including the "and" inside a time range. Counting must come before
    // parse_condition_words, which recurses once or more for each join.
    for (std::size_t i = 0; i < words.size(); ++i)
        if (word_is(words, i, "and") || word_is(words, i, "or") || word_is(words, i, "not")) ++joins;
    if (joins > max_condition_joins)
        return std::unexpected(fmt::format("this condition has {} 'and', 'or' and 'not' words; at most {} fit in one",
                                           joins, max_condition_joins));
    return parse_condition_words(words);
}

}  // namespace zorvi::script
