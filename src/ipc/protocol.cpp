/*
 * Works out the path of the control socket, and turns requests and replies into single lines of
 * JSON and back. Reading goes through `with_position`, which hands a `Cursor` to a reader; helpers
 * at any depth throw a `Fault`, which is caught there and becomes a failed result with line and
 * column. The cursor only moves forward and a helper leaves it just past what it read, so readers
 * can follow one another without passing offsets. Writing relies on `append_json_string`, whose
 * escapes keep a message on one line.
 */
#include "ipc/protocol.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace zorvi::ipc {
namespace {

// A variable set to an empty string comes back as an empty string, not as nullopt, so callers that
// need a usable value test for both.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The home folder from the user database, for when HOME is no help. A lookup error and a user
// without an entry both give nullopt.
std::optional<std::string> passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; the cast would turn that into a huge size,
    // so 16384 bytes stand in.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 also when no entry matches and reports that only by leaving `found`
    // null, hence the separate test.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) {
        return std::nullopt;
    }
    // `pw_dir` points into `buf`, which dies on return, so the text is copied out here.
    return std::string(pw.pw_dir);
}

// 32 hex digits of a BLAKE2b digest: short, and the same in every process.
std::string folder_digest(std::string_view text) {
    static const bool ready = [] { return sodium_init() >= 0; }();
    (void)ready;
    unsigned char digest[16];
    // Without a key the digest depends on `text` alone, which is what lets separate processes
    // agree on it.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       nullptr, 0);
    std::string out;
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

// A fault met while reading; the cursor's position is added where it is caught.
struct Fault {
    std::string description;
};

// Kinds of JSON value, and how a value is shown in a type error.
struct Seen {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool flag = false;
    std::string text;  // the string's value, or the number as written

    std::string shown() const {
        switch (kind) {
            case null: return "null";
            case boolean: return fmt::format("boolean `{}`", flag);
            case number: return fmt::format("number `{}`", text);
            case string: return fmt::format("string \"{}\"", text);
            case array: return "array";
            case object: return "object";
        }
        return "value";
    }
};

[[noreturn]] void invalid_type(const Seen& seen, std::string_view expected) {
    throw Fault{fmt::format("invalid type: {}, expected {}", seen.shown(), expected)};
}

// A strict JSON reader over one line that tracks where it stands, so that every fault can name
// its line and column (the column counts characters, not bytes).
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    bool at_end() const { return pos_ >= text_.size(); }
    // A NUL byte in the text also gives '\0', so code that must tell it from the end asks `at_end`
    // first.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    // Must not be called at the end, as the byte is read unchecked. A match such as `peek() ==
    // '.'` is proof enough, since `peek` gives '\0' there.
    void advance() {
        unsigned char c = static_cast<unsigned char>(text_[pos_++]);
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else if ((c & 0xC0) != 0x80) {
            // UTF-8 continuation bytes (10xxxxxx) don't get here: for "é", C3 A9, the first byte
            // adds one column and the second nothing.
            ++column_;
        }
    }

    void skip_ws() {
        while (!at_end()) {
            char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            advance();
        }
    }

    // Running out of text has its own message; a wrong character is left for the caller to judge.
    void expect_value_start(const char* eof_text = "EOF while parsing a value") {
        skip_ws();
        if (at_end()) throw Fault{eof_text};
    }

    // Expects the cursor on the opening quote and leaves it after the closing one. The result is
    // the decoded text, so an escaped line feed, two characters on the wire, comes back as one.
    std::string read_string() {
        advance();  // the opening quote
        std::string out;
        for (;;) {
            if (at_end()) throw Fault{"EOF while parsing a string"};
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return out;
            }
            // JSON allows control characters in a string only in escaped form.
            if (c < 0x20) throw Fault{"control character (\\u0000-\\u001F) found while parsing a string"};
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                advance();
                continue;
            }
            advance();
            if (at_end()) throw Fault{"EOF while parsing a string"};
            char e = peek();
            advance();
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': append_utf8(out, read_unicode_escape()); break;
                default: throw Fault{"invalid escape"};
            }
        }
    }

    // Reads any value, checking its syntax, and says what it was.
    Seen read_value(int depth = 0) {
        expect_value_start();
        char c = peek();
        Seen seen;
        if (c == '"') {
            seen.kind = Seen::string;
            seen.text = read_string();
        } else if (c == 't' || c == 'f' || c == 'n') {
            seen = read_literal();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            seen.kind = Seen::number;
            seen.text = read_number();
        } else if (c == '[') {
            check_depth(depth);
            seen.kind = Seen::array;
            // Elements are read for their syntax alone and dropped; the result says only that this
            // was an array.
            read_array([&](std::size_t) { read_value(depth + 1); });
        } else if (c == '{') {
            check_depth(depth);
            seen.kind = Seen::object;
            read_object([&](const std::string&) { read_value(depth + 1); });
        } else {
            throw Fault{"expected value"};
        }
        return seen;
    }

    bool read_bool() {
        expect_value_start();
        Seen seen = read_value();
        if (seen.kind != Seen::boolean) invalid_type(seen, "a boolean");
        return seen.flag;
    }

    std::string read_string_value() {
        expect_value_start();
        if (peek() != '"') invalid_type(read_value(), "a string");
        return read_string();
    }

    // An empty array is fine and gives no words; one element that isn't a string fails the whole
    // list.
    std::vector<std::string> read_words() {
        expect_value_start();
        if (peek() != '[') invalid_type(read_value(), "an array of strings");
        std::vector<std::string> words;
        read_array([&](std::size_t) { words.push_back(read_string_value()); });
        return words;
    }

    // Calls `element(index)` with the cursor before each element; consumes the closing bracket.
    template <class F>
    void read_array(F&& element) {
        // `element` must consume exactly one value, since the next character after whitespace is
        // taken to be a comma or the closing bracket.
        advance();  // [
        skip_ws();
        if (at_end()) throw Fault{"EOF while parsing a list"};
        if (peek() == ']') {
            advance();
            return;
        }
        for (std::size_t i = 0;; ++i) {
            element(i);
            skip_ws();
            if (at_end()) throw Fault{"EOF while parsing a list"};
            char c = peek();
            advance();
            if (c == ']') return;
            if (c != ',') throw Fault{"expected `,` or `]`"};
            skip_ws();
            // A line that ends after the comma passes this test, as `peek` gives '\0', and is left
            // to the next `element` call.
            if (peek() == ']') throw Fault{"trailing comma"};
        }
    }

    // Calls `member(key)` with the cursor before each member's value; consumes the closing brace.
    template <class F>
    void read_object(F&& member) {
        advance();  // {
        skip_ws();
        if (at_end()) throw Fault{"EOF while parsing an object"};
        if (peek() == '}') {
            advance();
            return;
        }
        for (;;) {
            skip_ws();
            if (at_end()) throw Fault{"EOF while parsing an object"};
            if (peek() != '"') throw Fault{"key must be a string"};
            // Keys are decoded like any other string, so a name spelled with escapes matches as
            // well.
            std::string key = read_string();
            skip_ws();
            if (at_end()) throw Fault{"EOF while parsing an object"};
            if (peek() != ':') throw Fault{"expected `:`"};
            advance();
            member(key);
            skip_ws();
            if (at_end()) throw Fault{"EOF while parsing an object"};
            char c = peek();
            advance();
            if (c == '}') return;
            if (c != ',') throw Fault{"expected `,` or `}`"};
            skip_ws();
            if (peek() == '}') throw Fault{"trailing comma"};
        }
    }

    // Whitespace may follow the value, but a second value on the same line is refused.
    void expect_end() {
        skip_ws();
        if (!at_end()) throw Fault{"trailing characters"};
    }

