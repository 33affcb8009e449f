/*
 * Checks the command line parser from its option table up to the values a script reads. The first
 * tests fix the content of the table and the rule that tells an option word from a value, since
 * the parser depends on both. A table of command lines then gives the exact error or the exact
 * order and values for each. The last tests cover a lone double dash and the accessors that turn
 * stored words into values and numbers.
 */
#include "script/args/parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

using namespace zorvi::script;

namespace {

using Words = std::vector<std::string>;
using Occurrences = std::vector<ParsedArgs::Occurrence>;

TEST(OptionTable, HoldsTheOptionsInOrderWithTheirKinds) {
    auto table = option_table();
    // Adding or removing an option means changing this number and the counts per kind below, which
    // add up to it.
    ASSERT_EQ(table.size(), 101u);
    EXPECT_EQ(table.front().key, "help");
    EXPECT_EQ(table[3].key, "port");
    EXPECT_EQ(table.back().key, "tunnel_net");
    std::map<std::uint16_t, int> per_kind;
    std::set<std::string_view> keys, names;
    for (const auto& o : table) {
        ++per_kind[o.kind.bits];
        // insert reports false for a key that is already there, so a duplicate is named in the
        // failure.
        EXPECT_TRUE(keys.insert(o.key).second) << o.key;
        // Names must be unique across the whole table and not just within one entry, or an exact
        // name could stand for two options.
        for (auto n : o.names) EXPECT_TRUE(names.insert(n).second) << n;
        EXPECT_TRUE(o.display_name().starts_with("--")) << o.key;
        // Allows a default only on an option whose value is optional. For the other kinds a
        // default could not come into play.
        EXPECT_EQ(o.default_value.has_value() && o.kind.arity() != Arity::optional, false) << o.key;
    }
    // Grouped by the raw bits of the kind. An option that changes kind by mistake alters two of
    // these counts even though the total stays at 101.
    EXPECT_EQ(per_kind, (std::map<std::uint16_t, int>{{0, 53}, {1, 33}, {3, 9}, {4, 1}, {257, 2}, {258, 3}}));
    EXPECT_EQ(find_option("gpio_wrb")->kind.arity(), Arity::two);
    EXPECT_TRUE(find_option("gpio_wrb")->kind.repeatable());
    EXPECT_EQ(find_option("help")->display_name(), "--help");
    EXPECT_EQ(find_option("port")->names, (std::vector<std::string_view>{"--port", "--serial", "-s"}));
    EXPECT_EQ(find_option("host")->default_value, "localhost");
    // The value of port may be left out as well, but there is no default to stand in for it, so a
    // bare --port has no value.
    EXPECT_EQ(find_option("port")->default_value, std::nullopt);
    // An unknown key gives a null pointer. The lines above dereference the result directly because
    // their keys are in the table.
    EXPECT_EQ(find_option("nope"), nullptr);
    EXPECT_EQ(option_label("ble_scan"), "--ble-scan");
}

// A word that starts with a dash is a value only if the whole of it reads as a decimal number, inf
// or nan. So -5 is a value, while -1e with its unfinished exponent, -0x10 and "-5 " with a
// trailing space are options. A lone dash and the empty word are values.
TEST(OptionWord, NumbersAreValuesAndDashedWordsAreOptions) {
    const std::pair<const char*, bool> cases[] = {
        {"--dest", true}, {"-x", true}, {"-h=x", true}, {"--", true}, {"-e5", true}, {"-1e", true},
        {"-5", false}, {"-0.25", false}, {"-.5", false}, {"-1e3", false}, {"-1.E-3", false}, {"-5.", false},
        {"-inf", false}, {"-INFINITY", false}, {"-NaN", false}, {"-", false}, {"", false}, {"x", false},
        {"-infinit", true}, {"-0x10", true}, {"-.", true}, {"- 5", true}, {"-5 ", true},
    };
    for (auto [word, option] : cases) EXPECT_EQ(is_option_word(word), option) << '"' << word << '"';
    EXPECT_EQ(parse_decimal_number("+2.5e1"), 25.0);
    // A number too large for a double becomes infinity with its sign kept, and one too small
    // becomes 0. Neither is refused.
    EXPECT_EQ(parse_decimal_number("-1e400"), -INFINITY);
    EXPECT_EQ(parse_decimal_number("1e-400"), 0.0);
    // NaN does not compare equal to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(*parse_decimal_number("nan")));
}

// One line of the parser table: the words, and either the message or what it must hold.
struct ParseCase {
    const char* name;
    Words words;
    // Empty means that the line must parse. When it is set, order and values are not looked at.
    std::string error;
    // The keys in the order given, with one entry for each occurrence, so a key can appear twice.
    std::vector<std::string> order = {};
    // Each occurrence is a list of words. A flag therefore has one occurrence with no words,
    // written {{}}, which differs from a key that is absent.
    std::map<std::string, Occurrences, std::less<>> values = {};
};

TEST(ParseCommandLine, ReadsOptionsAndValuesWithTheExactMessages) {
    // The number in a message counts what is still missing after an explicit value: "--set
    // lora.region" expects 2 arguments, but "--set=a" expects 1. An option given twice is in the
    // order twice, while its values hold just the last occurrence unless it is repeatable.
    // "--set-time" in front of another option takes its default 0, but "--export-config=" keeps
    // the empty text it was given.
    const ParseCase cases[] = {
        {"ambiguous preset prefix", {"--ch-long"}, "ambiguous option: --ch-long could match --ch-longslow, --ch-longmod, --ch-longmoderate, --ch-longfast, --ch-longturbo"},
        {"ambiguous factory prefix", {"--fact"}, "ambiguous option: --fact could match --factory-reset, --factory-reset-config, --factory-reset-device"},
        {"ambiguous request prefix", {"--req"}, "ambiguous option: --req could match --request-telemetry, --request-position"},
        {"ambiguous set prefix", {"--se"}, "ambiguous option: --se could match --serial, --set, --set-canned-message, --set-ringtone, --set-owner, --set-owner-short, --set-ham, --set-is-unmessageable, --set-is-unmessagable, --seturl, --setalt, --setlat, --setlon, --sendtext, --set-favorite-node, --set-ignored-node, --set-time, --seriallog"},
        {"exact name although another begins with it", {"--factory-reset"}, "", {"factory_reset"}, {{"factory_reset", {{}}}}},
        {"second name of an entry", {"--factory-reset-config"}, "", {"factory_reset"}, {{"factory_reset", {{}}}}},
        {"prefix of one entry", {"--factory-reset-d"}, "", {"factory_reset_device"}, {{"factory_reset_device", {{}}}}},
        {"prefix of one entry's two names", {"--ch-longmo"}, "", {"ch_longmod"}, {{"ch_longmod", {{}}}}},
        {"prefix of an alias", {"--sub", "10.1.0.0"}, "", {"tunnel_net"}, {{"tunnel_net", {{"10.1.0.0"}}}}},
        {"prefix of timeout", {"--tim", "5"}, "", {"timeout"}, {{"timeout", {{"5"}}}}},
        {"reboot exactly", {"--reboot"}, "", {"reboot"}, {{"reboot", {{}}}}},
        {"reboot prefix", {"--reb"}, "ambiguous option: --reb could match --reboot, --reboot-ota"},
        {"flag with a value", {"--info=yes"}, "--info: ignored explicit argument"},
        {"single dash never split", {"-h=x"}, "unrecognized argument: -h=x"},
        {"unknown with a value", {"--frob=1"}, "unrecognized argument: --frob"},
        {"single dash short name", {"-s", "/dev/ttyUSB0"}, "", {"port"}, {{"port", {{"/dev/ttyUSB0"}}}}},
        {"value missing at the end", {"--dest"}, "--dest: expected 1 argument"},
        {"second value missing", {"--set", "lora.region"}, "--set: expected 2 arguments"},
        {"explicit first of two at the end", {"--set=a"}, "--set: expected 1 argument"},
        {"explicit first of two", {"--set=lora.region", "EU_868"}, "", {"set"}, {{"set", {{"lora.region", "EU_868"}}}}},
        {"value that looks like an option", {"--sendtext", "-hello"}, "--sendtext: expected 1 argument"},
        {"explicit value that begins with a dash", {"--sendtext=-hello"}, "", {"sendtext"}, {{"sendtext", {{"-hello"}}}}},
        {"only the first = splits", {"--sendtext=b=c"}, "", {"sendtext"}, {{"sendtext", {{"b=c"}}}}},
        {"negative number as a value", {"--setlat", "-33.9", "--setlon", "18.4"}, "", {"setlat", "setlon"},
         {{"setlat", {{"-33.9"}}}, {"setlon", {{"18.4"}}}}},
        {"optional value before an option takes the default", {"--set-time", "--info"}, "", {"set_time", "info"},
         {{"set_time", {{"0"}}}, {"info", {{}}}}},
        {"optional value takes a number", {"--set-time", "-5"}, "", {"set_time"}, {{"set_time", {{"-5"}}}}},
        {"optional value without default", {"--port", "--info"}, "", {"port", "info"}, {{"port", {{}}}, {"info", {{}}}}},
        {"optional value takes a lone dash", {"--export-config", "-"}, "", {"export_config"}, {{"export_config", {{"-"}}}}},
        {"empty explicit value is not the default", {"--export-config="}, "", {"export_config"}, {{"export_config", {{""}}}}},
        {"list up to the next option", {"--pos-fields", "altitude", "time", "--info"}, "", {"pos_fields", "info"},
         {{"pos_fields", {{"altitude", "time"}}}, {"info", {{}}}}},
        {"list at the end is empty", {"--pos-fields"}, "", {"pos_fields"}, {{"pos_fields", {{}}}}},
        {"last occurrence wins", {"--dest", "!a", "--dest", "!b"}, "", {"dest", "dest"}, {{"dest", {{"!b"}}}}},
        {"repeatable keeps every occurrence", {"--get", "a", "--get", "b"}, "", {"get", "get"}, {{"get", {{"a"}, {"b"}}}}},
        {"value first", {"info"}, "unexpected value info (options start with --)"},
        {"value after a flag", {"--info", "extra"}, "unexpected value extra (options start with --)"},
        {"number first", {"-5"}, "unexpected value -5 (options start with --)"},
        {"empty words are values", {"--dest", ""}, "", {"dest"}, {{"dest", {{""}}}}},
        {"empty line", {}, "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_command_line(c.words);
        // A line that must fail is done after its message has been compared, as there is no parsed
        // result to look into.
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->order, c.order);
        EXPECT_EQ(parsed->values, c.values);
    }
}

// Two dashes are a prefix of every long name, so the word is ambiguous between all of them. It
// does not end the options, as it does in many other programs.
TEST(ParseCommandLine, DoubleDashAloneListsEveryDoubleDashName) {
    std::string names;
    // Builds the list in table order, names within an entry included, because the message has to
    // match exactly.
    for (const auto& o : option_table())
        for (auto n : o.names)
            if (n.starts_with("--")) names += (names.empty() ? "" : ", ") + std::string(n);
    auto parsed = parse_command_line({"--"});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "ambiguous option: -- could match " + names);
    // The value is cut off at the = before the name is looked up, so both words give the same
    // message.
    EXPECT_EQ(parse_command_line({"--=x"}).error(), parsed.error());
}

