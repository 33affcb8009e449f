/*
 * Turns log lines into one-line JSON for storage and reads a chunk's plaintext back. Writing
 * escapes control characters, so a raw LF in the plaintext can only separate lines. Reading first
 * makes the whole text valid UTF-8, then splits it at each LF and parses the pieces one by one, so
 * a damaged piece does not cost its neighbours.
 */
#include "logbook/line.hpp"

#include <limits>
#include <set>
#include <string_view>

#include "util/utf8.hpp"
#include "vault/secret.hpp"

namespace zorvi::logbook {
namespace {

using nlohmann::json;

std::string lossy_text(std::span<const std::byte> bytes) {
    auto points = decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::string out;
    out.reserve(bytes.size());
    for (char32_t c : points) append_utf8(out, c);
    return out;
}

// Accepts whole numbers only; 12.5 and "12" give none. The unsigned case comes first because
// is_number_integer is true for it as well, and 9223372036854775808 would turn negative in the
// cast.
std::optional<std::int64_t> as_time(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<Line> from_values(const json& t, const json& source, const json& text) {
    auto time = as_time(t);
    if (!time || !source.is_string() || !text.is_string()) return std::nullopt;
    return Line{*time, source.get<std::string>(), text.get<std::string>()};
}

std::optional<Line> parse_piece(std::string_view piece) {
    // A repeated member of the top object makes the piece unreadable, as a missing one does.
    bool repeated = false;
    std::set<std::string> keys;
    // The parser alone would quietly keep one of two equal keys, so they are counted here. Depth 1
    // means the top object: {"t":1,"t":2} is refused, while the inner key in {"t":1,"x":{"t":2}}
    // does not count.
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    // With exceptions off, a syntax error or text after the value comes back as a discarded value.
    json value = json::parse(piece, watch, false);
    if (value.is_discarded() || repeated) return std::nullopt;
    if (value.is_array()) {
        if (value.size() != 3) return std::nullopt;
        return from_values(value[0], value[1], value[2]);
    }
    if (!value.is_object()) return std::nullopt;
    auto t = value.find("t");
    auto source = value.find("source");
    auto text = value.find("text");
    if (t == value.end() || source == value.end() || text == value.end()) return std::nullopt;
    return from_values(*t, *source, *text);
}

}  // namespace

// Only the quotation mark, the backslash and control characters are escaped; the rest stays UTF-8.
static void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        // As a signed char, the bytes of non-ASCII characters would be negative and pass the test
        // for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

std::optional<std::string> stored_form(const Line& line) {
    // Bytes are copied into the JSON as they stand, so invalid UTF-8 has to be turned away first.
    if (!is_valid_utf8(line.source) || !is_valid_utf8(line.text)) return std::nullopt;
    std::string out;
    // The fixed parts take 28 bytes and the longest number 20, which makes 48; only escapes can
    // outgrow this.
    out.reserve(line.source.size() + line.text.size() + 48);
    out += "{\"t\":";
    out += std::to_string(line.t);
    out += ",\"source\":";
    append_json_string(out, line.source);
    out += ",\"text\":";
    append_json_string(out, line.text);
    out += '}';
    return out;
}

nlohmann::ordered_json to_json(const Line& line) {
    // The ordered type keeps the keys as inserted, where plain json would sort them.
    nlohmann::ordered_json out;
    out["t"] = line.t;
    out["source"] = line.source;
    out["text"] = line.text;
    return out;
}

std::vector<Line> read_lines(std::span<const std::byte> plaintext) {
    std::string text = lossy_text(plaintext);
    std::vector<Line> lines;
    std::string_view rest = text;
    for (;;) {
        const auto lf = rest.find('\n');
        // Without a further LF, substr takes all that is left, so an unterminated last line is
        // read too. After a final LF the last piece is empty and is skipped.
        if (auto line = parse_piece(rest.substr(0, lf))) lines.push_back(std::move(*line));
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    // The views in the loop point into this text, so it can be wiped only once the lines hold
    // their own copies.
    vault::wipe(std::as_writable_bytes(std::span(text.data(), text.size())));
    return lines;
}

}  // namespace zorvi::logbook
