#pragma once

#include <concepts>
#include <limits>
#include <string_view>

#include "util/error.hpp"

namespace zorvi::script {

// A decimal integer of type T: an optional "+" (or "-" for signed types), then ASCII digits only.
// Digits are taken left to right, so the first fault met decides the sentence.
template <std::integral T>
Result<T> parse_integer(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    bool negative = false;
    if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) return fail("invalid digit found in string");
    }
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const T digit = static_cast<T>(c - '0');
        // Negative numbers build downwards so that the type's minimum is reachable.
        if (negative) {
            if (value < (std::numeric_limits<T>::min() + digit) / 10) return fail("number too small to fit in target type");
            value = static_cast<T>(value * 10 - digit);
        } else {
            if (value > (std::numeric_limits<T>::max() - digit) / 10) return fail("number too large to fit in target type");
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

}  // namespace zorvi::script
