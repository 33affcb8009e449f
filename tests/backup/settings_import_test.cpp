/*
 * Checks how the bytes of a settings file become a DeviceProfile, from the inside out. The YAML
 * reader is tested alone first, turning text into JSON, then import_settings_file on whole files
 * in YAML, JSON, binary and encrypted form, and last read_backup_document on JSON values. The
 * larger tests are tables whose rows hold an input and what must come of it: an expected value, a
 * piece of the error message or a check to run on the profile.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>

#include "backup/age.hpp"
#include "backup/backup_document.hpp"
#include "backup/channel_link.hpp"
#include "backup/profile.hpp"
#include "backup/settings_import.hpp"
#include "backup/tools.hpp"
#include "backup/yaml_reader.hpp"
#include "commands/command_lines.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::backup {
namespace {

using meshtastic::DeviceProfile;
using nlohmann::json;
using Check = std::function<void(const DeviceProfile&)>;

// The span points into the string and copies nothing, so the string must outlive each use of it. A
// temporary lasts just to the end of the full expression it stands in.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Copies the bytes, so the result stands on its own, unlike that of bytes_of.
std::string text_of(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string encrypted(const std::string& plain, std::string_view passphrase) {
    AgeOptions quick;
    // A low scrypt cost of 2^10 = 1024 keeps the many encrypted rows quick.
    quick.work_factor = 10;
    auto file = age_encrypt(bytes_of(plain), passphrase, quick);
    EXPECT_TRUE(file) << file.error().message();
    // An empty string would import without an error as an empty profile, so it is the EXPECT above
    // that reports a failed encryption.
    return file ? text_of(*file) : std::string();
}

// Takes the length from the vector, so zero bytes inside the binary form are kept. It is a
// std::string because the rows hold their input as one, whatever its form.
std::string binary_profile(const DeviceProfile& p) {
    auto bytes = profile_bytes(p);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// No passphrase and an empty one are different input: for an encrypted file the first gives
// backup_needs_passphrase and the second backup_wrong_passphrase.
Result<DeviceProfile> import(const std::string& data, std::optional<std::string> passphrase = std::nullopt) {
    return import_settings_file(bytes_of(data), passphrase);
}

// Goes past the recognition of forms and straight to the document reader. json::parse throws on
// bad JSON, so a slip in a row's text shows as an exception and not as an error of the reader.
Result<DeviceProfile> document(const std::string& json_text) { return read_backup_document(json::parse(json_text)); }

// With nullopt the check is that no name was set, which is not the same as an empty name. The name
// is captured by value because the check runs long after this call has returned.
Check owner_is(std::optional<std::string> name) {
    return [name](const DeviceProfile& p) { EXPECT_EQ(p.long_name, name); };
}

// Python's YAML reader on one scalar, as JSON; nothing when it gives a value JSON lacks.
std::optional<json> python_scalar(const std::string& scalar) {
    test_support::TempDir dir;
    testing::write_file(dir / "doc.yaml", "v: " + scalar + "\n");
    // allow_nan=False makes json.dumps raise for infinity and NaN, and it raises for dates by
    // itself. The script then fails and output_of returns nothing.
    auto out = testing::output_of(
        std::string(testing::python) +
        " -c \"import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))['v'], allow_nan=False))\" " +
        testing::quoted_path(dir / "doc.yaml"));
    if (!out) return std::nullopt;
    return json::parse(*out);
}

TEST(YamlReader, TypesPlainScalarsAsThePythonReaderDoes) {
    if (!testing::output_of(std::string(testing::python) + " -c 'import yaml'"))
        ZORVI_MISSING(testing::python << " with its yaml module (python3-yaml) is not installed");
    // The list has neighbours on both sides of each YAML 1.1 rule. "017" is octal 15 but "08" is
    // text; "1:30" is 90 and "190:20:30" is 190 * 3600 + 20 * 60 + 30 = 685230, but "1:60" is text
    // because a base-60 digit ends at 59. "1.0e+5" is a number while "1e5" and "1.0e5" are text,
    // since the dot and the sign of the exponent are both required.
    const char* scalars[] = {
        "yes", "No", "ON", "off", "y", "n", "true", "False", "~", "null", "NULL", "Null", "nil",
        "0", "-0", "+7", "017", "08", "0b101", "-0b11", "0x1F", "0x_ff", "1_000", "1_", "_1", "1:30", "-1:30",
        "190:20:30", "1:60", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
        "18446744073709551616", "1.5", "1.", "0.", ".5", "-.5", "+.5", "1e5", "1.0e5", "1.0e+5", "1.5E-3",
        "1:30.5", "1_0.2_5", "0o17", "12e03", "2024-01-01", "=", "<<", "abc", "a b", "-x", "0x", "+", ".",
    };
    for (const char* s : scalars) {
        SCOPED_TRACE(s);
        auto ours = yaml_to_json(std::string("v: ") + s);
        ASSERT_TRUE(ours) << ours.error().message();
        auto theirs = python_scalar(s);
        if (!theirs) {
            // Python turns dates into objects and refuses "=", neither of which JSON holds.
            EXPECT_EQ((*ours)["v"], json(s));
            continue;
        }
        // Exact, so "1." has to come out as 1.0 and not as 1. 18446744073709551616 is 2^64 and
        // fits no 64-bit integer, so Python's digits parse into a floating value here and ours
        // must be one too.
        EXPECT_TRUE(commands::exactly_equal((*ours)["v"], *theirs)) << (*ours)["v"].dump() << " vs " << theirs->dump();
    }
    // These are asked of yaml_plain_scalar directly, because Python can't pass them over as JSON.
    // NaN isn't equal to itself, hence isnan. The last one stays text, since NaN takes no sign.
    EXPECT_TRUE(std::isinf(yaml_plain_scalar("-.inf").get<double>()));
    EXPECT_TRUE(std::isnan(yaml_plain_scalar(".NaN").get<double>()));
    EXPECT_EQ(yaml_plain_scalar("+.nan"), json("+.nan"));
}

TEST(YamlReader, ReadsOneDocumentIntoJson) {
    struct Row {
        const char* name;
        const char* yaml;
        json expected;
    };
    // Typing applies to plain values alone. The value on becomes true, but the key yes stays "yes"
    // and the key 1 becomes "1". A tag overrules the look of a scalar: !!int turns the quoted '12'
    // into a number, and a single ! keeps 3 as text.
    const Row rows[] = {
        {"quoted scalars stay text", "a: 'yes'\nb: \"1\"\nc: |\n  x\n", {{"a", "yes"}, {"b", "1"}, {"c", "x\n"}}},
        {"flow styles", "a: {b: [1, '2', on]}\n", {{"a", {{"b", {1, "2", true}}}}}},
        {"block lists and nesting", "a:\n  - x: 1\n  - []\n", {{"a", {{{"x", 1}}, json::array()}}}},
        {"a key without a value", "config:\n", {{"config", nullptr}}},
        {"keys become their text", "1: a\nyes: b\n", {{"1", "a"}, {"yes", "b"}}},
        {"explicit tags", "a: !!str 12\nb: !!int '12'\nc: !!float 2\nd: ! 3\n", {{"a", "12"}, {"b", 12}, {"c", 2.0}, {"d", "3"}}},
        {"an anchor without an alias", "a: &x 1\n", {{"a", 1}}},
        {"a bare scalar document", "--- 5\n...\n", 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = yaml_to_json(row.yaml);
        ASSERT_TRUE(value) << value.error().message();
        // With an ordinary == the tagged !!float 2 would pass as the whole number 2.
        EXPECT_TRUE(commands::exactly_equal(*value, row.expected)) << value->dump();
    }
}

TEST(YamlReader, RefusesWhatIsNotOneDocument) {
    struct Row {
        const char* name;
        std::string yaml;
        std::string error;  // a prefix of the message
    };
    // Each line refers four times to the one before, starting from two texts. Expanded, the last
    // line would hold 2 * 4^25 texts, about 2 * 10^15, so the reader has to refuse the alias and
    // not follow it.
    std::string laughs = "a: &a [x, x]\n";
    for (char c = 'b'; c <= 'z'; ++c) {
        // The letter before c, which is why the loop starts at 'b': the anchor "a" already exists.
        const char p = static_cast<char>(c - 1);
        laughs += fmt::format("{}: &{} [*{}, *{}, *{}, *{}]\n", c, c, p, p, p, p);
    }
    // Positions count from 1. In the flow sequence that never ends, the message points to where it
    // opened: "[" is the fourth character of the first line.
    const Row rows[] = {
        {"two documents", "owner: a\n---\nowner: b\n", "the file holds more than one YAML document (a second one starts at line 2"},
        {"comments alone", "# nothing here\n", "the file holds no YAML document"},
        {"an alias", "a: &x {b: 1}\nc: *x\n", "aliases aren't supported"},
        {"nested aliases", laughs, "aliases aren't supported"},
        {"a syntax error", "a: [1, 2\n", "while parsing a flow sequence at line 1, column 4: did not find expected ',' or ']'"},
        {"a bad indentation", "a:\n  b: 1\n c: 2\n", "did not find expected key"},
        {"a mapping as a key", "? {a: 1}\n: x\n", "a mapping key must be a plain value"},
        {"a tag that does not fit", "a: !!int x\n", "can't read \"x\" with the tag tag:yaml.org,2002:int"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = yaml_to_json(row.yaml);
        ASSERT_FALSE(value) << value->dump();
        // The row's text may stand anywhere in the message, so a row can leave out how the message
        // begins.
        EXPECT_TRUE(value.error().message().find(row.error) != std::string::npos) << value.error().message();
    }
}

TEST(SettingsImport, RecognisesEachFormOrSaysWhy) {
    // The same profile is used in two binary forms. This one, with just a name, happens to be
    // readable text and must still be taken as binary.
    DeviceProfile named;
    named.long_name = "Base";
    auto binary = named;
    // A negative latitude makes varint bytes that are not UTF-8.
    binary.fixed_position.emplace().latitude_i = -1;
    const std::string plain_yaml = "# start of Meshtastic configure yaml\nowner: Base\n";
    // One encrypted file serves all the passphrase rows. Sealed a second time with "outer", it
    // gives backup_needs_passphrase: the passphrase that opened the outer layer isn't tried on the
    // inner one, or the error would be that of a wrong passphrase.
    const std::string secret = encrypted(plain_yaml, "sea otter");
    // Has a proper version line and then a header line that can't be read. The version line is
    // enough to ask for a passphrase; the damage is reported once there is one.
    const std::string damaged = std::string(age_version_line) + "\n-> X25519 broken\n";

    struct Row {
        const char* name;
        std::string data;
        std::optional<std::string> passphrase;
        std::string error;  // empty: it reads, and `check` looks at the profile
        Check check = {};
    };
    const Row rows[] = {
        {"blanks, then a comment", " \u3000\n\t# saved\nowner: Base\n", {}, "", owner_is("Base")},
        {"owner: inside other text", "ringtone: beep\nowner: Base\n", {}, "", owner_is("Base")},
        {"owner: in text that is no YAML", "saved by hand\nowner: Base\n", {},
         "Not a valid config file: mapping values are not allowed in this context at line 2, column 6"},
        {"config: inside other text", "ringtone: beep\nconfig: {}\n", {}, "",
         [](const DeviceProfile& p) { EXPECT_TRUE(p.config.has_value()); }},
        {"JSON", "\n{\"owner\": \"Base\"}\n", {}, "", owner_is("Base")},
        {"JSON with text after the value", "{\"owner\": \"Base\"} x", {},
         "parse error at line 1, column 19: syntax error while parsing value - "
         "invalid literal; last read: '\"Base\"} x'; expected end of input"},
        {"JSON with a syntax error", "{\"owner\": }", {},
         "parse error at line 1, column 11: syntax error while parsing value - "
         "unexpected '}'; expected '[', '{', or a literal"},
        {"encrypted, no passphrase", secret, {}, backup_needs_passphrase},
        {"encrypted, wrong passphrase", secret, "sea lion", backup_wrong_passphrase},
        {"encrypted, empty passphrase", secret, "", backup_wrong_passphrase},
        {"encrypted, right passphrase", secret, "sea otter", "", owner_is("Base")},
        {"damaged header, no passphrase", damaged, {}, backup_needs_passphrase},
        {"damaged header, a passphrase", damaged, "sea otter", "Not a readable encrypted backup: "},
        {"encrypted inside encrypted", encrypted(secret, "outer"), "outer", backup_needs_passphrase},
        {"a passphrase for a plain file", plain_yaml, "ignored", "", owner_is("Base")},
        {"binary that is not UTF-8", binary_profile(binary), {}, "",
         [](const DeviceProfile& p) {
             EXPECT_EQ(p.long_name, "Base");
             // Ends just this check when it fails, since ASSERT returns from the lambda and not
             // from the test. The line below needs a position to look at.
             ASSERT_TRUE(p.fixed_position);
             EXPECT_EQ(p.fixed_position->latitude_i, -1);
         }},
        {"binary that happens to be text", binary_profile(named), {}, "", owner_is("Base")},
        {"empty data", "", {}, "", [](const DeviceProfile& p) { EXPECT_EQ(p, DeviceProfile{}); }},
        {"blanks alone", "  \n", {}, settings_file_unrecognised},
        {"binary garbage", "\xff\xfe\x01garbage", {}, settings_file_unrecognised},
        {"two YAML documents", "# two\nowner: a\n---\nowner: b\n", {},
         "Not a valid config file: the file holds more than one YAML document"},
        {"YAML aliases", "# a\nowner: &x Base\nowner_short: *x\n", {}, "Not a valid config file: aliases aren't supported"},
        {"comments alone", "# nothing\n", {}, "Not a valid config file: the file holds no YAML document"},
        {"a document error", "# c\nconfig: [1]\n", {}, "config: invalid type: sequence"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto profile = import(row.data, row.passphrase);
        // A row without an error text needs a check, because calling an empty std::function
        // throws.
        if (row.error.empty()) {
            ASSERT_TRUE(profile) << profile.error().message();
            row.check(*profile);
        } else {
            ASSERT_FALSE(profile);
            // Compares the start alone, so a row may stop before details such as the line and
            // column.
            EXPECT_TRUE(profile.error().message().starts_with(row.error)) << profile.error().message();
        }
    }
}

TEST(SettingsImport, NestedAliasesAnswerAtOnce) {
    // Nine texts, and each further letter multiplies by nine, so "z" would expand to 9^26 of them,
    // more than 10^24. The test sets no time limit: a reader that expanded them would simply never
    // get to the end.
    std::string laughs = "# laughs\na: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char c = 'b'; c <= 'z'; ++c) {
        laughs += fmt::format("{}: &{} [", c, c);
        for (int i = 0; i < 9; ++i) laughs += fmt::format("{}*{}", i ? ", " : "", static_cast<char>(c - 1));
        laughs += "]\n";
    }
    auto profile = import(laughs);
    ASSERT_FALSE(profile);
    // The reader's own refusal, with the prefix that the import puts before YAML errors.
    EXPECT_EQ(profile.error().message(), "Not a valid config file: aliases aren't supported");
}

TEST(BackupDocument, ReadsBothLayouts) {
    // Lacks its closing brace so that rows can add members: one appends just "}", another a config
    // first.
    const std::string backup = R"({"format": "zorvi-backup/1",
        "channels": [{"index": 0, "role": "PRIMARY", "settings": {"name": "Home"}}],
        "owner": {"longName": "Base", "shortName": "B"})";
    struct Row {
        const char* name;
        std::string json_text;
        std::string error;
        Check check = {};
    };
    // The format "zorvi-backup/1" selects the lenient layout, where a config that isn't a list is
    // passed over and one bad channel empties the channel list. With any other format, or none,
    // config must be an object, and a list there is an error. In that layout both spellings, as in
    // rangeTest and range_test, name the same field, so giving both is a duplicate.
    const Row rows[] = {
        {"the backup document", backup + "}", "",
         [](const DeviceProfile& p) {
             EXPECT_EQ(p.long_name, "Base");
             EXPECT_EQ(p.short_name, "B");
             ASSERT_TRUE(p.channel_url);
             // The channel list has been turned into a link, so it is read back to see what it
             // holds.
             auto link = parse_channel_link(*p.channel_url);
             ASSERT_TRUE(link) << link.error().message();
             ASSERT_EQ(link->channels.size(), 1u);
             EXPECT_EQ(link->channels[0].name, "Home");
             // In this layout sections that weren't given are present and empty. A nullopt would
             // not be equal to the empty struct and would fail here.
             EXPECT_EQ(p.config, meshtastic::LocalConfig{});
             EXPECT_EQ(p.module_config, meshtastic::LocalModuleConfig{});
             EXPECT_EQ(p.is_licensed, false);
         }},
        {"sections and an owner in snake case", R"({"format": "zorvi-backup/1", "config": [{"lora": {"region": "EU_868"}}],
            "moduleConfig": [{"mqtt": {"enabled": true}}], "owner": {"long_name": "Base"}})",
         "",
         [](const DeviceProfile& p) {
             EXPECT_EQ(p.long_name, "Base");
             ASSERT_TRUE(p.config && p.config->lora);
             EXPECT_EQ(p.config->lora->region, 3);
             ASSERT_TRUE(p.module_config && p.module_config->mqtt);
             EXPECT_TRUE(p.module_config->mqtt->enabled);
             // A document without channels still gets a link, one that holds none, and parsing
             // that gives channel_link_empty.
             EXPECT_EQ(parse_channel_link(*p.channel_url).error().message(), channel_link_empty);
         }},
        {"an owner on a board newer than the schema", R"({"format": "zorvi-backup/1",
            "owner": {"longName": "Base", "shortName": "B", "hwModel": 4000, "role": 99}})",
         "",
         [](const DeviceProfile& p) {
             // The numbers 4000 and 99 are no known board or role, and that must not cost the
             // owner its names.
             EXPECT_EQ(p.long_name, "Base");
             EXPECT_EQ(p.short_name, "B");
         }},
        {"config as an object", backup + R"(, "config": {"lora": {"region": "EU_868"}}})", "",
         [](const DeviceProfile& p) { EXPECT_EQ(p.config, meshtastic::LocalConfig{}); }},
        {"one bad channel drops the list", R"({"format": "zorvi-backup/1", "channels": [{"index": 0, "role": "PRIMARY"}, 7]})", "",
         [](const DeviceProfile& p) { EXPECT_EQ(parse_channel_link(*p.channel_url).error().message(), channel_link_empty); }},
        {"another format", R"({"format": "zorvi-backup/2", "owner": {"longName": "Base"}})", "",
         [](const DeviceProfile& p) {
             // An unknown format is read by the other layout, where owner is expected to be a
             // plain value. The object gives no name, and no link is made up for the missing
             // channels.
             EXPECT_EQ(p.long_name, std::nullopt);
             EXPECT_EQ(p.channel_url, std::nullopt);
         }},
        {"another format with a config list", R"({"format": "zorvi-backup/2", "config": [{"lora": {}}]})",
         "config: invalid type: sequence, expected struct meshtastic.LocalConfig"},
        {"owner with blanks", R"({"owner": " Base "})", "", owner_is("Base")},
        {"owner empty", R"({"owner": ""})", "", owner_is(std::nullopt)},
        {"owner null", R"({"owner": null})", "", owner_is(std::nullopt)},
        {"owner a number", R"({"owner": 42})", "", owner_is("42")},
        {"owner a fraction", R"({"owner": 4.5})", "", owner_is("4.5")},
        {"owner_short wins even when empty", R"({"owner_short": "", "ownerShort": "X", "channelUrl": " u "})", "",
         [](const DeviceProfile& p) {
             // owner_short is present, so ownerShort isn't looked at, and its empty text counts as
             // no name. The link loses its outer blanks, from " u " to "u".
             EXPECT_EQ(p.short_name, std::nullopt);
             EXPECT_EQ(p.channel_url, "u");
         }},
        {"a location", R"({"location": {"lat": 47.5, "lon": 8.25, "alt": 410.9}})", "",
         [](const DeviceProfile& p) {
             ASSERT_TRUE(p.fixed_position);
             // Degrees times 10^7: 47.5 becomes 475000000. The altitude is cut and not rounded, so
             // 410.9 gives 410.
             EXPECT_EQ(p.fixed_position->latitude_i, 475000000);
             EXPECT_EQ(p.fixed_position->longitude_i, 82500000);
             EXPECT_EQ(p.fixed_position->altitude, 410);
         }},
        {"a location at zero", R"({"location": {"lat": 0, "lon": 0}})", "",
         [](const DeviceProfile& p) { EXPECT_EQ(p.fixed_position, std::nullopt); }},
        {"a lat given as text", R"({"location": {"lat": "47.5", "lon": 8.25, "alt": -1e12}})", "",
         [](const DeviceProfile& p) {
             ASSERT_TRUE(p.fixed_position);
             // The text "47.5" isn't taken as a number and counts as 0. The longitude isn't 0, so
             // there is still a position; with both at 0, as in the row above, there is none.
             EXPECT_EQ(p.fixed_position->latitude_i, 0);
             EXPECT_EQ(p.fixed_position->longitude_i, 82500000);
             // -1e12 lies far below the 32-bit range and ends at its lowest value, -2147483648,
             // without wrapping round.
             EXPECT_EQ(p.fixed_position->altitude, std::numeric_limits<std::int32_t>::min());
         }},
        {"a key with base64:", R"({"config": {"security": {"publicKey": "base64:AQID"}}})", "",
         [](const DeviceProfile& p) {
             ASSERT_TRUE(p.config && p.config->security);
             // AQID is base64 for the bytes 1, 2, 3. The prefix has to be gone before decoding, as
             // ":" isn't a base64 character.
             EXPECT_EQ(p.config->security->public_key, (meshtastic::Bytes{1, 2, 3}));
         }},
        {"config without a value", R"({"config": null})", "config: invalid type: null"},
        {"no config", R"({"ringtone": "beep", "canned_messages": "a|b"})", "",
         [](const DeviceProfile& p) {
             // A missing config stays nullopt, while an explicit null in the row above fails the
             // whole document.
             EXPECT_EQ(p.config, std::nullopt);
             EXPECT_EQ(p.ringtone, "beep");
             EXPECT_EQ(p.canned_messages, "a|b");
         }},
        {"rangeTest with range_test", R"({"module_config": {"rangeTest": {}, "range_test": {}}})",
         "module_config: duplicate field `rangeTest`"},
        {"a value that is no object", R"([1, 2])", "", [](const DeviceProfile& p) { EXPECT_EQ(p, DeviceProfile{}); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto profile = document(row.json_text);
        if (row.error.empty()) {
            ASSERT_TRUE(profile) << profile.error().message();
            row.check(*profile);
        } else {
            ASSERT_FALSE(profile);
            EXPECT_TRUE(profile.error().message().starts_with(row.error)) << profile.error().message();
        }
    }
}

TEST(BackupDocument, StripsBase64PrefixesAtAnyDepth) {
    // The prefix goes from values but not from keys, and just from the start of a text, so
    // "xbase64:" stays. A value that is nothing but the prefix becomes empty.
    auto value = json::parse(R"({"a": ["base64:QQ==", {"base64:k": "base64:"}], "b": "xbase64:", "c": 1})");
    strip_base64_prefixes(value);
    EXPECT_EQ(value, json::parse(R"({"a": ["QQ==", {"base64:k": ""}], "b": "xbase64:", "c": 1})"));

    // Deep nesting is walked without recursion.
    json deep = "base64:x";
    // Wraps the text in 10000 arrays. Moving the value inwards keeps each round cheap, while a
    // copy would go through all the levels built so far.
    for (int i = 0; i < 10000; ++i) {
        json outer = json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    strip_base64_prefixes(deep);
    // Goes down by pointer, one level at a time, because comparing or printing the whole value
    // would recurse through it.
    const json* inner = &deep;
    while (inner->is_array()) inner = &(*inner)[0];
    EXPECT_EQ(*inner, "x");
}

}  // namespace
}  // namespace zorvi::backup
