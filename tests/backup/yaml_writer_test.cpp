/*
 * Compares the YAML writer's output with an exact text, then has Python's yaml module read that
 * same text back, so that both the layout and its meaning to another parser are checked. The
 * second test takes single strings and fixes which stay bare and which get quotes, and ends with a
 * refused document.
 */
#include <gtest/gtest.h>

#include "backup/tools.hpp"
#include "backup/yaml_writer.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::backup {
namespace {

using nlohmann::json;

TEST(ToYaml, WritesTheBlockLayout) {
    const json doc = {
        {"b", {{"list", {"one", "two"}}, {"empty", json::object()}, {"none", json::array()}}},
        {"a", {{"whole", 45.0}, {"tiny", 1e-07}, {"big", 1e+20}, {"int", -7}, {"yes", true}, {"nil", nullptr}}},
        {"items", json::array({json{{"k", 1}, {"j", "x"}}, json::array({"p", "q"})})},
        {"text", "Grüße 日本"},
    };
    auto yaml = to_yaml(doc);
    ASSERT_TRUE(yaml) << yaml.error().message();
    // Keys come out sorted because nlohmann's json keeps them in a std::map. The dot and the
    // signed exponent matter: PyYAML takes a plain 1e+20 for a string.
    EXPECT_EQ(*yaml,
              "a:\n"
              "  big: 1.0e+20\n"
              "  int: -7\n"
              "  nil: null\n"
              "  tiny: 1.0e-07\n"
              "  whole: 45.0\n"
              "  \"yes\": true\n"
              "b:\n"
              "  empty: {}\n"
              "  list:\n"
              "    - one\n"
              "    - two\n"
              "  none: []\n"
              "items:\n"
              "  - j: x\n"
              "    k: 1\n"
              "  - - p\n"
              "    - q\n"
              "text: Grüße 日本\n");

    if (!testing::output_of(std::string(testing::python) + " -c 'import yaml'"))
        ZORVI_MISSING(testing::python << " with its yaml module (python3-yaml) is not installed");
    test_support::TempDir dir;
    testing::write_file(dir / "doc.yaml", *yaml);
    auto read = testing::output_of(
        std::string(testing::python) +
        " -c \"import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))\" " +
        testing::quoted_path(dir / "doc.yaml"));
    ASSERT_TRUE(read);
    // Numbers compare by value here, so 45 would pass for 45.0; the exact text above tells them
    // apart.
    EXPECT_EQ(json::parse(*read), doc);
}

TEST(YamlString, QuotesWhatABareScalarWouldChange) {
    struct Row {
        const char* text;
        const char* written;
    };
    // Under YAML 1.1 a bare yes is a boolean and 1:20 is the base 60 number 80. A # begins a
    // comment just after a blank, so the one in the URL needs no quotes.
    const Row rows[] = {
        {"plain words", "plain words"},
        {"https://meshtastic.org/e/#Cg", "https://meshtastic.org/e/#Cg"},
        {"yes", "\"yes\""},
        {"1:20", "\"1:20\""},
        {"a: b", "\"a: b\""},
        {"a #b", "\"a #b\""},
        {"", "\"\""},
        {"say \"hi\" \\o/", "say \"hi\" \\o/"},
        {"\"hi\\", "\"\\\"hi\\\\\""},
        {"tab\tline\nend", "\"tab\\tline\\nend\""},
        {"bell\x07", "\"bell\\x07\""},
        {"nel\u0085", "\"nel\\x85\""},
        {"ls\u2028", "\"ls\\u2028\""},
        {" é", "\" é\""},
    };
    for (const auto& row : rows) EXPECT_EQ(yaml_string(row.text), row.written) << row.text;

    auto refused = to_yaml(json{{"owner", std::string("bad\xff")}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A settings text isn't valid UTF-8");
}

}  // namespace
}  // namespace zorvi::backup
