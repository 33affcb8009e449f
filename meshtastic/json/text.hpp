#pragma once

// Our own JSON text: the number forms, float digits, escaping and layout of the Meshtastic JSON
// mapping, for text written straight from records and for text made from a JSON value.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvi::meshtastic::json {

// Shortest digits that read back as the same value; whole values keep ".0"; magnitudes far from 1
// get an exponent: signed for 32-bit floats ("1e-7", "1.5e+20"), as the command line prints
// them, and "1.5e20" for 64-bit values. Non-finite values are the caller's business (null).
void append_float(std::string& out, float v);
void append_double(std::string& out, double v);
std::string float_text(double v);

// Quotes a string: only '"', '\\' and 0x00-0x1F are escaped; other bytes go out as they are.
void append_quoted(std::string& out, std::string_view s);

// Appends one token at a time with the separators and indentation of the compact form or of the
// indented form (two spaces a level, a colon and one space after each name).
class TextWriter {
public:
    explicit TextWriter(bool pretty = false) : pretty_(pretty) { out_.reserve(128); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name) {
        separate();
        append_quoted(out_, name);
        out_ += pretty_ ? ": " : ":";
        after_key_ = true;
    }
    void null() { token("null"); }
    void boolean(bool v) { token(v ? "true" : "false"); }
    void uint(std::uint64_t v);
    void sint(std::int64_t v);
    void float32(float v);
    void float64(double v);
    void string(std::string_view s) {
        separate();
        append_quoted(out_, s);
    }
    // A string whose text needs no escaping (base64, decimal digits, enum names).
    void plain_string(std::string_view s) {
        separate();
        out_ += '"';
        out_ += s;
        out_ += '"';
    }
    std::string& buffer() { return out_; }
    std::string take() { return std::move(out_); }

private:
    void token(std::string_view t) {
        separate();
        out_ += t;
    }
    void separate();
    void open(char c);
    void close(char c);
    void newline();

    std::string out_;
    bool pretty_;
    bool after_key_ = false;
    bool first_ = true;  // nothing written yet at the current level
    int depth_ = 0;
};

// Text of a JSON value in the mapping's forms: members in the value's order (by name), integers
// as they are, 64-bit floats in their shortest form, NaN and infinities as null.
void write_value(TextWriter& w, const nlohmann::json& v);
std::string to_text(const nlohmann::json& v);
std::string to_pretty_text(const nlohmann::json& v);

}  // namespace zorvi::meshtastic::json
