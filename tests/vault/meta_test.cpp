/*
 * Tests the storage settings as JSON text, in both directions. render_meta is held to an exact
 * text and order of keys, parse_meta to a table of accepted and refused files, and a round trip
 * ties the two together. Version and mode are required; other keys may be absent, but one that is
 * present must have the right type.
 */
#include "support.hpp"
#include "vault/meta.hpp"

namespace zorvi::vault::test {
namespace {

TEST(Meta, FreshSettingsRenderAsTheSevenKeysInOrder) {
    // Unset values are written as null rather than left out, and no newline follows the closing
    // brace.
    EXPECT_EQ(render_meta(Meta{}),
              "{\n"
              "  \"version\": 1,\n"
              "  \"mode\": \"keyring\",\n"
              "  \"keyFile\": false,\n"
              "  \"salt\": null,\n"
              "  \"wrapped\": null,\n"
              "  \"retentionDays\": null,\n"
              "  \"keepLogs\": false\n"
              "}");
    Meta m;
    m.mode = StorageMode::passphrase;
    m.salt = "c2FsdA==";
    m.wrapped = "d3JhcA==";
    m.retention_days = 30;
    m.keep_logs = true;
    auto back = parse_meta(render_meta(m));
    ASSERT_TRUE(back);
    // The five fields set above all differ from their defaults, so one dropped on the way would
    // come back as its default and fail here.
    EXPECT_EQ(*back, m);
}

TEST(Meta, ParsesGoodFilesAndRefusesDamagedOnes) {
    struct Row {
        const char* name;
        const char* text;
        bool good;
    };
    // Version is checked for type and range but not for its value: 7 passes, while 4294967296 is
    // 2^32, one more than 32 unsigned bits hold. A repeated key is refused at the top level, but
    // inside the ignored colour object it does no harm.
    const Row rows[] = {
        {"minimal", R"({"version": 1, "mode": "keyring"})", true},
        {"extra keys are ignored", R"({"version": 1, "mode": "keyring", "colour": {"a": 1, "a": 2}})", true},
        {"trailing white space", "{\"version\": 1, \"mode\": \"passphrase\"} \n\t", true},
        {"version is not checked", R"({"version": 7, "mode": "keyring"})", true},
        {"empty object", "{}", false},
        {"empty array", "[]", false},
        {"empty file", "", false},
        {"no version", R"({"mode": "keyring"})", false},
        {"no mode", R"({"version": 1})", false},
        {"unknown mode", R"({"version": 1, "mode": "cloud"})", false},
        {"version negative", R"({"version": -1, "mode": "keyring"})", false},
        {"version too large", R"({"version": 4294967296, "mode": "keyring"})", false},
        {"version as text", R"({"version": "1", "mode": "keyring"})", false},
        {"keepLogs null", R"({"version": 1, "mode": "keyring", "keepLogs": null})", false},
        {"keyFile as number", R"({"version": 1, "mode": "keyring", "keyFile": 1})", false},
        {"salt as number", R"({"version": 1, "mode": "keyring", "salt": 5})", false},
        {"retention fractional", R"({"version": 1, "mode": "keyring", "retentionDays": 1.5})", false},
        {"key given twice", R"({"version": 1, "mode": "keyring", "mode": "passphrase"})", false},
        {"text after the object", R"({"version": 1, "mode": "keyring"} x)", false},
        {"two objects", R"({"version": 1, "mode": "keyring"}{})", false},
    };
    for (const auto& row : rows) {
        auto m = parse_meta(row.text);
        EXPECT_EQ(m.has_value(), row.good) << row.name;
    }
}

TEST(Meta, MissingOptionalKeysTakeTheirDefaultsAndValuesSurvive) {
    auto m = parse_meta(R"({"version": 1, "mode": "keyring", "retentionDays": 30})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->key_file);
    EXPECT_FALSE(m->salt);
    EXPECT_FALSE(m->keep_logs);
    EXPECT_EQ(m->retention_days, 30u);
    // The comma is part of the search, so 300 or 30.5 wouldn't match.
    EXPECT_NE(render_meta(*m).find("\"retentionDays\": 30,"), std::string::npos);
    auto absent = parse_meta(R"({"version": 1, "mode": "keyring", "retentionDays": null})");
    ASSERT_TRUE(absent);
    // An explicit null means the same as an absent key here, while keepLogs refuses null in the
    // table above.
    EXPECT_FALSE(absent->retention_days);
}

}  // namespace
}  // namespace zorvi::vault::test
