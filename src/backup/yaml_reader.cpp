/*
 * Reads a single YAML document into JSON, giving plain scalars their type by YAML 1.1 forms.
 * yaml_to_json takes events from libyaml and keeps a stack of open collections; each finished
 * value goes into the innermost one, or becomes the document when none is open. Tagged scalars go
 * through tagged_scalar, plain ones through yaml_plain_scalar, and quoted or block ones stay
 * strings. integer_value and float_value don't check their input, so looks_int or looks_float must
 * have accepted the text first.
 */
#include "backup/yaml_reader.hpp"

#include <yaml.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zorvi::backup {
namespace {

using nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// A small cursor over a scalar's text for the YAML 1.1 number forms.
struct Scan {
    std::string_view s;
    std::size_t at = 0;

    bool done() const { return at == s.size(); }
    bool take(char c) {
        if (at < s.size() && s[at] == c) return ++at, true;
        return false;
    }
    bool take_any(std::string_view set) {
        if (at < s.size() && in(set, s[at])) return ++at, true;
        return false;
    }
    // Returns how many characters were taken, so a caller can insist on at least one.
    std::size_t take_all(std::string_view set) {
        const auto from = at;
        while (take_any(set)) {
        }
        return at - from;
    }
    // One or more ":" [0-5]?[0-9] groups.
    bool base60_groups() {
        std::size_t groups = 0;
        while (at < s.size() && s[at] == ':') {
            ++at;
            // Two digits are taken only if the first is 0 to 5. In "1:75" just the 7 is taken, and
            // the caller's done() then fails on the 5.
            if (at + 1 < s.size() && in("012345", s[at]) && is_digit(s[at + 1]))
                at += 2;
            else if (at < s.size() && is_digit(s[at]))
                ++at;
            else
                return false;
            ++groups;
        }
        return groups > 0;
    }
};

constexpr std::string_view digits = "0123456789_";

// Tests the form only, not the size. Each branch must reach the end of the text, so "12 dB" is no
// integer.
bool looks_int(std::string_view text) {
    Scan c{text};
    c.take_any("+-");
    const auto body = text.substr(c.at);
    if (body.starts_with("0b")) return c.at += 2, c.take_all("01_") > 0 && c.done();
    if (body.starts_with("0x")) return c.at += 2, c.take_all("0123456789abcdefABCDEF_") > 0 && c.done();
    if (body == "0") return true;
    // A leading zero means octal: "017" is accepted and becomes 15, while "089" is refused here
    // and ends up as a string.
    if (body.starts_with("0")) return c.at += 1, c.take_all("01234567_") > 0 && c.done();
    if (body.empty() || !in("123456789", body[0])) return false;
    c.take_all(digits);
    if (c.done()) return true;
    // What is left must be base-60 groups, as in "1:30", which becomes 90.
    return c.base60_groups() && c.done();
}

// No exponent is fine, but one that is there needs a sign: "1.5e+3" is a number and "1.5e3" stays
// a string.
bool exponent(Scan& c) {
    if (!c.take_any("eE")) return true;
    return c.take_any("+-") && c.take_all("0123456789") > 0;
}

bool looks_float(std::string_view text) {
    if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
    {
        Scan c{text};
        c.take_any("+-");
        const auto rest = text.substr(c.at);
        if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
        if (c.take_any("0123456789")) {
            c.take_all(digits);
            if (c.take('.')) return c.take_all(digits), exponent(c) && c.done();
            // A base-60 float needs its point, as in "1:30.5"; without one the text is an integer
            // form.
            return c.base60_groups() && c.take('.') && (c.take_all(digits), c.done());
        }
    }
    // A number that starts with the point takes no sign: ".5" is a float and "-.5" stays a string.
    Scan c{text};
    return c.take('.') && c.take_any("0123456789") && (c.take_all(digits), exponent(c)) && c.done();
}

std::string without_underscores(std::string_view text) {
    std::string out;
    for (char ch : text)
        if (ch != '_') out += ch;
    return out;
}

// Integers beyond 64 bits become floating-point numbers, as a JSON reader would keep them.
json integer_value(std::string_view text) {
    auto v = without_underscores(text);
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) negative = v[0] == '-', v.erase(0, 1);

