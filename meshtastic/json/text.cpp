/*
 * Builds JSON text from single tokens or from whole nlohmann::json values. write_value walks a
 * value recursively and turns each node into TextWriter calls; the writer adds commas, line breaks
 * and indentation from its own state, so callers must give a key before each object member and
 * close what they open. Floating-point numbers go through layout, which rearranges the digits of
 * std::to_chars.
 */
#include "meshtastic/json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace zorvi::meshtastic::json {
namespace {

// Lays out the shortest scientific digits that to_chars gives ("d.ddde±x"). `max_point` is the
// largest decimal exponent written without an exponent, `min_point` the smallest (exclusive);
// `plus` writes a positive exponent with its sign ("1e+20").
template <class T>
void layout(std::string& out, T v, int max_point, int min_point, bool plus) {
    // Needs a finite value: the parsing below relies on an exponent, which "inf" and "nan" lack.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    int n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
    // read.
    std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    // value = 0.digits * 10^kk
    const int kk = exp + 1;
    // A minus sign already written stays, so negative zero gives "-0.0".
    if (n == 1 && digits[0] == '0') {
        out += "0.0";
        return;
    }
    // 1500 arrives as 1.5e+03: digits "15", n = 2, kk = 4, so two zeros are added for "1500.0".
    // 12.5 (n = 3, kk = 2) takes the next branch, and 0.00125 (kk = -2) becomes "0." plus "00"
    // plus "125".
    if (kk >= n && kk <= max_point) {
        out.append(digits, n);
        out.append(kk - n, '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_point) {
        out.append(digits, kk);
        out += '.';
        out.append(digits + kk, n - kk);
    } else if (kk > min_point && kk <= 0) {
        out += "0.";
        out.append(-kk, '0');
        out.append(digits, n);
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += 'e';
        if (plus && kk > 0) out += '+';
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// With these limits 1e12 is still written plainly and 1e13 becomes "1e+13"; at the small end 1e-6
// is plain and 1e-7 is not.
void append_float(std::string& out, float v) { layout(out, v, 13, -6, true); }
void append_double(std::string& out, double v) { layout(out, v, 16, -5, false); }

std::string float_text(double v) {
    std::string s;
    append_double(s, v);
    return s;
}

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    // Start of the plain bytes not yet copied; they go out in one piece when an escape or the end
    // is reached.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 6);
        }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void TextWriter::newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void TextWriter::separate() {
    // A value right after its key takes no comma or line break, because key() has already
    // separated the pair.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    first_ = false;
    if (pretty_) newline();
}

void TextWriter::open(char c) {
    // Must run before depth_ and first_ change, as the separator belongs to the enclosing level.
    separate();
    out_ += c;
    ++depth_;
    first_ = true;
}

void TextWriter::close(char c) {
    --depth_;
    // The depth is already lowered, so the bracket lines up with the enclosing level; an empty
    // container stays "{}" or "[]".
    if (pretty_ && !first_) newline();
    out_ += c;
    // The closed container is itself an element of the level around it, so what follows there
    // needs a comma.
    first_ = false;
}

void TextWriter::uint(std::uint64_t v) {
    separate();
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out_.append(b, r.ptr);
}

void TextWriter::sint(std::int64_t v) {
    separate();
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out_.append(b, r.ptr);
}

void TextWriter::float32(float v) {
    separate();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    append_float(out_, v);
}

void TextWriter::float64(double v) {
    separate();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    append_double(out_, v);
}

void write_value(TextWriter& w, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null:
    case T::discarded: w.null(); break;
    // get_ref needs the exact stored type, which the switch ensures, and reads without a copy.
    case T::boolean: w.boolean(v.get_ref<const bool&>()); break;
    case T::number_integer: w.sint(v.get_ref<const std::int64_t&>()); break;
    case T::number_unsigned: w.uint(v.get_ref<const std::uint64_t&>()); break;
    case T::number_float: w.float64(v.get_ref<const double&>()); break;
    case T::string: w.string(v.get_ref<const std::string&>()); break;
    case T::binary: w.null(); break;
    case T::array:
        w.begin_array();
        for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) write_value(w, e);
        w.end_array();
        break;
    case T::object:
        w.begin_object();
        for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
            w.key(k);
            write_value(w, e);
        }
        w.end_object();
        break;
    }
}

std::string to_text(const nlohmann::json& v) {
    TextWriter w;
    write_value(w, v);
    return w.take();
}

std::string to_pretty_text(const nlohmann::json& v) {
    TextWriter w(true);
    write_value(w, v);
    return w.take();
}

}  // namespace zorvi::meshtastic::json
