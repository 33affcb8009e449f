#include "script/schema/names.hpp"

#include <locale.h>
#include <wctype.h>

#include "util/utf8.hpp"

namespace zorvi::script {

namespace {

// Length of the UTF-8 sequence that starts with `lead`, or 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Upper-cases the character at the start of `text` onto `out` and returns the bytes it took.
// Non-ASCII letters use the C.UTF-8 locale's case table (so ı gives I); text that is not UTF-8
// is copied as it stands.
std::size_t append_upper(std::string& out, std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) {
        out += (lead >= 'a' && lead <= 'z') ? static_cast<char>(lead - 'a' + 'A') : static_cast<char>(lead);
        return 1;
    }
    const std::size_t len = sequence_length(lead);
    const std::string_view seq = text.substr(0, len);
    if (len == 0 || seq.size() < len || !is_valid_utf8(seq)) {
        out += static_cast<char>(lead);
        return 1;
    }
    char32_t c = lead & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
    append_utf8(out, c);
    return len;
}

}  // namespace

std::string camel_to_snake(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            if (i != 0) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

std::string snake_to_camel(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool after_underscore = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '_') {
            after_underscore = true;
            ++i;
        } else if (after_underscore) {
            after_underscore = false;
            i += append_upper(out, text.substr(i));
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace zorvi::script
