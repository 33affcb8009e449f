/*
 * Checks how event variables, time and date are filled into script text and command words. Values
 * in those variables can come from other nodes on the mesh, so words meant for a command pass a
 * guard that refuses a value which would be read as an option. Plain templates are expanded
 * without that guard. A fixed clock makes the expected times exact.
 */
#include "script/engine/templates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "script/args/parse.hpp"

using namespace zorvi::script;

namespace {

// An early hour and minute, so that the zero padding shows: 9:05 has to come out as 09:05.
const LocalClock at_0905 = [] { return LocalTime{2025, 3, 1, 9, 5}; };

struct GuardCase {
    std::string word;
    std::string text;
    std::string expected;  // the expanded word, or the refusal sentence
};

TEST(MeshValueGuard, PassesValuesAndRefusesOptionsFromTheMesh) {
    // A value may open a word with a dash only if it is a number: -2.5e3 passes, -0x10 and a lone
    // dash do not. The dash counts only at the start of the word, so x--reboot passes, and so does
    // -09:05, whose dash the script wrote itself. Names are case-sensitive, and unknown ones stay
    // as they are.
    const GuardCase cases[] = {
        {"{text}", "-5", "-5"},
        {"{text}", "-inf", "-inf"},
        {"{text}", "-2.5e3", "-2.5e3"},
        {"{text}", "-12.5", "-12.5"},
        {"{text}", "--reboot", "refused: a value from the mesh (--reboot) would have become an option"},
        {"{text}", "-x", "refused: a value from the mesh (-x) would have become an option"},
        {"{text}", "-nan(1)", "refused: a value from the mesh (-nan(1)) would have become an option"},
        {"{text}", "-0x10", "refused: a value from the mesh (-0x10) would have become an option"},
        {"{text}", "-", "refused: a value from the mesh (-) would have become an option"},
        {"--dest={sender_id}", "", "--dest=!a3f2c19e"},
        {"x{text}", "--reboot", "x--reboot"},
        {"{text}", "", ""},
        {"{text}", "got status? now", "got status? now"},
        {"{nosuch}", "x", "{nosuch}"},
        {"{TIME}", "x", "{TIME}"},
        {"{time}", "x", "09:05"},
        {"{date}", "x", "2025-03-01"},
        {"-{time}", "x", "-09:05"},
    };
    for (const auto& c : cases) {
        EventVars vars{{"text", c.text}, {"sender_id", "!a3f2c19e"}};
        auto got = guard_mesh_value(c.word, vars, at_0905);
        EXPECT_EQ(got ? *got : got.error().message(), c.expected) << c.word << " with " << c.text;
    }
}

TEST(MeshValueGuard, PassesExactlyWhatTheParserReadsAsAValue) {
    // Random words from the characters numbers and options are made of.
    std::mt19937 gen(55);
    const std::string alphabet = "-+.0123456789eEinfatyxINF(";
    std::uniform_int_distribution<std::size_t> len(0, 7), pick(0, alphabet.size() - 1);
    for (int i = 0; i < 20000; ++i) {
        std::string value = "-";
        for (auto n = len(gen); n > 0; --n) value += alphabet[pick(gen)];
        // A lone dash is left out of the comparison; the table above covers it.
        if (value == "-") continue;
        EventVars vars{{"text", value}};
        // The real parser is the measure: the value follows an option that takes one, and parsing
        // fails if the parser sees another option instead. A guard that is looser or stricter than
        // the parser fails here.
        const bool parser_takes_it = parse_command_line({"--sendtext", value}).has_value();
        EXPECT_EQ(guard_mesh_value("{text}", vars, at_0905).has_value(), parser_takes_it) << value;
    }
}

TEST(Templates, FillVariablesTimeAndDate) {
    struct Case {
        std::string text;
        EventVars vars;
        std::string expected;
    };
    // Variables are filled in before time and date, which is why a {time} inside a value is
    // expanded as well. A name with a space or a capital is not recognised.
    const Case cases[] = {
        {"hello {sender}", {{"sender", "Heron 18"}}, "hello Heron 18"},
        {"{a}{a} {b}", {{"a", "1"}, {"b", "2"}}, "11 2"},
        // A value from the mesh holding {time} shows the time: there is no escape.
        {"got {text}", {{"text", "at {time}"}}, "got at 09:05"},
        {"{time} on {date}", {}, "09:05 on 2025-03-01"},
        {"{ time} {Time} {}", {}, "{ time} {Time} {}"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_template(c.text, c.vars, at_0905), c.expected) << c.text;
}

TEST(Templates, LocalTimeFollowsTheTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    tzset();
    // 2025-03-01 07:05 UTC
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1740812700));
    auto local = local_time_at(at);
    // The zone is put back before the expectation, so the tests that follow do not inherit this
    // one. A variable that was not set is removed rather than left empty.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    EXPECT_EQ(expand_template("{date} {time}", {}, [&] { return local; }), "2025-03-01 09:05");
}

// One refused word refuses the whole command, although the sender before it was fine. A value with
// a space stays a single word.
TEST(Templates, PreparedWordsStopAtTheFirstRefusal) {
    EventVars vars{{"text", "--factory-reset"}, {"sender", "Heron 18"}};
    auto refused = prepare_command_words({"--dest", "{sender}", "--sendtext", "{text}"}, vars, at_0905);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "refused: a value from the mesh (--factory-reset) would have become an option");
    auto ok = prepare_command_words({"--sendtext", "{sender}", "{nosuch}"}, vars, at_0905);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<std::string>{"--sendtext", "Heron 18", "{nosuch}"}));
}

}  // namespace