TEST(ParsedArgs, AccessorsReadTheLastOccurrence) {
    // --port is followed by another option and so has no value, "east" is text where a number will
    // be asked for, and --get comes twice.
    auto args = parse_command_line({"--setlat", "-33.9", "--setlon", "east", "--port", "--get", "a", "--get", "b",
                                    "--setalt", "1e3"});
    ASSERT_TRUE(args);
    EXPECT_TRUE(args->contains("port"));
    EXPECT_FALSE(args->contains("host"));
    // The option was given, yet it has no value. Only contains can tell this apart from an option
    // that was not given.
    EXPECT_EQ(args->value("port"), std::nullopt);
    // value returns the last occurrence, and all returns every one of them in order.
    EXPECT_EQ(args->value("get"), "b");
    EXPECT_EQ(args->all("get"), (Occurrences{{"a"}, {"b"}}));
    EXPECT_TRUE(args->all("set").empty());
    EXPECT_EQ(*args->number("setlat"), -33.9);
    EXPECT_EQ(*args->number("setalt"), 1000.0);
    // An option that was not given is no error: the call succeeds and holds an empty optional. The
    // single dereference opens the outer result, not the optional inside.
    EXPECT_EQ(*args->number("host"), std::nullopt);
    ASSERT_FALSE(args->number("setlon"));
    // Text that is not a number passes the parser and fails only when it is read as one. The
    // message names the option with its dashes, not by its key.
    EXPECT_EQ(args->number("setlon").error().message(), "--setlon needs a number");
    auto bad = parse_command_line({"--setlat", "north"});
    EXPECT_EQ(bad->number("setlat").error().message(), "--setlat needs a number");
}

}  // namespace
