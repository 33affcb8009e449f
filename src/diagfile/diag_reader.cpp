/*
 * Turns the text of a diagnostics file into a `File` in one forward pass, building JSON trees just
 * for members it doesn't know and for the entries of "checks". open_diag_file drives the work:
 * read_diag_text loads the bytes within a size limit and checks that they are UTF-8,
 * parse_diag_file runs a Reader over them, and then the format and version are checked. Inside the
 * Reader, object() and array() handle punctuation and limits while callbacks read the values. One
 * cursor and two counters are shared by all of it, so calls must follow the order of the text. The
 * first failure ends the parse.
 */
#include "diagfile/diag_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace zorvi::diagfile {
namespace {

using Json = nlohmann::json;

// open_diag_file recognises this failure by comparing the whole message, so the text must come out
// the same on each call and must not gain a position.
std::string too_many_values() {
    return fmt::format("That file holds more than {} values, far more than any diagnostics file", value_limit);
}

// The shift turns bytes into MiB: 64 << 20 bytes prints as 64.
std::string too_large() {
    return fmt::format("That file is larger than {} MiB, far more than any diagnostics file", their_file_limit >> 20);
}

// `text` is a view into the document, not a copy. `integer` is about spelling, not value: 12 is an
// integer, while 12.0 and 1e3 are not.
struct Number {
    std::string_view text;
    bool integer = false;
};

// One pass over the text; every reading function leaves the position after what it read.
class Reader {
public:
    // Keeps a view, so the text must outlive the Reader. The strings it hands out are separate
    // copies.
    explicit Reader(std::string_view text) : s_(text) {}

    // Whitespace may follow the document's object but nothing else may, so `{} {}` fails at the
    // second brace.
    Result<File> document() {
        File f;
        if (auto ok = file(f); !ok) return fail(ok.error());
        space();
        if (i_ != s_.size()) return fail(error_here("trailing characters after the document"));
        return f;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    // Open objects and arrays around the cursor: enter() raises it, and the closing bracket in
    // object() or array() lowers it. Failures leave it raised, as no reading follows them.
    std::size_t depth_ = 0;
    // Counts over the whole document and is not lowered when an object or array closes.
    std::size_t values_ = 0;

    Error error_at(std::size_t pos, std::string_view what) const {
        std::size_t line = 1, column = 1;
        for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                // Bytes of the form 10xxxxxx continue a UTF-8 character and don't move the column,
                // so a two-byte letter counts as one column.
                column = 1;
            } else if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        return Error(fmt::format("{} at line {}, column {}", what, line, column));
    }
    Error error_here(std::string_view what) const { return error_at(i_, what); }

    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Gives '\0' at the end, which lets callers compare without a bounds check. A NUL byte in the
    // text looks the same, so at_end() is what decides whether the text has run out.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }

    // What the next value is, for type errors.
    std::string_view kind_ahead() const {
        // Goes by the first character alone, so the value may still turn out malformed. An empty
        // result means that no JSON value can start here.
        switch (peek()) {
            case '"': return "string";
            case '{': return "map";
            case '[': return "sequence";
            case 't':
            case 'f': return "boolean";
            case 'n': return "null";
            case '-': return "number";
            default: return peek() >= '0' && peek() <= '9' ? "number" : "";
        }
    }

    // Picks between three complaints: the text has ended, no value starts here, or a value of
    // another kind does. Call it before moving the cursor, since both the kind and the position
    // come from there.
    Error wrong_type(std::string_view expected) const {
        if (at_end()) return error_here("the file ends where a value should be");
        const auto kind = kind_ahead();
        if (kind.empty()) return error_here("expected a value");
        return error_here(fmt::format("invalid type: {}, expected {}", kind, expected));
    }

    // Leaves the cursor in place on a mismatch, so the error points at the start of the word.
    // substr shortens itself near the end, so a cut-off word simply compares unequal.
    Status literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return fail(error_here("expected a value"));
        i_ += word.size();
        return {};
    }

    // Called before the bracket is consumed, so the error points at it. The limit bounds the
    // recursion between any(), object() and array(), and with it the stack: level 64 is accepted,
    // level 65 fails.
    Status enter() {
        if (++depth_ > nesting_limit)
            return fail(error_here(fmt::format("objects and arrays nested deeper than {} levels", nesting_limit)));
        return {};
    }

