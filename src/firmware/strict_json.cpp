/*
 * Turns JSON text from outside into values, with syntax errors, missing members and wrong types
 * coming back as error results instead of exceptions. Parsing comes first, then a check that the
 * value is an object or array, then reading its members. The readers that take a name look the
 * member up and pass it to the reader for a single value, so both ways apply the same type rules.
 */
#include "firmware/strict_json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "meshtastic/json/rules.hpp"

namespace zorvi::firmware::strict {

Result<Json> parse(std::string_view text, std::size_t limit) {
    if (text.size() > limit) return fail(fmt::format("the document is larger than the {} bytes Zorvi reads", limit));
    // nlohmann keeps the last of two equal keys; the stack of seen keys catches them instead.
    std::vector<std::set<std::string>> seen;
    // Holds the first repeated key while parsing goes on to the end, so a syntax error further
    // down is reported in its place.
    std::optional<std::string> duplicate;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            // A set for each open object lets nested objects reuse a name: in {"a":{"a":1},"a":2}
            // the inner "a" goes into its own set, and the second outer "a" is the one caught.
            seen.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == Json::parse_event_t::key && !seen.empty()) {
            auto key = parsed.get<std::string>();
            if (!seen.back().insert(key).second && !duplicate) duplicate = key;
        }
        // True keeps the parsed value; false would make the library drop it from the result.
        return true;
    };
    try {
        // The last argument makes the parser throw on bad input, which the catch below relies on.
        auto value = Json::parse(text, watch, true);
        if (duplicate) return fail(meshtastic::json::duplicate_field(*duplicate));
        return value;
    } catch (const Json::exception& e) {
        // What follows the library's "[json.exception...] " tag is the reader's sentence.
        std::string_view what = e.what();
        if (auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string_view::npos)
            what.remove_prefix(at + 2);
        return fail(fmt::format("the document isn't valid JSON: {}", what));
    }
}

Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error invalid_type(const Json& v, std::string_view expected) {
    return Error(meshtastic::json::invalid_type(v, expected));
}

Status expect_object(const Json& v, std::string_view what) {
    if (!v.is_object()) return fail(invalid_type(v, what));
    return {};
}

Status expect_array(const Json& v, std::string_view what) {
    if (!v.is_array()) return fail(invalid_type(v, what));
    return {};
}

// The library's find gives end() for a value that isn't an object, so that case also yields null
// and reads as a missing member.
const Json* member(const Json& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

Result<std::string> string_value(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<std::optional<std::string>> optional_string_value(const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return std::optional<std::string>(v.get<std::string>());
}

Result<bool> boolean_value(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<std::string> string(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    if (!v) return fail(missing_field(name));
    return string_value(*v);
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    if (!v) return std::optional<std::string>{};
    return optional_string_value(*v);
}

Result<bool> boolean(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    if (!v) return fail(missing_field(name));
    return boolean_value(*v);
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    // This test must come first, because is_number_integer is also true for unsigned numbers. The
    // parser stores 5 as unsigned and -5 as signed, so -5 gets the "invalid value" error; 5.0, or
    // a number too large for 64 bits, is stored as a float and gets "invalid type".
    if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
    if (v->is_number_integer()) return fail(Error(meshtastic::json::invalid_value(*v, "u64")));
    return fail(invalid_type(*v, "u64"));
}

}  // namespace zorvi::firmware::strict
