/*
 * Pins down the exact JSON text written for findings, including member order, escaping and level
 * names. findings_reply returns a complete array, while write_findings_json adds one to a string
 * the caller has already begun.
 */
#include <gtest/gtest.h>

#include "diagnostics/finding.hpp"

namespace zorvi::diagnostics {
namespace {

// Unset optional members are written as null and an empty command list as [], so each object has
// the same members.
TEST(FindingJson, EmptyListAndBareFinding) {
    EXPECT_EQ(findings_reply({}), "[]");
    EXPECT_EQ(findings_reply({new_finding("ble", FindingLevel::ok, "Bluetooth is available", "")}),
              R"([{"id":"ble","level":"ok","title":"Bluetooth is available","detail":"","fix":null,)"
              R"("fixLabel":null,"commands":[],"link":null}])");
}

TEST(FindingJson, EscapesAndFullMembers) {
    auto f = new_finding_owned("access", FindingLevel::warn, "Say \"hi\"", std::string("one\ntwo\\three\x01"));
    f.fix = "install-udev";
    f.fix_label = "Install the rule";
    f.commands = {"a", "b \"c\""};
    f.link = "https://example.org/x";
    auto second = new_finding("x", FindingLevel::info, "t", "d");
    EXPECT_EQ(findings_reply({f, second}),
              R"([{"id":"access","level":"warn","title":"Say \"hi\"","detail":"one\ntwo\\three\u0001",)"
              R"("fix":"install-udev","fixLabel":"Install the rule","commands":["a","b \"c\""],)"
              R"("link":"https://example.org/x"},)"
              R"({"id":"x","level":"info","title":"t","detail":"d","fix":null,"fixLabel":null,"commands":[],"link":null}])");
}

TEST(FindingJson, LevelsInOrder) {
    const char* names[] = {"ok", "info", "warn", "problem"};
    // Ties the numeric values 0 to 3 to their names, so reordering the enum fails here.
    for (std::uint8_t v = 0; v < 4; ++v) EXPECT_EQ(level_text(static_cast<FindingLevel>(v)), names[v]);
}

TEST(FindingJson, AppendsInsideALargerDocument) {
    std::string out = "{\"findings\":";
    write_findings_json({new_finding("a", FindingLevel::problem, "t", "")}, out);
    out += "}";
    // The first 12 of these 37 characters are the caller's own text, which shows that it was kept.
    EXPECT_EQ(out.substr(0, 37), R"({"findings":[{"id":"a","level":"probl)");
    EXPECT_EQ(out.back(), '}');
}

}  // namespace
}  // namespace zorvi::diagnostics