    // One more array element or object member; a few bytes of text may stand for a large record.
    Status count_value() {
        // Value number 500,000 passes and the next one fails. Unlike the other errors this one
        // carries no position, which open_diag_file's comparison depends on.
        if (++values_ > value_limit) return fail(too_many_values());
        return {};
    }

    // The value of one hex digit in either case, or -1 for any other character.
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    Result<char32_t> hex4() {
        if (i_ + 4 > s_.size()) return fail(error_here("the file ends inside a \\u escape"));
        char32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hex(s_[i_ + k]);
            if (d < 0) return fail(error_at(i_ + k, "invalid \\u escape"));
            v = v * 16 + static_cast<char32_t>(d);
        }
        i_ += 4;
        return v;
    }

    // Consumes both quotes and returns the text with its escapes decoded. Bytes from 0x80 up are
    // copied as they stand, since UTF-8 is checked in read_diag_text before parsing.
    Result<std::string> string_token() {
        if (peek() != '"') return fail(wrong_type("a string"));
        ++i_;
        std::string out;
        for (;;) {
            if (at_end()) return fail(error_here("the file ends inside a string"));
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            // Without the cast, a UTF-8 byte would be negative where char is signed and would be
            // refused as a control character.
            if (static_cast<unsigned char>(c) < 0x20) return fail(error_here("control character in a string"));
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            // Remembers the backslash, so that a bad escape is reported where it begins rather
            // than where the cursor has got to.
            const std::size_t escape = i_++;
            if (at_end()) return fail(error_here("the file ends inside a string"));
            switch (s_[i_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit) return fail(unit.error());
                    char32_t cp = *unit;
                    // The low half of a surrogate pair can't come first, and alone it is no
                    // character that UTF-8 can encode.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_at(escape, "lone surrogate in a \\u escape"));
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(i_, 2) != "\\u") return fail(error_at(escape, "lone surrogate in a \\u escape"));
                        i_ += 2;
                        auto low = hex4();
                        if (!low) return fail(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF)
                            return fail(error_at(escape, "lone surrogate in a \\u escape"));
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail(error_at(escape, "invalid escape in a string"));
            }
        }
    }

    // A JSON number's text, checked against the grammar.
    Result<Number> number_token() {
        // Kept so that `text` can include the sign, and so that a lone '-' is reported at the
        // sign.
        const std::size_t start = i_;
        Number n;
        n.integer = true;
        if (peek() == '-') ++i_;
        // Moves the cursor past a run of digits and returns its length; zero means that a required
        // digit is missing.
        const auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ - from;
        };
        // A leading zero stands alone, as JSON demands. In 012 the token is just 0, and the caller
        // then fails on the 1 because it wants a comma or a closing bracket.
        if (peek() == '0') {
            ++i_;
        } else if (digits() == 0) {
            i_ = start;
            return fail(error_here("expected a value"));
        }
        if (peek() == '.') {
            ++i_;
            n.integer = false;
            if (digits() == 0) return fail(error_here("expected a digit after the decimal point"));
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            n.integer = false;
            if (peek() == '+' || peek() == '-') ++i_;
            if (digits() == 0) return fail(error_here("expected a digit in the exponent"));
        }
        n.text = s_.substr(start, i_ - start);
        return n;
    }

    // Tests the first character before number_token does, so that a string or a null gets a type
    // error naming what was expected.
    Result<Number> number(std::string_view expected) {
        const char c = peek();
        if (c != '-' && (c < '0' || c > '9')) return fail(wrong_type(expected));
        return number_token();
    }

    // A whole number between lo and hi; fractions and exponents are not whole numbers.
    template <class T>
    Result<T> whole(std::string_view expected) {
        // number() moves the cursor past the token, so the errors below need the place where it
        // began.
        const std::size_t start = i_;
        auto n = number(expected);
        if (!n) return fail(n.error());
        if (!n->integer)
            return fail(error_at(start, fmt::format("invalid type: floating point `{}`, expected {}", n->text, expected)));
        T v{};
        // from_chars reports overflow instead of wrapping. For an unsigned T it also doesn't
        // accept a minus sign, so -1 read as u64 ends here as an invalid value.
        const auto [end, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), v);
        if (ec != std::errc() || end != n->text.data() + n->text.size())
            return fail(error_at(start, fmt::format("invalid value: integer `{}`, expected {}", n->text, expected)));
        return v;
    }

    // Reads 64 bits first and then checks the range, so 4294967295 passes and 4294967296 is
    // refused rather than cut down to 0.
    Result<std::uint32_t> u32() {
        const std::size_t start = i_;
        auto v = whole<std::uint64_t>("u32");
        if (!v) return fail(v.error());
        if (*v > std::numeric_limits<std::uint32_t>::max())
            return fail(error_at(start, fmt::format("invalid value: integer `{}`, expected u32", *v)));
        return static_cast<std::uint32_t>(*v);
    }
    Result<std::uint64_t> u64() { return whole<std::uint64_t>("u64"); }
    Result<std::int64_t> i64() { return whole<std::int64_t>("i64"); }

    Result<double> f64() {
        const std::size_t start = i_;
        auto n = number("a number");
        if (!n) return fail(n.error());
        double v = 0;
        // The grammar has been checked already, so what fails here is a magnitude that double
        // can't hold, such as 1e999.
        const auto [end, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), v);
        if (ec != std::errc() || end != n->text.data() + n->text.size())
            return fail(error_at(start, fmt::format("number out of range: `{}`", n->text)));
        return v;
    }
    Result<float> f32() {
        const std::size_t start = i_;
        auto v = f64();
        if (!v) return fail(v.error());
        // Past the float range the conversion is undefined.
        if (std::isfinite(*v) && std::fabs(*v) > std::numeric_limits<float>::max())
            return fail(error_at(start, fmt::format("number out of range: `{}`", s_.substr(start, i_ - start))));
        return static_cast<float>(*v);
    }

    // Matches the prefix only. In `truex` the x is left for the enclosing object or array, which
    // refuses it for want of a separator.
    Result<bool> boolean() {
        if (s_.substr(i_, 4) == "true") return i_ += 4, true;
        if (s_.substr(i_, 5) == "false") return i_ += 5, false;
        return fail(wrong_type("a boolean"));
    }

    // Looks without moving the cursor; callers step over the four characters themselves.
    bool null_ahead() { return s_.substr(i_, 4) == "null"; }

    // Null reads as absent; anything else through `read`.
    template <class T, class Read>
    Status nullable(std::optional<T>& out, Read read) {
        if (null_ahead()) {
            i_ += 4;
            out.reset();
            return {};
        }
        auto v = (this->*read)();
        if (!v) return fail(v.error());
        out = *v;
        return {};
    }

    // For members that may be left out but not be null: a null reaches `read`, which reports it as
    // the wrong type.
    template <class T, class Read>
    Status plain(T& out, Read read) {
        auto v = (this->*read)();
        if (!v) return fail(v.error());
        out = std::move(*v);
        return {};
    }

    // Walks one object; `member` reads the value of a name it knows and returns false for others,
    // which are skipped. A name given twice is an error wherever it is.
    template <class Member>
    Status object(std::string_view expected, Member member) {
        space();
        if (peek() != '{') return fail(wrong_type(expected));
        if (auto ok = enter(); !ok) return ok;
        ++i_;
        // Belongs to this object alone, so the same name may appear again in a nested or
        // neighbouring object.
        std::set<std::string, std::less<>> seen;
        space();
        // The empty object is settled before the loop, because the loop demands a name on each
        // round. That is also why a trailing comma fails with "expected a member name".
        if (peek() == '}') {
            ++i_;
            --depth_;
            return {};
        }
        for (;;) {
            space();
            const std::size_t at = i_;
            if (peek() != '"') return fail(error_here(at_end() ? "the file ends inside an object" : "expected a member name"));
            auto name = string_token();
            if (!name) return fail(name.error());
            if (!seen.insert(*name).second) return fail(error_at(at, fmt::format("duplicate member \"{}\"", *name)));
            if (auto counted = count_value(); !counted) return counted;
            space();
            if (peek() != ':') return fail(error_here("expected ':' after a member name"));
            ++i_;
            space();
            auto known = member(*name);
            if (!known) return fail(known.error());
            // Skipping means parsing in full and dropping the result, so an unknown member must
            // still be well formed and still counts towards both limits.
            if (!*known) {
                auto skipped = any();
                if (!skipped) return fail(skipped.error());
            }
            space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == '}') {
                ++i_;
                --depth_;
                return {};
            }
            return fail(error_here(at_end() ? "the file ends inside an object" : "expected ',' or '}' in an object"));
        }
    }

    // Same frame as object(): `element` starts on the first character of an element and must
    // consume all of it. After a trailing comma `element` meets the closing bracket and fails.
    template <class Element>
    Status array(std::string_view expected, Element element) {
        space();
        if (peek() != '[') return fail(wrong_type(expected));
        if (auto ok = enter(); !ok) return ok;
        ++i_;
        space();
        if (peek() == ']') {
            ++i_;
            --depth_;
            return {};
        }
        for (;;) {
            space();
            // Counted before the element is read, so the limit stops the parse before another
            // record is built.
            if (auto counted = count_value(); !counted) return counted;
            if (auto ok = element(); !ok) return ok;
            space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == ']') {
                ++i_;
                --depth_;
                return {};
            }
            return fail(error_here(at_end() ? "the file ends inside an array" : "expected ',' or ']' in an array"));
        }
    }

    // Any JSON value, kept as it is.
    Result<Json> any() {
        space();
        switch (peek()) {
            case '{': {
                Json out = Json::object();
                auto ok = object("a map", [&](const std::string& name) -> Result<bool> {
                    auto v = any();
                    if (!v) return fail(v.error());
                    out[name] = std::move(*v);
                    return true;
                });
                if (!ok) return fail(ok.error());
                return out;
            }
            case '[': {
                Json out = Json::array();
                auto ok = array("a sequence", [&]() -> Status {
                    auto v = any();
                    if (!v) return fail(v.error());
                    out.push_back(std::move(*v));
                    return {};
                });
                if (!ok) return fail(ok.error());
                return out;
            }
            case '"': {
                auto v = string_token();
                if (!v) return fail(v.error());
                return Json(std::move(*v));
            }
            case 't':
            case 'f': {
                auto v = boolean();
                // A word such as `tru` would otherwise be reported as "invalid type: boolean,
                // expected a boolean".
                if (!v) return fail(error_here("expected a value"));
                return Json(*v);
            }
            case 'n':
                if (auto ok = literal("null"); !ok) return fail(ok.error());
                return Json(nullptr);
            default: break;
        }
        if (at_end()) return fail(error_here("the file ends where a value should be"));
        const std::size_t start = i_;
        auto n = number_token();
        if (!n) return fail(n.error());
        const char* b = n->text.data();
        const char* e = b + n->text.size();
        // Whole numbers stay integers where 64 bits allow, because a double loses exactness past
        // 2^53. Negative ones try int64 and the others uint64; 18446744073709551616 fits neither
        // and goes on to become a double.
        if (n->integer) {
            if (n->text.front() == '-') {
                std::int64_t v = 0;
                if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return Json(v);
            } else {
                std::uint64_t v = 0;
                if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return Json(v);
            }
        }
        double v = 0;
        if (auto r = std::from_chars(b, e, v); r.ec != std::errc() || r.ptr != e)
            return fail(error_at(start, fmt::format("number out of range: `{}`", n->text)));
        return Json(v);
    }

    // As in the other record readers below, a name that isn't listed returns false before anything
    // is consumed, and object() then skips its value. Members that don't appear leave the record's
    // field untouched.
    Status radio(RadioPart& r) {
        return object("struct RadioPart", [&](const std::string& name) -> Result<bool> {
            Status ok;
            if (name == "num") ok = plain(r.num, &Reader::u32);
            else if (name == "name") ok = plain(r.name, &Reader::string_token);
            else if (name == "firmware") ok = plain(r.firmware, &Reader::string_token);
            else if (name == "hwModel") ok = plain(r.hw_model, &Reader::string_token);
            else if (name == "role") ok = plain(r.role, &Reader::string_token);
            else if (name == "region") ok = plain(r.region, &Reader::string_token);
            else if (name == "preset") ok = plain(r.preset, &Reader::string_token);
            else if (name == "channelNum") ok = plain(r.channel_num, &Reader::u32);
            else if (name == "frequencyOffset") {
                // Written as null when it is not a number, so null reads back as one.
                std::optional<float> v;
                ok = nullable(v, &Reader::f32);
                r.frequency_offset = v.value_or(std::numeric_limits<float>::quiet_NaN());
            } else if (name == "hopLimit") ok = plain(r.hop_limit, &Reader::u32);
            else if (name == "txEnabled") ok = plain(r.tx_enabled, &Reader::boolean);
            else if (name == "rebroadcast") ok = plain(r.rebroadcast, &Reader::string_token);
            else if (name == "licensed") ok = plain(r.licensed, &Reader::boolean);
            else if (name == "publicKey") ok = plain(r.public_key, &Reader::string_token);
            else if (name == "nodeCount") ok = plain(r.node_count, &Reader::u64);
            else return false;
            if (!ok) return fail(ok.error());
            return true;
        });
    }

    Status channel(ChannelPart& c) {
        return object("struct ChannelPart", [&](const std::string& name) -> Result<bool> {
            Status ok;
            if (name == "index") ok = plain(c.index, &Reader::u32);
            else if (name == "name") ok = plain(c.name, &Reader::string_token);
            else if (name == "role") ok = plain(c.role, &Reader::string_token);
            else if (name == "keyId") ok = plain(c.key_id, &Reader::string_token);
            else return false;
            if (!ok) return fail(ok.error());
            return true;
        });
    }

    // Null and an object are both accepted. The null test doesn't skip whitespace and relies on
    // object() having done so before calling the member callback.
    Status about(std::optional<AboutPart>& out) {
        if (null_ahead()) {
            i_ += 4;
            out.reset();
            return {};
        }
        // Filled in separately and moved into `out` at the end, so a failure partway leaves `out`
        // unchanged.
        AboutPart a;
        auto ok = object("struct AboutPart", [&](const std::string& name) -> Result<bool> {
            Status ok;
            if (name == "num") ok = plain(a.num, &Reader::u32);
            else if (name == "name") ok = plain(a.name, &Reader::string_token);
            else if (name == "keyIHave") ok = plain(a.key_i_have, &Reader::string_token);
            else if (name == "lastHeard") ok = plain(a.last_heard, &Reader::i64);
            else if (name == "hopsAway") ok = nullable(a.hops_away, &Reader::u32);
            else if (name == "snr") ok = nullable(a.snr, &Reader::f64);
            else if (name == "favorite") ok = plain(a.favorite, &Reader::boolean);
            else if (name == "keyChanged") ok = plain(a.key_changed, &Reader::boolean);
            else return false;
            if (!ok) return fail(ok.error());
            return true;
        });
        if (!ok) return ok;
        out = std::move(a);
        return {};
    }

    Status sent(Sent& s) {
        return object("struct Sent", [&](const std::string& name) -> Result<bool> {
            Status ok;
            if (name == "packetId") ok = plain(s.packet_id, &Reader::u32);
            else if (name == "time") ok = plain(s.time, &Reader::i64);
            else if (name == "pki") ok = plain(s.pki, &Reader::boolean);
            else if (name == "outcome") ok = plain(s.outcome, &Reader::string_token);
            else if (name == "code") ok = nullable(s.code, &Reader::string_token);
            else return false;
            if (!ok) return fail(ok.error());
            return true;
        });
    }

    Status received(Received& r) {
        return object("struct Received", [&](const std::string& name) -> Result<bool> {
            Status ok;
            if (name == "packetId") ok = plain(r.packet_id, &Reader::u32);
            else if (name == "time") ok = plain(r.time, &Reader::i64);
            else if (name == "pki") ok = plain(r.pki, &Reader::boolean);
            else if (name == "snr") ok = nullable(r.snr, &Reader::f32);
            else if (name == "hops") ok = nullable(r.hops, &Reader::u32);
            else return false;
            if (!ok) return fail(ok.error());
            return true;
        });
    }

    // Reads one two-number array: [10, 20] is stored as the pair (10, 20), while [10] and [10, 20,
    // 30] are errors placed at the array's start.
    Status period(std::vector<std::pair<std::int64_t, std::int64_t>>& out) {
        const std::size_t at = i_;
        std::vector<std::int64_t> ends;
        auto ok = array("a [start, end] pair", [&]() -> Status {
            // Refuses a third element before reading it, so `ends` can't grow past two however
            // long the array is.
            if (ends.size() == 2) return fail(error_at(at, "invalid length, expected a [start, end] pair"));
            auto v = i64();
            if (!v) return fail(v.error());
            ends.push_back(*v);
            return {};
        });
        if (!ok) return ok;
        // Catches the short arrays, including the empty one, for which the callback doesn't run at
        // all.
        if (ends.size() != 2) return fail(error_at(at, "invalid length, expected a [start, end] pair"));
        out.emplace_back(ends[0], ends[1]);
        return {};
    }

    // `read` fills a fresh item, so nothing carries over from one element to the next, and only
    // items read to the end are appended.
    template <class T, class Read>
    Status list(std::vector<T>& out, Read read) {
        return array("a sequence", [&]() -> Status {
            T item{};
            if (auto ok = (this->*read)(item); !ok) return ok;
            out.push_back(std::move(item));
            return {};
        });
    }

    // Dispatches the top-level members. They may come in any order, since nothing read here
    // depends on another member.
    Status file(File& f) {
        space();
        if (at_end()) return fail(error_here("the file ends where a value should be"));
        return object("struct File", [&](const std::string& name) -> Result<bool> {
            Status ok;
            if (name == "format") ok = plain(f.format, &Reader::string_token);
            else if (name == "version") ok = plain(f.version, &Reader::u32);
            else if (name == "created") ok = plain(f.created, &Reader::i64);
            else if (name == "since") ok = plain(f.since, &Reader::i64);
            else if (name == "radio") ok = radio(f.radio);
            else if (name == "channels") ok = list(f.channels, &Reader::channel);
            else if (name == "about") ok = about(f.about);
            else if (name == "sent") ok = list(f.sent, &Reader::sent);
            else if (name == "received") ok = list(f.received, &Reader::received);
            else if (name == "listening") ok = array("a sequence", [&] { return period(f.listening); });
            else if (name == "checks") {
                // The entries of "checks" are kept as raw JSON, so their shape is not judged here
                // beyond being valid JSON.
                ok = array("a sequence", [&]() -> Status {
                    auto v = any();
                    if (!v) return fail(v.error());
                    f.checks.push_back(std::move(*v));
                    return {};
                });
            } else return false;
            if (!ok) return fail(ok.error());
            return true;
        });
    }
};

}  // namespace