    std::vector<unsigned> parts;  // base-60 digits, most significant first
    unsigned base = 10;
    std::string_view body = v;
    if (body.starts_with("0b")) {
        base = 2, body.remove_prefix(2);
    } else if (body.starts_with("0x")) {
        base = 16, body.remove_prefix(2);
    } else if (body.find(':') != std::string_view::npos) {
        base = 60;
    } else if (body.size() > 1 && body[0] == '0') {
        base = 8, body.remove_prefix(1);
    }

    std::uint64_t magnitude = 0;
    double approx = 0;
    bool overflow = false;
    // Keeps an exact and a floating-point value side by side, because the exact one wraps on
    // overflow and can't be recovered afterwards. The test divides instead of multiplying so that
    // it can't overflow itself.
    auto push = [&](unsigned digit) {
        approx = approx * base + digit;
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) overflow = true;
        magnitude = magnitude * base + digit;
    };
    if (base == 60) {
        std::size_t from = 0;
        while (from <= body.size()) {
            auto colon = body.find(':', from);
            auto part = body.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
            // Each group counts as one digit in base 60, so "1:30" gives 1 * 60 + 30 = 90.
            push(static_cast<unsigned>(std::strtoul(std::string(part).c_str(), nullptr, 10)));
            if (colon == std::string_view::npos) break;
            from = colon + 1;
        }
    } else {
        for (char ch : body) {
            // Setting bit 0x20 turns an upper-case letter into lower case, so "F" and "f" both
            // give 15.
            const unsigned digit = is_digit(ch) ? ch - '0' : (ch | 0x20) - 'a' + 10;
            push(digit);
        }
    }
    if (overflow) return negative ? -approx : approx;
    if (!negative) {
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(magnitude);
        // Values from 2^63 to 2^64 - 1 fit only the unsigned type; smaller ones are stored signed.
        return magnitude;
    }
    // The negative range reaches one further, to -2^63. Negating magnitude - 1 and then
    // subtracting 1 gets there without the signed overflow that negating 2^63 would cause.
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return magnitude == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return -approx;
}

json float_value(std::string_view text) {
    auto v = without_underscores(text);
    // Lower case leaves one spelling each of infinity and NaN to compare with.
    for (auto& ch : v) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch | 0x20 : ch);
    double sign = 1;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) sign = v[0] == '-' ? -1 : 1, v.erase(0, 1);
    if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
    if (v.find(':') == std::string::npos) return sign * std::strtod(v.c_str(), nullptr);
    double total = 0;
    std::size_t from = 0;
    for (;;) {
        auto colon = v.find(':', from);
        // At the last group colon is npos, and the huge count makes substr run to the end.
        // "1:30.5" gives 1 * 60 + 30.5 = 90.5.
        total = total * 60 + std::strtod(v.substr(from, colon - from).c_str(), nullptr);
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return sign * total;
}

// Only these spellings count; "y" and "tRUE" stay strings.
std::optional<bool> boolean_of(std::string_view t) {
    for (auto yes : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})
        if (t == yes) return true;
    for (auto no : {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})
        if (t == no) return false;
    return std::nullopt;
}

// Empty text is null as well, so "key:" with nothing after it gives a null member.
bool is_null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

constexpr std::string_view core = "tag:yaml.org,2002:";

// A scalar with an explicit tag: strings stay strings, the core scalar types must fit their form.
Result<json> tagged_scalar(std::string_view tag, std::string_view text) {
    // The bare "!" tag asks for no type detection, so the text is kept as it is.
    if (tag == "!" || tag == fmt::format("{}str", core)) return json(text);
    if (tag == fmt::format("{}null", core) && is_null_text(text)) return json(nullptr);
    if (tag == fmt::format("{}bool", core))
        if (auto b = boolean_of(text)) return json(*b);
    if (tag == fmt::format("{}int", core) && looks_int(text)) return integer_value(text);
    // An integer form is accepted too and widened, so a float tag on 3 gives 3.0. Text that fits
    // neither falls through to the error.
    if (tag == fmt::format("{}float", core)) {
        if (looks_float(text)) return float_value(text);
        if (looks_int(text)) return json(integer_value(text).get<double>());
    }
    return fail(fmt::format("can't read \"{}\" with the tag {}", text, tag));
}

// libyaml counts lines and columns from zero.
std::string mark_text(const yaml_mark_t& mark) { return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1); }