private:
    // Deep nesting in ignored members must not exhaust the stack.
    static void check_depth(int depth) {
        // Depth counts from 0 at the outermost value read, so 128 nested arrays or objects pass
        // and the 129th is refused.
        if (depth >= 128) throw Fault{"recursion limit exceeded"};
    }

    Seen read_literal() {
        for (auto [word, seen] : {std::pair{std::string_view("true"), Seen{Seen::boolean, true, {}}},
                                  std::pair{std::string_view("false"), Seen{Seen::boolean, false, {}}},
                                  std::pair{std::string_view("null"), Seen{Seen::null, false, {}}}}) {
            // The first letters differ, so at most one word is tried and a mismatch further on is
            // final: `nul` at the end of the text gives the EOF fault, `nope` gives "expected
            // ident".
            if (word[0] != peek()) continue;
            for (char w : word) {
                if (at_end()) throw Fault{"EOF while parsing a value"};
                if (peek() != w) throw Fault{"expected ident"};
                advance();
            }
            return seen;
        }
        throw Fault{"expected value"};
    }

    // Checks the JSON form and returns the characters as written. Nothing is converted, so a
    // number of any size passes without overflow.
    std::string read_number() {
        std::size_t start = pos_;
        auto digits = [&] {
            std::size_t n = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                ++n;
            }
            return n;
        };
        if (peek() == '-') advance();
        if (at_end()) throw Fault{"EOF while parsing a value"};
        // A leading zero stands alone: for `01` the number ends after the `0`, and the caller then
        // meets the `1` where it expects a separator or the end.
        if (peek() == '0') {
            advance();
        } else if (digits() == 0) {
            throw Fault{"invalid number"};
        }
        if (peek() == '.') {
            advance();
            if (digits() == 0) throw Fault{"invalid number"};
        }
        if (peek() == 'e' || peek() == 'E') {
            advance();
            if (peek() == '+' || peek() == '-') advance();
            if (digits() == 0) throw Fault{"invalid number"};
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    // Takes exactly four hex digits, in either case, and leaves whatever follows them to the
    // caller.
    std::uint32_t read_hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) throw Fault{"EOF while parsing a string"};
            char c = peek();
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) throw Fault{"invalid escape"};
            advance();
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    }

    std::uint32_t read_unicode_escape() {
        std::uint32_t v = read_hex4();
        // Code points beyond FFFF come as two escapes, high half first, so a low half met here has
        // no partner.
        if (v >= 0xDC00 && v <= 0xDFFF) throw Fault{"lone trailing surrogate in hex escape"};
        if (v < 0xD800 || v > 0xDBFF) return v;
        if (peek() != '\\') throw Fault{"lone leading surrogate in hex escape"};
        advance();
        if (peek() != 'u') throw Fault{"lone leading surrogate in hex escape"};
        advance();
        std::uint32_t low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) throw Fault{"lone leading surrogate in hex escape"};
        return 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
    }


    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
};