// Checks the size twice, from the file's metadata before reading and from the running total during
// it. A file of exactly the limit is accepted.
Result<std::string> read_diag_text(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    // On Linux a directory can be opened for reading, so it is refused here with the system's own
    // wording.
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (static_cast<std::uint64_t>(st.st_size) > their_file_limit) return fail(too_large());
    std::string out;
    // Only saves reallocations; the loop runs until read() returns 0, whatever size was reported.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal arriving before any data was read is not a failure, so the read is tried
            // again.
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        // A file that grows while read, or a device without a size, is held to the same bound.
        if (out.size() + static_cast<std::size_t>(n) > their_file_limit) return fail(too_large());
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Checked on the whole text, because a character may be split between two reads.
    if (!is_valid_utf8(out)) return fail("That file isn't UTF-8 text");
    return out;
}

Result<File> parse_diag_file(std::string_view text) { return Reader(text).document(); }

// Errors from reading the file pass through unchanged. Parse errors are wrapped as "not a
// diagnostic file" with the detail in brackets, except for the value limit, whose sentence stands
// on its own.
Result<File> open_diag_file(const std::filesystem::path& path) {
    auto text = read_diag_text(path);
    if (!text) return fail(text.error());
    auto file = parse_diag_file(*text);
    if (!file && file.error().message() == too_many_values()) return fail(file.error());
    if (!file) return fail(fmt::format("{} ({})", not_a_diag_file, file.error().message()));
    // Tested before the version, since the version number means nothing in a file of some other
    // format.
    if (file->format != diag_format) return fail(not_a_diag_file);
    if (file->version >= 2)
        return fail(fmt::format("This file is from a newer Zorvi (format {}); update to read it", file->version));
    return file;
}

}  // namespace zorvi::diagfile
