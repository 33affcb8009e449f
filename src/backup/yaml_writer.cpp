#include "backup/yaml_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace zorvi::backup {
namespace {

using nlohmann::json;

// Words that a YAML 1.1 reader turns into booleans or nulls (1.2 takes a subset of them).
constexpr std::array<std::string_view, 28> reserved_words = {
    "y",     "Y",     "yes", "Yes", "YES", "n",   "N",   "no",  "No",   "NO",   "true", "True", "TRUE", "false",
    "False", "FALSE", "on",  "On",  "ON",  "off", "Off", "OFF", "null", "Null", "NULL", "~",    "=",    "<<"};

// A leading character that starts something other than a plain scalar.
constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";

// Numbers of every base and form the two versions know, sexagesimal ones and dates begin with a
// digit, or with "." or a sign followed by one (".5", "-1", "+.inf", ".nan"): such texts are
// quoted whatever follows.
bool number_like(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    if (s[0] >= '0' && s[0] <= '9') return true;
    return s[0] == '.';
}

// Code points that a reader will not take raw, or reads as a line break: C0 controls (tab
// included), DEL, C1 controls (NEL among them), U+2028, U+2029, the byte-order mark, U+FFFE/F.
bool needs_escape(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
           c == 0xFFFE || c == 0xFFFF;
}

std::u32string code_points(std::string_view text) {
    return decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char32_t c : code_points(text)) {
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (!needs_escape(c))
            append_utf8(out, c);
        else if (c <= 0xFF)
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        else
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    }
    out += '"';
    return out;
}

// The number as the JSON writer prints it; an exponent without a point ("1e-07") becomes
// "1.0e-07", which a YAML 1.1 reader otherwise takes for a string.
std::string number_text(const json& value) {
    std::string text = value.dump();
    if (value.is_number_float()) {
        const auto e = text.find_first_of("eE");
        if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
    }
    return text;
}

Status check_texts(const json& value) {
    if (value.is_string()) {
        if (!is_valid_utf8(value.get_ref<const std::string&>())) return fail("A settings text isn't valid UTF-8");
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (!is_valid_utf8(key)) return fail("A settings text isn't valid UTF-8");
            if (auto s = check_texts(member); !s) return s;
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (auto s = check_texts(item); !s) return s;
    }
    return {};
}

std::string scalar(const json& value) {
    switch (value.type()) {
    case json::value_t::string: return yaml_string(value.get_ref<const std::string&>());
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::null: return "null";
    case json::value_t::object: return "{}";
    case json::value_t::array: return "[]";
    case json::value_t::binary: return "null";
    default: return number_text(value);
    }
}

bool is_block(const json& value) { return (value.is_object() || value.is_array()) && !value.empty(); }

void write_node(std::string& out, const json& value, int indent);

// The entries of a mapping or list; the first line's indentation is already written when
// `first_inline` is set (an item of a list).
void write_block(std::string& out, const json& value, int indent, bool first_inline) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    bool first = true;
    auto start_line = [&] {
        if (!(first && first_inline)) out += pad;
        first = false;
    };
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            start_line();
            out += yaml_string(key);
            out += ':';
            if (is_block(member)) {
                out += '\n';
                write_node(out, member, indent + 2);
            } else {
                out += ' ';
                out += scalar(member);
                out += '\n';
            }
        }
        return;
    }
    for (const auto& item : value) {
        start_line();
        out += "- ";
        if (is_block(item))
            write_block(out, item, indent + 2, true);
        else {
            out += scalar(item);
            out += '\n';
        }
    }
}

void write_node(std::string& out, const json& value, int indent) { write_block(out, value, indent, false); }

}  // namespace

bool yaml_plain_safe(std::string_view text) {
    if (text.empty()) return false;
    if (std::ranges::find(reserved_words, text) != reserved_words.end()) return false;
    if (number_like(text)) return false;
    if (indicators.find(text.front()) != std::string_view::npos) return false;
    if (text.front() == ' ' || text.back() == ' ') return false;
    if (text.back() == ':') return false;
    if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
    for (char32_t c : code_points(text))
        if (needs_escape(c)) return false;
    return true;
}

std::string yaml_string(std::string_view text) { return yaml_plain_safe(text) ? std::string(text) : quoted(text); }

Result<std::string> to_yaml(const json& value) {
    if (auto s = check_texts(value); !s) return fail(s.error());
    std::string out;
    if (is_block(value))
        write_node(out, value, 0);
    else
        out = scalar(value) + "\n";
    return out;
}

}  // namespace zorvi::backup
