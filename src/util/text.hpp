#pragma once

#include <string_view>

namespace zorvi {

// `text` without the ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at either end.
constexpr std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace zorvi