template <class F>
auto with_position(std::string_view line, F&& body) -> Result<decltype(body(std::declval<Cursor&>()))> {
    // Declared outside the try block so that the handler still sees it standing where the fault
    // was thrown. Only `Fault` becomes a failed result; other exceptions pass through.
    Cursor cursor(line);
    try {
        return body(cursor);
    } catch (const Fault& fault) {
        return fail(fmt::format("{} at line {} column {}", fault.description, cursor.line(), cursor.column()));
    }
}

Request read_request_object(Cursor& c) {
    Request request;
    bool words = false, dry_run = false, show = false;
    // Called before the value is read, so a repeated member is refused whatever it holds, even the
    // same value again.
    auto once = [](bool& seen, const char* name) {
        if (seen) throw Fault{fmt::format("duplicate field `{}`", name)};
        seen = true;
    };
    c.read_object([&](const std::string& key) {
        if (key == "words") {
            once(words, "words");
            request.words = c.read_words();
        } else if (key == "dryRun") {
            once(dry_run, "dryRun");
            request.dry_run = c.read_bool();
        } else if (key == "show") {
            once(show, "show");
            request.show = c.read_bool();
        } else {
            // Unknown members are allowed but must still be well formed; reading them brings the
            // cursor to the next separator.
            c.read_value();
        }
    });
    // Required even in a show request, which is why `write_request` writes the array also when it
    // is empty.
    if (!words) throw Fault{"missing field `words`"};
    return request;
}

// The positional form: words, dry run, show, where the later ones may be left out. `[["a"],true]`
// sets `words` and `dry_run` and leaves `show` as `Request` starts it.
Request read_request_array(Cursor& c) {
    Request request;
    std::size_t count = 0;
    c.read_array([&](std::size_t i) {
        switch (i) {
            case 0: request.words = c.read_words(); break;
            case 1: request.dry_run = c.read_bool(); break;
            case 2: request.show = c.read_bool(); break;
            // Thrown on reaching a fourth element, before it is read, so the message says 4
            // however long the array is.
            default: throw Fault{"invalid length 4, expected at most 3 elements"};
        }
        count = i + 1;
    });
    if (count == 0) throw Fault{"invalid length 0, expected 1 to 3 elements"};
    return request;
}

