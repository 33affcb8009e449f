#pragma once

// What the settings tests compare: a written JSON value as text (members by name), a record read
// from JSON text and written back, or "error: " and the sentence.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "meshtastic/json/settings.hpp"

namespace zorvi::meshtastic::settings_test {

inline std::string value_text(const Result<json::Value>& r) {
    if (!r) return "error: " + r.error().message();
    return json::to_text(*r);
}

inline std::string text_or_error(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

// Reads `text` with `read` and writes the record back with `write`; a reader that answers null
// with no record gives "none".
template <class Read, class Write>
std::string reread(std::string_view text, Read read, Write write) {
    auto r = read(json::Value::parse(text));
    if (!r) return "error: " + r.error().message();
    if constexpr (requires { r->has_value(); *(*r); }) {
        if (!r->has_value()) return "none";
        return value_text(write(**r));
    } else {
        return value_text(write(*r));
    }
}

// The expected part of an enumeration's errors: expected one of: ["A", "B"].
inline std::string one_of(std::initializer_list<std::string_view> names) {
    std::string s = "expected one of: [";
    bool first = true;
    for (auto n : names) {
        if (!first) s += ", ";
        first = false;
        s += '"';
        s += n;
        s += '"';
    }
    return s + "]";
}

// The list of an unknown-variant error: one of `A`, `B`, `C`.
inline std::string variants(std::initializer_list<std::string_view> names) {
    std::string s = "one of ";
    bool first = true;
    for (auto n : names) {
        if (!first) s += ", ";
        first = false;
        s += '`';
        s += n;
        s += '`';
    }
    return s;
}

inline constexpr std::string_view kUntagged = "error: data did not match any variant of untagged enum Content";

// One JSON text in, the record written back (or the error) out.
struct ReadCase {
    std::string input;
    std::string expected;
};

template <class Read, class Write>
void expect_reads(const std::vector<ReadCase>& cases, Read read, Write write) {
    for (const auto& c : cases) EXPECT_EQ(reread(c.input, read, write), c.expected) << c.input;
}

}  // namespace zorvi::meshtastic::settings_test
