/*
 * Checks the English sentences made from parsed values. Apart from the durations, which start from
 * plain seconds, the tests split a line of script words, run it through parse_trigger or
 * parse_condition and describe the result. A row therefore depends on the parser as well, and a
 * parse failure is reported with its own error before any wording is compared.
 */
#include "script/lang/describe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/lang/text.hpp"
#include "script/lang/values.hpp"
#include "script/lang/words.hpp"

using namespace zorvi::script;

namespace {

struct Row {
    std::string input;
    std::string expected;
};

// value() throws if the text can't be split, so rows need balanced quotes.
std::vector<std::string> words_of(const std::string& text) { return split_words(text).value(); }

TEST(Describe, Durations) {
    // The largest unit that divides the seconds evenly is used: 90000 is not a whole number of
    // days but is 25 × 3600, so "25 h", and 90 stays "90 s".
    const std::pair<Duration, const char*> rows[] = {
        {86400, "1 day"}, {172800, "2 days"}, {3600, "1 h"},   {90000, "25 h"},
        {5400, "90 min"}, {60, "1 min"},      {90, "90 s"},    {1, "1 s"},
    };
    for (auto [seconds, text] : rows) EXPECT_EQ(describe_duration(seconds), text) << seconds;
}

TEST(Describe, Triggers) {
    // Wording follows the parsed value and not the order of the script: 'containing hi from
    // !a3f2c19e in channel 0' comes out as channel, sender, text. Names are put in quotes, node
    // ids are not.
    const Row rows[] = {
        {"every 90m", "every 90 min"},
        {"every 2d", "every 2 days"},
        {"every 3600s", "every 1 h"},
        {"every 1 day", "every 1 day"},
        {"every 61s", "every 61 s"},
        {"at 8:05", "every day at 08:05"},
        {"every sunday at 7:30pm", "every Sunday at 19:30"},
        {"every wednesday at 0:00", "every Wednesday at 00:00"},
        {"when message from Base contains hi", "when a message arrives from \"Base\" containing \"hi\""},
        {"when direct message containing hi from !a3f2c19e in channel 0",
         "when a direct message arrives on channel 0 from !a3f2c19e containing \"hi\""},
        {"when message on Admin", "when a message arrives on \"Admin\""},
        {"when message", "when a message arrives"},
        {"when a new node appears", "when a new node appears"},
        {"when node 0x2a appears", "when !0000002a appears"},
        {"when node Base silent for 2h", "when \"Base\" has been silent for 2 h"},
        {"when battery of !a3f2c19e below 12.5%", "when !a3f2c19e's battery drops below 12.5%"},
        {"when battery of Base below 30", "when \"Base\"'s battery drops below 30%"},
        {"when connected", "when a radio connects"},
        {"when disconnected", "when the radio disconnects"},
    };
    for (const auto& row : rows) {
        auto words = words_of(row.input);
        auto trigger = parse_trigger(ascii_lower(words[0]), Words(words).subspan(1));
        // Ends the test if the parse failed, since the next line dereferences the result.
        ASSERT_TRUE(trigger) << row.input << ": " << trigger.error();
        EXPECT_EQ(describe_trigger(*trigger), row.expected) << row.input;
    }
}

TEST(Describe, Conditions) {
    // Parentheses mark the operand of 'not'; 'and' and 'or' get none, so a mixed sentence has to
    // be read with 'and' binding tighter.
    const Row rows[] = {
        {"battery of !a3f2c19e below 30", "battery of !a3f2c19e below 30%"},
        {"battery of Base above 12.5%", "battery of \"Base\" above 12.5%"},
        {"node Base heard within 90m", "\"Base\" heard within 90 min"},
        {"node !0000002a silent for 1d", "!0000002a silent for 1 day"},
        {"message contains 'status report'", "the message contains \"status report\""},
        {"message from 42", "the message is from !0000002a"},
        {"message on channel 3", "the message is on channel 3"},
        {"message on Admin", "the message is on \"Admin\""},
        {"time between 22:00 and 6:00", "the time is between 22:00 and 06:00"},
        {"not message on 1", "not (the message is on channel 1)"},
        {"message on 1 and not message from Base or time between 8:00 and 9:00",
         "the message is on channel 1 and not (the message is from \"Base\") or the time is between 08:00 and 09:00"},
    };
    for (const auto& row : rows) {
        auto condition = parse_condition(words_of(row.input));
        ASSERT_TRUE(condition) << row.input << ": " << condition.error();
        EXPECT_EQ(describe_condition(*condition), row.expected) << row.input;
    }
}

}  // namespace
