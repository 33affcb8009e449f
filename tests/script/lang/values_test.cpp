/*
 * Tests the parsers for single values: durations, times of day, channel and node references,
 * triggers and conditions. Small helpers split a row's text into words, call one parser and turn
 * the outcome into a string, with "error: " in front of a failure, so values and messages share a
 * table. Where a parser may stop before the last word, the rows show how far it got as "using n".
 * The last test works on a condition tree directly and checks that its copies are independent.
 */
#include "script/lang/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/lang/print.hpp"
#include "script/lang/text.hpp"
#include "script/lang/words.hpp"

using namespace zorvi::script;
using zorvi::script::testing::print;

namespace {

struct Row {
    std::string input;  // script words, split as a script line would be
    std::string expected;
};

// Splitting removes quotes, so '' is one empty word while an empty text gives no words at all; the
// channel rows depend on the difference. value() throws on a split error, so rows need balanced
// quotes.
std::vector<std::string> words_of(const std::string& text) { return split_words(text).value(); }

template <class T>
std::string shown(const std::expected<T, std::string>& result) {
    if (!result) return "error: " + result.error();
    return print(*result);
}

// used is the number of words the duration took up. A caller needs it to find what follows, as in
// 'every 2 hours and more', where the rest is an error.
std::string duration_of(const std::string& text) {
    auto words = words_of(text);
    auto d = parse_duration(words);
    if (!d) return "error: " + d.error();
    return std::to_string(d->seconds) + " using " + std::to_string(d->used);
}

TEST(ParseDuration, AddsPartsWithCheckedArithmetic) {
    // Parts are added up: '2 HRS 1 mins 1 sec' is 7200 + 60 + 1 = 7261 from six words. After a
    // complete part, a number without a unit ends the duration, so '5m 30 apples' uses one word.
    // The cap is 3650 × 86400 = 315360000 seconds, and reaching it exactly is allowed.
    const Row rows[] = {
        {"30 s", "30 using 2"},
        {"30 secs", "30 using 2"},
        {"30s", "30 using 1"},
        {"+30 Seconds", "30 using 2"},
        {"1h30m", "5400 using 1"},
        {"1 hour 30 minutes", "5400 using 4"},
        {"1h 30m", "5400 using 2"},
        {"2 HRS 1 mins 1 sec", "7261 using 6"},
        {"1 day 1d 1 ds", "259200 using 5"},
        {"5 s and more", "5 using 2"},
        {"5m 30", "300 using 1"},
        {"5m 30 apples", "300 using 1"},
        {"30", "error: expected a duration like 30s, 10m, 2h or 1d"},
        {"", "error: expected a duration like 30s, 10m, 2h or 1d"},
        {"soon", "error: expected a duration like 30s, 10m, 2h or 1d"},
        {"+5s", "error: expected a duration like 30s, 10m, 2h or 1d"},
        {"0m", "error: a duration must be more than zero"},
        {"0 h 0s", "error: a duration must be more than zero"},
        {"10sec", "error: 10sec isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"10S5", "error: 10s5 isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"1hm", "error: 1hm isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"1w", "error: 1w isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"99999999999999999999 s", "error: 99999999999999999999 isn't a duration (try 30s, 10m, 2h or 1d)"},
        {"3650d", "315360000 using 1"},
        {"3649 days 24 hours", "315360000 using 4"},
        {"3650d 1s", "error: a duration must be at most 10 years"},
        {"3651d", "error: a duration must be at most 10 years"},
        {"18446744073709551615s", "error: a duration must be at most 10 years"},
        {"213503982334601d", "error: a duration must be at most 10 years"},
        {"18446744073709551615 s 1s", "error: a duration must be at most 10 years"},
        {"99999999999999999999999s", "error: a duration must be at most 10 years"},
    };
    // The huge values guard the arithmetic: in 64 unsigned bits 18446744073709551615 + 1 wraps to
    // 0, yet '18446744073709551615 s 1s' must be refused as too long and not as zero. A number too
    // large to read counts as too long when its unit is attached, but "isn't a duration" when the
    // unit is a separate word.
    for (const auto& row : rows) EXPECT_EQ(duration_of(row.input), row.expected) << row.input;
}

std::string time_of(const std::string& word) {
    auto t = parse_time_of_day(word);
    if (!t) return "error: " + t.error();
    return std::to_string(*t / 60) + ":" + std::to_string(*t % 60);
}

TEST(ParseTimeOfDay, ReadsHoursMinutesAndTheHalfOfTheDay) {
    // 12am is 0:00 and 12pm stays 12:00, while other pm hours gain 12, so 8:30PM is 20:30. With am
    // or pm the hour must be 1 to 12, which is why 0am and 13pm fail. The right shape with a
    // number out of range gets the short message; a wrong shape gets the one with examples.
    const Row rows[] = {
        {"20:00", "20:0"},  {"8:5", "8:5"},     {"08:30", "8:30"},  {"+8:+30", "8:30"}, {"23:59", "23:59"},
        {"0", "0:0"},       {"12am", "0:0"},    {"12pm", "12:0"},   {"8:30PM", "20:30"}, {"1am", "1:0"},
        {"11:59pm", "23:59"},
        {"0am", "error: 0am isn't a time"},
        {"13pm", "error: 13pm isn't a time"},
        {"24:00", "error: 24:00 isn't a time"},
        {"8:60", "error: 8:60 isn't a time"},
        {"99999999999999999999:00", "error: 99999999999999999999:00 isn't a time"},
        {"8.30", "error: 8.30 isn't a time (try 20:00 or 8:30pm)"},
        {"8:", "error: 8: isn't a time (try 20:00 or 8:30pm)"},
        {":30", "error: :30 isn't a time (try 20:00 or 8:30pm)"},
        {"8:30:00", "error: 8:30:00 isn't a time (try 20:00 or 8:30pm)"},
        {"pm", "error: pm isn't a time (try 20:00 or 8:30pm)"},
        {"Noon", "error: noon isn't a time (try 20:00 or 8:30pm)"},
        {"", "error:  isn't a time (try 20:00 or 8:30pm)"},
    };
    for (const auto& row : rows) EXPECT_EQ(time_of(row.input), row.expected) << row.input;
}

TEST(References, ChannelsAndNodes) {
    // A bare word that isn't a 32-bit number is a name, so 4294967296, which is 2^32, becomes a
    // channel called that. After the word 'channel' a number is required, and the same text is an
    // error.
    const Row channels[] = {
        {"channel 2", "#2 using 2"},
        {"CHANNEL +3 x", "#3 using 2"},
        {"2", "#2 using 1"},
        {"Base", "\"Base\" using 1"},
        {"''", "\"\" using 1"},
        {"-1", "\"-1\" using 1"},
        {"4294967296", "\"4294967296\" using 1"},
        {"", "error: expected a channel name or number"},
        {"channel", "error: expected a channel number"},
        {"channel two", "error: two isn't a channel number"},
        {"channel 4294967296", "error: 4294967296 isn't a channel number"},
    };
    for (const auto& row : channels) {
        auto words = words_of(row.input);
        // parse_channel reads from pos and moves it past the words it used: 'CHANNEL +3 x' leaves
        // it at 2, on the x.
        std::size_t pos = 0;
        auto channel = parse_channel(words, pos);
        EXPECT_EQ(channel ? print(*channel) + " using " + std::to_string(pos) : "error: " + channel.error(),
                  row.expected)
            << row.input;
    }
    // There is no error result here: text that doesn't read as an id becomes a name, the empty
    // text included. Eight hex digits are an id even without '!', while '12345678x' has a
    // character too many and is a name.
    const Row nodes[] = {
        {"!a3f2c19e", "!a3f2c19e"}, {"0x10", "!00000010"}, {"42", "!0000002a"}, {"a3f2c19e", "!a3f2c19e"},
        {"^all", "!ffffffff"},      {"Base", "\"Base\""},   {"Rooftop 1", "\"Rooftop 1\""}, {"12345678x", "\"12345678x\""},
        {"", "\"\""},
    };
    for (const auto& row : nodes) EXPECT_EQ(print(parse_node_ref(row.input)), row.expected) << row.input;

    const std::vector<std::string> words = {"Below", "x"};
    EXPECT_TRUE(word_is(words, 0, "below"));
    EXPECT_FALSE(word_is(words, 1, "below"));
    // An index past the last word gives a plain false, so a caller can look ahead without checking
    // the length.
    EXPECT_FALSE(word_is(words, 2, "x"));
    EXPECT_EQ(trim_percent("30%%"), "30");
    EXPECT_EQ(trim_percent("%3%0"), "%3%0");
}

// The keyword is handed over in lower case and apart from the rest: 'When A Direct Messages' calls
// parse_trigger with "when" and three words. The header needs at least one word, because front()
// is taken from it.
std::string trigger_of(const std::string& header) {
    auto words = words_of(header);
    const std::string keyword = ascii_lower(words.front());
    return shown(parse_trigger(keyword, Words(words).subspan(1)));
}

// Begins with the quote mark that closes the event text. A row writes the event as the parser
// quotes it, without a leading article.
const std::string event_error_tail =
    "'. Try: message on \"Channel\" contains \"text\", direct message, node !id appears, node !id silent for 2h, "
    "battery of !id below 30, connected, disconnected";

TEST(ParseTrigger, ReadsSchedulesAndEvents) {
    // Clauses of a message event may come in any order, and a repeated one replaces the earlier:
    // 'on Base on 3 from a from b' gives channel 3 and sender b. A leading 'a' or 'an' is dropped,
    // so 'when an' leaves an empty event to quote. Trailing s letters are accepted on weekday
    // names, but 'days' is not 'day'. Schedules have a floor of 60 seconds, and nan, inf and 1e999
    // are refused as percentages.
    const Row rows[] = {
        {"every 60s", "every(60)"},
        {"every 1m", "every(60)"},
        {"every 1 hour 30 minutes", "every(5400)"},
        {"every 59s", "error: schedules can't run more often than once a minute"},
        {"every 2 hours and more", "error: didn't expect 'and more' after the interval"},
        {"every", "error: expected a duration like 30s, 10m, 2h or 1d"},
        {"every 3651d", "error: a duration must be at most 10 years"},
        {"every monday at 8pm", "weekly(Mon 20:00)"},
        {"every Sundays at 07:30", "weekly(Sun 07:30)"},
        {"every FRIDAYSS at 7", "weekly(Fri 07:00)"},
        {"every Day at 8:00", "daily(08:00)"},
        {"every days at 8:00", "error: days isn't a day (try day, monday … sunday)"},
        {"every weekday at 9:00", "error: weekday isn't a day (try day, monday … sunday)"},
        {"every day at 25:00", "error: 25:00 isn't a time"},
        {"at 8:00", "daily(08:00)"},
        {"at 12am", "daily(00:00)"},
        {"at 12pm", "daily(12:00)"},
        {"at 8:5", "daily(08:05)"},
        {"at 0am", "error: 0am isn't a time"},
        {"at 13pm", "error: 13pm isn't a time"},
        {"at 24:00", "error: 24:00 isn't a time"},
        {"at 8.30", "error: 8.30 isn't a time (try 20:00 or 8:30pm)"},
        {"at 8:00 monday", "error: use 'at 20:00'"},
        {"at", "error: use 'at 20:00'"},
        {"when message from !a3f2c19e on channel 2 contains hello", "message(on=#2 from=!a3f2c19e contains=\"hello\")"},
        {"when messages containing hello in 2 from !a3f2c19e", "message(on=#2 from=!a3f2c19e contains=\"hello\")"},
        {"when message on channel 1 contains \"status\"", "message(on=#1 contains=\"status\")"},
        {"when message in 2", "message(on=#2)"},
        {"when message on Base on 3 from a from b", "message(on=#3 from=\"b\")"},
        {"When A Direct Messages", "message(direct)"},
        {"when direct", "error: expected 'direct message'"},
        {"when direct hello", "error: expected 'direct message'"},
        {"when message arrives", "error: didn't expect 'arrives' here (use on, from or contains)"},
        {"when message ON", "error: expected a channel name or number"},
        {"when message on channel x", "error: x isn't a channel number"},
        {"when message From", "error: expected who it's from after 'from'"},
        {"when message containing", "error: expected the text to look for after 'contains'"},
        {"when a new node appears", "appears()"},
        {"when any node", "appears()"},
        {"when new node", "appears()"},
        {"when new node appears here today", "appears()"},
        {"when new node joins", "error: I don't know the event 'new node joins" + event_error_tail},
        {"when new", "error: I don't know the event 'new" + event_error_tail},
        {"when node Base appears", "appears(\"Base\")"},
        {"when node \"Rooftop 1\" silent for 2h", "silent(\"Rooftop 1\" 7200)"},
        {"when node !a3f2c19e silent for 1 day 2 h", "silent(!a3f2c19e 93600)"},
        {"when node x silent for", "error: expected a duration like 30s, 10m, 2h or 1d"},
        {"when node x silent for 2h or so", "error: I don't know the event 'node x silent for 2h or so" + event_error_tail},
        {"when node x", "error: I don't know the event 'node x" + event_error_tail},
        {"when battery of !a3f2c19e below 20%", "battery(!a3f2c19e<20)"},
        {"when battery of Base below 12.5", "battery(\"Base\"<12.5)"},
        {"when battery of !a3f2c19e above 20",
         "error: I don't know the event 'battery of !a3f2c19e above 20" + event_error_tail},
        {"when battery of x below low%", "error: low% isn't a number"},
        {"when battery of x below nan", "error: nan isn't a number"},
        {"when battery of x below inf%", "error: inf% isn't a number"},
        {"when battery of x below 1e999", "error: 1e999 isn't a number"},
        {"when Connected", "connected"},
        {"when disconnected", "disconnected"},
        {"when connected now", "error: I don't know the event 'connected now" + event_error_tail},
        {"when", "error: I don't know the event '" + event_error_tail},
        {"when an", "error: I don't know the event '" + event_error_tail},
        {"when a rainbow appears", "error: I don't know the event 'rainbow appears" + event_error_tail},
    };
    for (const auto& row : rows) EXPECT_EQ(trigger_of(row.input), row.expected) << row.input;

    // Two spellings of one trigger are one value.
    auto a = words_of("message from !a3f2c19e on channel 2 contains hello");
    auto b = words_of("messages containing hello in 2 from !a3f2c19e");
    // The texts differ in clause order and in words, 'in' for 'on' and 'containing' for
    // 'contains'. The parsed values are compared, so this doesn't rest on print.
    EXPECT_EQ(parse_trigger("when", a), parse_trigger("when", b));
    auto at = words_of("8:00");
    auto every = words_of("day at 8:00");
    // 'every day at' gives the same daily trigger as 'at', with no trace of the wording.
    EXPECT_EQ(parse_trigger("at", at), parse_trigger("every", every));
}

const std::string condition_error_tail =
    "'. Try: battery of !id below 30, node !id heard within 1h, node !id silent for 2h, message contains \"text\", "
    "time between 22:00 and 6:00";

TEST(ParseCondition, ReadsTestsAndTheirPrecedence) {
    // 'not' binds tightest, then 'and', then 'or', and a run of the same word groups to the right:
    // three tests joined by 'and' give and(1,and(2,3)). The 'and' inside 'time between … and …'
    // belongs to the range and is no join. Quote marks are gone by the time joins are looked for,
    // so a quoted 'or' still divides the condition and leaves 'message contains' on its own.
    const Row rows[] = {
        {"message contains hello", "contains\"hello\""},
        {"message contains 'hello world'", "contains\"hello world\""},
        {"message contains hello world", "error: I don't know the condition 'message contains hello world" + condition_error_tail},
        {"Message From Base", "from(\"Base\")"},
        {"message on channel 2", "on(#2)"},
        {"message on Base", "on(\"Base\")"},
        {"message on", "error: expected a channel name or number"},
        {"message on channel 2 x", "error: I don't know the condition 'message on channel 2 x" + condition_error_tail},
        {"message in 2", "error: I don't know the condition 'message in 2" + condition_error_tail},
        {"battery of !a3f2c19e below 30%", "battery(!a3f2c19e<30)"},
        {"battery of !a3f2c19e above 20", "battery(!a3f2c19e>20)"},
        {"battery of x below nan", "error: nan isn't a number"},
        {"battery of x above -INF", "error: -INF isn't a number"},
        {"battery of x around 20", "error: use 'battery of !id below 30' or 'above 30'"},
        {"battery", "error: use 'battery of !id below 30' or 'above 30'"},
        {"node Base heard within 1h", "heard(\"Base\" 3600)"},
        {"node 42 silent for 2 h 30 m", "silent(!0000002a 9000)"},
        {"node x heard within", "error: expected a duration like 30s, 10m, 2h or 1d"},
        {"node x silent for 0s", "error: a duration must be more than zero"},
        {"node x silent for 2h x", "error: I don't know the condition 'node x silent for 2h x" + condition_error_tail},
        {"node x", "error: I don't know the condition 'node x" + condition_error_tail},
        {"time between 22:00 and 6:00", "time(22:00-06:00)"},
        {"time between 8 and 9pm", "time(08:00-21:00)"},
        {"time between 25:00 and 6:00", "error: 25:00 isn't a time"},
        {"time between 8:00 and x", "error: x isn't a time (try 20:00 or 8:30pm)"},
        {"not message on 1", "not(on(#1))"},
        {"not not message on 1", "not(not(on(#1)))"},
        {"message on 1 and message on 2 and message on 3", "and(on(#1),and(on(#2),on(#3)))"},
        {"message on 1 or message on 2 or message on 3", "or(on(#1),or(on(#2),on(#3)))"},
        {"message on 1 and message on 2 or message on 3", "or(and(on(#1),on(#2)),on(#3))"},
        {"not message from Base or time between 8:00 and 9:00", "or(not(from(\"Base\")),time(08:00-09:00))"},
        {"time between 22:00 and 6:00 and battery of Base below 30", "and(time(22:00-06:00),battery(\"Base\"<30))"},
        {"message on 1 AND time between 1:00 and 2:00", "and(on(#1),time(01:00-02:00))"},
        {"message contains 'or'", "error: I don't know the condition 'message contains" + condition_error_tail},
        {"message on 1 and", "error: I don't know the condition '" + condition_error_tail},
        {"", "error: I don't know the condition '" + condition_error_tail},
        {"rain", "error: I don't know the condition 'rain" + condition_error_tail},
    };
    // Leftover words make a condition unknown instead of being ignored, as in 'message on channel
    // 2 x'.
    for (const auto& row : rows) EXPECT_EQ(shown(parse_condition(words_of(row.input))), row.expected) << row.input;
}

// Conditions are plain values: a copy owns its own operands.
TEST(ConditionTree, CopiesDeeply) {
    auto parsed = parse_condition(words_of("not message on 1 or message from Base"));
    ASSERT_TRUE(parsed);
    Condition copy = *parsed;
    EXPECT_EQ(copy, *parsed);
    // Walks the copy from the Or through its left operand, a Not, to the test inside; std::get
    // throws if the parser built another shape.
    auto& inner = *std::get<Condition::Not>(std::get<Condition::Or>(copy.value).left->value).inner;
    // Changes the deepest node of the copy. If copies shared operands, the original would print
    // on(#2) as well.
    inner = Condition{Condition::MessageOn{ChannelRef::index(2)}};
    EXPECT_EQ(print(copy), "or(not(on(#2)),from(\"Base\"))");
    EXPECT_EQ(print(*parsed), "or(not(on(#1)),from(\"Base\"))");
    EXPECT_NE(copy, *parsed);
    // Assigning over a changed tree is a separate path from the copy construction above, and has
    // to replace the nested operand too.
    copy = *parsed;
    EXPECT_EQ(copy, *parsed);
}

}  // namespace