// The match is exact, including case; the caller turns nullopt into a fault that quotes the name.
std::optional<LineLevel> level_named(std::string_view name) {
    if (name == "did") return LineLevel::did;
    if (name == "warn") return LineLevel::warn;
    if (name == "error") return LineLevel::error;
    return std::nullopt;
}

std::string_view level_name(LineLevel level) {
    switch (level) {
        case LineLevel::did: return "did";
        case LineLevel::warn: return "warn";
        case LineLevel::error: return "error";
    }
    // Reached only when `level` holds a value outside the cases above.
    return "error";
}

// Appends `text` as a JSON string. Only what JSON requires is escaped; invalid UTF-8 becomes
// U+FFFD so that the reader on the other side never rejects the line.
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Escaping the line feed also protects the framing: `LineReader` ends a message at the
            // first raw one, so text with several lines would otherwise be cut apart.
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) {
                        out += fmt::format("\\u{:04x}", c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // The length that the lead byte promises. A stray continuation byte (80 to BF) falls into
        // the 2 case, where it can't begin valid UTF-8 and is replaced.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // Only one byte is skipped, so a valid character right after a broken one survives. A
            // cut-off E2 82 at the end of the text gives two replacement characters.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out.push_back('"');
}

}  // namespace

PathEnvironment current_path_environment() {
    // Filled by position with five values of one type in a row, so swapping two would still
    // compile; keep the order in step with the members of `PathEnvironment`.
    return PathEnvironment{env("XDG_DATA_HOME"), env("HOME"),          passwd_home(),
                           env("TMPDIR"),        env("XDG_RUNTIME_DIR"), static_cast<std::uint32_t>(::geteuid())};
}

// The first usable source wins: XDG_DATA_HOME, HOME, the user database, TMPDIR, then `/tmp`. A
// relative XDG_DATA_HOME is passed over, as its meaning would change with the working folder.
std::filesystem::path socket_folder_owner(const PathEnvironment& e) {
    std::filesystem::path data;
    if (e.xdg_data_home && e.xdg_data_home->starts_with('/')) {
        data = *e.xdg_data_home;
    } else if (e.home && !e.home->empty()) {
        data = std::filesystem::path(*e.home) / ".local" / "share";
    } else if (e.passwd_home && !e.passwd_home->empty()) {
        data = std::filesystem::path(*e.passwd_home) / ".local" / "share";
    } else if (e.tmpdir && !e.tmpdir->empty()) {
        data = *e.tmpdir;
    } else {
        data = "/tmp";
    }
    return data / "org.zorvi-mesh.app";
}