std::string parser_message(const yaml_parser_t& p) {
    const std::string problem = p.problem ? p.problem : "unreadable YAML";
    std::string out;
    if (p.context) out = fmt::format("{} at {}: ", p.context, mark_text(p.context_mark));
    out += problem;
    // Reader errors, such as invalid UTF-8, carry an offset instead of this mark, so the position
    // is added only for these two kinds.
    if (p.error == YAML_SCANNER_ERROR || p.error == YAML_PARSER_ERROR) out += " at " + mark_text(p.problem_mark);
    return out;
}

// Owns the libyaml parser. A copy would release the same buffers twice, so copying is off.
struct Parser {
    yaml_parser_t parser;
    Parser() { yaml_parser_initialize(&parser); }
    ~Parser() { yaml_parser_delete(&parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

// Starts zeroed so that deleting it is harmless when parsing fails before filling it. Views of the
// scalar's text end with it, at the end of each turn of the loop.
struct Event {
    yaml_event_t event{};
    ~Event() { yaml_event_delete(&event); }
};

// An open collection while its events arrive; a mapping alternates between key and value.
struct Open {
    json value;
    std::optional<std::string> key;
};

}  // namespace

// Null and boolean words are tried before the number forms, and whatever fits none stays a string.
// So "on" gives true, "0x10" gives 16 and "1.2.3" is kept as text.
json yaml_plain_scalar(std::string_view text) {
    if (is_null_text(text)) return nullptr;
    if (auto b = boolean_of(text)) return *b;
    if (looks_int(text)) return integer_value(text);
    if (looks_float(text)) return float_value(text);
    return text;
}

Result<json> yaml_to_json(std::string_view text) {
    Parser p;
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);

    std::vector<Open> open;
    std::optional<json> document;
    std::size_t documents = 0;

    // Places a finished value into the collection around it, or makes it the document.
    auto place = [&](json value, bool is_scalar, std::string_view source) -> Status {
        if (open.empty()) {
            document = std::move(value);
            return {};
        }
        auto& top = open.back();
        if (top.value.is_array()) {
            top.value.push_back(std::move(value));
        } else if (!top.key) {
            if (!is_scalar) return fail("a mapping key must be a plain value, not a mapping or a list");
            // The key is the source text, not the typed value: "on: 1" gives the member "on", and
            // "0x10: 1" gives "0x10".
            top.key = std::string(source);
        } else {
            // A repeated key overwrites the earlier value. Clearing the key afterwards makes the
            // next value a key again.
            top.value[*top.key] = std::move(value);
            top.key.reset();
        }
        return {};
    };

    for (;;) {
        Event e;
        if (!yaml_parser_parse(&p.parser, &e.event)) return fail(parser_message(p.parser));
        const auto& ev = e.event;
        switch (ev.type) {
        case YAML_STREAM_END_EVENT:
            if (documents == 0) return fail("the file holds no YAML document");
            // A document that was started has placed its root by now, since libyaml reports even
            // an empty one as an empty scalar, which becomes null.
            return std::move(*document);
        case YAML_DOCUMENT_START_EVENT:
            if (++documents > 1)
                return fail(fmt::format("the file holds more than one YAML document (a second one starts at {})",
                                        mark_text(ev.start_mark)));
            break;
        // Anchors aren't looked at, so one that no alias uses passes without notice.
        case YAML_ALIAS_EVENT: return fail("aliases aren't supported");
        case YAML_SCALAR_EVENT: {
            const std::string_view source(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
            json value;
            // The tag goes before the quoting style, so a string tag keeps 12 as text and an
            // integer tag reads a quoted "12" as a number.
            if (ev.data.scalar.tag) {
                auto tagged = tagged_scalar(reinterpret_cast<const char*>(ev.data.scalar.tag), source);
                if (!tagged) return fail(tagged.error());
                value = std::move(*tagged);
            } else if (ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
                value = yaml_plain_scalar(source);
            } else {
                value = source;
            }
            if (auto placed = place(std::move(value), true, source); !placed) return fail(placed.error());
            break;
        }
        case YAML_SEQUENCE_START_EVENT: open.push_back({json::array(), std::nullopt}); break;
        case YAML_MAPPING_START_EVENT: open.push_back({json::object(), std::nullopt}); break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
            // Moved out before the pop destroys it. libyaml pairs each end with its start, so the
            // stack can't be empty here.
            json done = std::move(open.back().value);
            open.pop_back();
            if (auto placed = place(std::move(done), false, {}); !placed) return fail(placed.error());
            break;
        }
        // The start of the stream and the end of a document carry nothing to store.
        default: break;
        }
    }
}

}  // namespace zorvi::backup
