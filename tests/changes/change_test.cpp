/*
 * Checks the JSON form of a settings change in both directions: tables of texts that must be read
 * as a given change or refused with an exact sentence, a table of changes with their exact written
 * text, and random lists that are written and read back. Single changes go through
 * change_from_json on an already parsed value, lists through changes_from_json_text on raw text,
 * which is where malformed text and repeated members are refused. Error sentences are compared
 * whole, so rewording one in the reader needs the same edit here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "changes/change.hpp"

namespace zorvi::changes {
namespace {

// The refused kind `Config` is part of the sentence, so this fits only the row that sends exactly
// that spelling. The accepted names must stand in the order in which the reader lists them.
const char* const all_kinds =
    "unknown variant `Config`, expected one of `config`, `module`, `configSection`, `moduleSection`, `owner`, "
    "`channel`, `cannedMessages`, `ringtone`, `fixedPosition`, `removeFixedPosition`";

TEST(ChangeReader, ReadsEachKindOrSaysWhyNot) {
    struct Row {
        const char* name;
        const char* text;
        std::optional<Change> read;  // none: refused with `sentence`
        const char* sentence = "";
    };
    const Json region = "EU_868";
    const Row rows[] = {
        {"config", R"({"kind":"config","section":"lora","field":"region","value":"EU_868"})",
         change::Config{"lora", "region", region}},
        {"members in another order", R"({"value":"EU_868","field":"region","section":"lora","kind":"config"})",
         change::Config{"lora", "region", region}},
        {"an extra member is ignored", R"({"kind":"config","note":"x","section":"lora","field":"region","value":"EU_868"})",
         change::Config{"lora", "region", region}},
        {"section on an owner change is ignored", R"({"kind":"owner","section":"lora","field":"long_name","value":"A"})",
         change::Owner{"long_name", "A"}},
        {"null value", R"({"kind":"owner","field":"long_name","value":null})", change::Owner{"long_name", nullptr}},
        {"module", R"({"kind":"module","section":"mqtt","field":"enabled","value":true})",
         change::Module{"mqtt", "enabled", true}},
        {"configSection", R"({"kind":"configSection","section":"lora","value":{"hopLimit":5}})",
         change::ConfigSection{"lora", Json{{"hopLimit", 5}}}},
        {"moduleSection", R"({"kind":"moduleSection","section":"mqtt","value":5})", change::ModuleSection{"mqtt", 5}},
        {"channel", R"({"kind":"channel","channel":{"index":1}})", change::Channel{Json{{"index", 1}}}},
        {"canned", R"({"kind":"cannedMessages","value":"a|b"})", change::CannedMessages{"a|b"}},
        {"ringtone", R"({"kind":"ringtone","value":"x:d=4:c"})", change::Ringtone{"x:d=4:c"}},
        {"lat as an integer", R"({"kind":"fixedPosition","lat":52,"lon":4.9,"alt":3})",
         change::FixedPosition{52.0, 4.9, 3}},
        {"alt at its limits", R"({"kind":"fixedPosition","lat":0,"lon":0,"alt":-2147483648})",
         change::FixedPosition{0, 0, std::numeric_limits<std::int32_t>::min()}},
        {"remove", R"({"kind":"removeFixedPosition"})", change::RemoveFixedPosition{}},
        {"remove ignores members", R"({"kind":"removeFixedPosition","lat":1})", change::RemoveFixedPosition{}},

        {"kind in capitals", R"({"kind":"Config","section":"lora","field":"region","value":1})", {}, all_kinds},
        {"no kind", R"({"section":"lora"})", {}, "missing field `kind`"},
        {"kind not a string", R"({"kind":5})", {}, "invalid type: integer `5`, expected variant identifier"},
        {"not an object", R"("config")", {}, "invalid type: string \"config\", expected internally tagged enum Change"},
        {"no value", R"({"kind":"owner","field":"long_name"})", {}, "missing field `value`"},
        {"no section", R"({"kind":"config","field":"x","value":1})", {}, "missing field `section`"},
        {"field not a string", R"({"kind":"owner","field":7,"value":1})", {}, "invalid type: integer `7`, expected a string"},
        {"section null", R"({"kind":"configSection","section":null,"value":{}})", {},
         "invalid type: unit value, expected a string"},
        {"canned as a list", R"({"kind":"cannedMessages","value":["a","b"]})", {},
         "invalid type: sequence, expected a string"},
        {"no alt", R"({"kind":"fixedPosition","lat":1,"lon":2})", {}, "missing field `alt`"},
        {"alt a fraction", R"({"kind":"fixedPosition","lat":1,"lon":2,"alt":3.5})", {},
         "invalid type: floating point `3.5`, expected i32"},
        {"alt a whole float", R"({"kind":"fixedPosition","lat":1,"lon":2,"alt":3.0})", {},
         "invalid type: floating point `3.0`, expected i32"},
        {"alt too large", R"({"kind":"fixedPosition","lat":1,"lon":2,"alt":3000000000})", {},
         "invalid value: integer `3000000000`, expected i32"},
        {"alt too small", R"({"kind":"fixedPosition","lat":1,"lon":2,"alt":-2147483649})", {},
         "invalid value: integer `-2147483649`, expected i32"},
        {"lat a string", R"({"kind":"fixedPosition","lat":"52","lon":2,"alt":3})", {},
         "invalid type: string \"52\", expected f64"},
        {"lon a map", R"({"kind":"fixedPosition","lat":1,"lon":{},"alt":3})", {}, "invalid type: map, expected f64"},
    };
    // The text is parsed before the reader sees it, so a row here must be well-formed JSON. Broken
    // text and repeated members belong in the list test below, which hands over raw text.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = change_from_json(Json::parse(row.text));
        // A filled `read` means the row must succeed. ASSERT rather than EXPECT ends the test
        // before a failed result is dereferenced on the next line.
        if (row.read) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, *row.read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), row.sentence);
        }
    }
}

TEST(ChangeReader, AListIsReadWholeOrRefusedWhole) {
    auto two = changes_from_json_text(R"([{"kind":"ringtone","value":"a"},{"kind":"removeFixedPosition"}])");
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<Change>{change::Ringtone{"a"}, change::RemoveFixedPosition{}}));

    struct Row {
        const char* name;
        const char* text;
        const char* sentence;
    };
    // In the first row the ringtone at the front is valid, yet the result is only the error of the
    // second element: no partial list comes back.
    const Row rows[] = {
        {"second one broken", R"([{"kind":"ringtone","value":"a"},{"kind":"ringtone"}])", "missing field `value`"},
        {"not a list", R"({"kind":"ringtone","value":"a"})", "invalid type: map, expected a sequence"},
        {"a member twice", R"([{"kind":"ringtone","value":"a","value":"b"}])", "duplicate field `value`"},
        {"kind twice", R"([{"kind":"ringtone","kind":"ringtone","value":"a"}])", "duplicate field `kind`"},
        {"not JSON", R"([{"kind":)", "The changes aren't valid JSON"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = changes_from_json_text(row.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), row.sentence);
    }

    // Repetition is only about a change's own members: inside a value, and for members the kind
    // does not read, it is the value's business.
    auto nested = changes_from_json_text(
        R"([{"kind":"configSection","section":"lora","note":1,"note":2,"value":{"a":1,"a":2}},)"
        R"({"kind":"owner","field":"a","value":{"x":1},"field2":[{"b":1,"b":1}]}])");
    // Only acceptance is checked here, not which of the repeated values is kept.
    ASSERT_TRUE(nested) << nested.error().message();
    // The repeat sits in the second element and `field` is a member that an owner change reads, so
    // it is refused, unlike the repeated `note` above, which configSection does not read.
    auto later = changes_from_json_text(R"([{"kind":"ringtone","value":"a"},{"kind":"owner","field":"a","field":"b","value":1}])");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "duplicate field `field`");
}

// The comparison is on exact text, which pins details beyond member order: 52.0 keeps its fraction
// digit, NaN is written as null, and the members of a value come out sorted, so `root` before
// `enabled` in the row becomes `enabled` before `root`.
TEST(ChangeWriter, WritesKindFirstThenTheMembersInTheirOrder) {
    struct Row {
        Change change;
        const char* text;
    };
    const Row rows[] = {
        {change::Config{"lora", "region", "EU_868"},
         R"({"kind":"config","section":"lora","field":"region","value":"EU_868"})"},
        {change::Owner{"long_name", nullptr}, R"({"kind":"owner","field":"long_name","value":null})"},
        {change::ModuleSection{"mqtt", Json{{"root", "msh"}, {"enabled", true}}},
         R"({"kind":"moduleSection","section":"mqtt","value":{"enabled":true,"root":"msh"}})"},
        {change::FixedPosition{52.0, -1.25, 30}, R"({"kind":"fixedPosition","lat":52.0,"lon":-1.25,"alt":30})"},
        {change::FixedPosition{0.1, std::nan(""), -7}, R"({"kind":"fixedPosition","lat":0.1,"lon":null,"alt":-7})"},
        {change::RemoveFixedPosition{}, R"({"kind":"removeFixedPosition"})"},
        {change::CannedMessages{"a \"b\"|c"}, R"({"kind":"cannedMessages","value":"a \"b\"|c"})"},
    };
    for (const auto& row : rows) EXPECT_EQ(change_to_json_text(row.change), row.text);
}

// Any change written and read back is the same change.
TEST(ChangeWriter, WrittenChangesReadBackTheSame) {
    // A fixed seed repeats the same lists on each run of a build, so a failing round can be
    // reproduced. Adding or removing a draw shifts all later values.
    std::mt19937_64 gen(20261215);
    // Gives 0 to n - 1. n must be above zero, as it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    // The words cover what string escaping can get wrong: non-ASCII letters, a quote, a line break
    // and the empty string. The 7 must equal the number of words, or the index leaves the array or
    // misses the last ones.
    auto text = [&] {
        static const char* const words[] = {"lora", "hop_limit", "Ünïcode", "a\"b", "line\nbreak", "", "|x|"};
        return std::string(words[pick(7)]);
    };
    // Yields finite values only. That matters because NaN is written as null and does not equal
    // itself, so the comparison at the end could not hold for it.
    auto number = [&]() -> double {
        switch (pick(4)) {
        case 0: return static_cast<double>(static_cast<std::int64_t>(gen()) >> pick(60));
        // Shifting 64 random bits right by 11 leaves 53, as many as a double's significand holds,
        // so the conversion is exact. ldexp then divides by up to 2^79, which gives fractions with
        // many digits and tests that writing loses none.
        case 1: return std::ldexp(static_cast<double>(gen() >> 11), -pick(80));
        case 2: return -std::ldexp(static_cast<double>(gen() >> 11), pick(40));
        default: return 52.0;
        }
    };
    // A std::function because the lambda calls itself by name, which a plain auto variable can't
    // do in its own initializer. Beyond depth 2 the choice shrinks to the five scalar cases, so
    // containers occur at depths 0 to 2 and the nesting ends at depth 3.
    std::function<Json(int)> value = [&](int depth) -> Json {
        switch (pick(depth > 2 ? 5 : 7)) {
        case 0: return nullptr;
        case 1: return pick(2) == 1;
        case 2: return static_cast<std::int64_t>(gen());
        case 3: return number();
        case 4: return text();
        case 5: {
            Json a = Json::array();
            for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
            return a;
        }
        default: {
            Json o = Json::object();
            // A key drawn twice overwrites the earlier entry, so the object may end up with fewer
            // members than were drawn, but never with a repeated one.
            for (int i = pick(4); i > 0; --i) o[text()] = value(depth + 1);
            return o;
        }
        }
    };
    // Each of the ten kinds has a case here. A new kind needs its own case and a larger bound in
    // pick, otherwise this test never draws it.
    auto random_change = [&]() -> Change {
        switch (pick(10)) {
        case 0: return change::Config{text(), text(), value(0)};
        case 1: return change::Module{text(), text(), value(0)};
        case 2: return change::ConfigSection{text(), value(0)};
        case 3: return change::ModuleSection{text(), value(0)};
        case 4: return change::Owner{text(), value(0)};
        case 5: return change::Channel{value(0)};
        case 6: return change::CannedMessages{text()};
        case 7: return change::Ringtone{text()};
        // The cast keeps the low 32 bits, so the altitude can take any i32 value, negative ones
        // included.
        case 8: return change::FixedPosition{number(), number(), static_cast<std::int32_t>(gen())};
        default: return change::RemoveFixedPosition{};
        }
    };
    // Lists hold 0 to 4 changes, so the empty list is written and read as well. On failure the
    // written text is printed, which is enough to replay the case without the generator.
    for (int round = 0; round < 300; ++round) {
        std::vector<Change> list;
        for (int i = pick(5); i > 0; --i) list.push_back(random_change());
        const auto written = changes_to_json_text(list);
        auto read = changes_from_json_text(written);
        ASSERT_TRUE(read) << written << ": " << read.error().message();
        ASSERT_EQ(*read, list) << written;
    }
}

}  // namespace
}  // namespace zorvi::changes
