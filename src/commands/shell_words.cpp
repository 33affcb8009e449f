/*
 * Makes single shell words out of arbitrary text and builds the destination option from a node
 * number.
 */
#include "commands/shell_words.hpp"

#include <fmt/format.h>

namespace zorvi::commands {
namespace {

bool plain_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.,:/+=@").find(c) != std::string_view::npos;
}

}  // namespace

// Plain words stay bare; an empty word gets quotes, or the shell would drop the argument.
std::string shell_quote(std::string_view word) {
    bool plain = !word.empty();
    for (char c : word) plain = plain && plain_char(c);
    if (plain) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // Single quotes cannot hold a quote, so it closes, escapes and reopens: it's becomes
        // 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string dest_suffix(std::optional<std::uint32_t> dest) {
    if (!dest) return {};
    // Node 0x1234 gives '!00001234', quoted because ! is not a plain character.
    return " --dest " + shell_quote(fmt::format("!{:08x}", *dest));
}

}  // namespace zorvi::commands