// The strict comparison keeps one byte of `sun_path` for the terminating NUL: with 108 bytes, as
// on Linux, paths of up to 107 bytes fit.
bool fits_socket_address(const std::filesystem::path& path) {
    return !path.native().empty() && path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

// Client and server meet only if both derive the same path, so they need the same values in `e`.
// For the short name the data folder is normalised before hashing, which makes `/a//b` and `/a/b`
// agree.
std::filesystem::path socket_path(const PathEnvironment& e) {
    const std::filesystem::path data = socket_folder_owner(e);
    // With HOME as `/home/u` and no XDG_DATA_HOME this is
    // `/home/u/.local/share/org.zorvi-mesh.app/run/zorvi.sock`, 54 bytes, which fits and is used
    // as it is.
    std::filesystem::path path = data / "run" / "zorvi.sock";
    if (fits_socket_address(path)) return path;
    // Too long for a socket address: a short path of this user's that every party derives from the
    // same data folder, so a second start still finds the first.
    const std::string name = "zorvi-" + folder_digest(data.lexically_normal().native()) + ".sock";
    if (e.xdg_runtime_dir && e.xdg_runtime_dir->starts_with('/')) {
        path = std::filesystem::path(*e.xdg_runtime_dir) / "org.zorvi-mesh.app" / name;
        if (fits_socket_address(path)) return path;
    }
    // Needs no length check: even with a ten-digit user id the path has 78 bytes. The id keeps
    // users apart in the shared `/tmp`.
    return std::filesystem::path("/tmp") / fmt::format("org.zorvi-mesh.app-{}", e.uid) / name;
}

// Reads the environment anew on each call, so a variable changed in between can change the path.
std::filesystem::path socket_path() { return socket_path(current_path_environment()); }

Result<Request> read_request(std::string_view line) {
    return with_position(line, [](Cursor& c) {
        c.expect_value_start();
        Request request;
        if (c.peek() == '{') {
            request = read_request_object(c);
        } else if (c.peek() == '[') {
            request = read_request_array(c);
        } else {
            invalid_type(c.read_value(), "a request object or array");
        }
        // Without this, `{"words":[]} x` would be accepted and its tail ignored.
        c.expect_end();
        return request;
    });
}

// Members are written even when false or empty, and no line feed is added. Words `a` and `b` with
// both flags off give `{"words":["a","b"],"dryRun":false,"show":false}`.
std::string write_request(const Request& request) {
    std::string out = "{\"words\":[";
    for (std::size_t i = 0; i < request.words.size(); ++i) {
        if (i) out.push_back(',');
        append_json_string(out, request.words[i]);
    }
    out += "],\"dryRun\":";
    out += request.dry_run ? "true" : "false";
    out += ",\"show\":";
    out += request.show ? "true" : "false";
    out += "}";
    return out;
}

Result<Reply> read_reply(std::string_view line) {
    return with_position(line, [](Cursor& c) -> Reply {
        c.expect_value_start();
        if (c.peek() != '{') invalid_type(c.read_value(), "a reply object");
        // Which members matter depends on `type`, which may come last: keep them raw until then.
        std::optional<Seen> type, level, text, ok;
        c.read_object([&](const std::string& key) {
            std::optional<Seen>* slot = key == "type"    ? &type
                                        : key == "level" ? &level
                                        : key == "text"  ? &text
                                        : key == "ok"    ? &ok
                                                         : nullptr;
            if (!slot) {
                c.read_value();
                return;
            }
            // An empty slot means the member was absent, while one of kind null means it was sent
            // as `null`; the first gives "missing field" below, the second "invalid type".
            if (*slot) throw Fault{fmt::format("duplicate field `{}`", key)};
            *slot = c.read_value();
        });
        auto string_member = [](const std::optional<Seen>& s, const char* name) {
            if (!s) throw Fault{fmt::format("missing field `{}`", name)};
            if (s->kind != Seen::string) invalid_type(*s, "a string");
            return s->text;
        };
        // The object has been consumed by now, so faults about its members carry the column after
        // the closing brace, not that of the member.
        std::string kind = string_member(type, "type");
        Reply reply;
        // Members of the other kind are not looked at: an `ok` of whatever type in a line reply
        // changes nothing, as long as it is valid JSON and not repeated.
        if (kind == "line") {
            std::string name = string_member(level, "level");
            auto l = level_named(name);
            if (!l) throw Fault{fmt::format("unknown variant `{}`, expected one of `did`, `warn`, `error`", name)};
            reply = ReplyLine{*l, string_member(text, "text")};
        } else if (kind == "done") {
            if (!ok) throw Fault{"missing field `ok`"};
            if (ok->kind != Seen::boolean) invalid_type(*ok, "a boolean");
            reply = ReplyDone{ok->flag};
        } else {
            throw Fault{fmt::format("unknown variant `{}`, expected `line` or `done`", kind)};
        }
        c.expect_end();
        return reply;
    });
}

// A warning with the text `low` gives `{"type":"line","level":"warn","text":"low"}`, without a
// line feed. Only the text needs escaping, as the level is one of three fixed words.
std::string write_reply(const Reply& reply) {
    std::string out;
    if (auto* line = std::get_if<ReplyLine>(&reply)) {
        out = "{\"type\":\"line\",\"level\":\"";
        out += level_name(line->level);
        out += "\",\"text\":";
        append_json_string(out, line->text);
        out += "}";
    } else {
        out = std::get<ReplyDone>(reply).ok ? "{\"type\":\"done\",\"ok\":true}" : "{\"type\":\"done\",\"ok\":false}";
    }
    return out;
}


}  // namespace zorvi::ipc
