#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zorvi::script {

// One parsed command line, stored by option key.
struct ParsedArgs {
    using Occurrence = std::vector<std::string>;

    // The keys in the order their options appear, one entry per occurrence.
    std::vector<std::string> order;
    // Each given option's occurrences: only the last for a non-repeatable option, every one in
    // order for a repeatable one.
    std::map<std::string, std::vector<Occurrence>, std::less<>> values;

    // Every kept occurrence of the option; empty when it is absent.
    const std::vector<Occurrence>& all(std::string_view key) const;
    bool contains(std::string_view key) const;
    // The first value of the last occurrence; none when absent or without a value.
    std::optional<std::string> value(std::string_view key) const;
    // `value` read as a decimal number; none without a value; "--{key} needs a number" when the
    // value is not one.
    Result<std::optional<double>> number(std::string_view key) const;
};

}  // namespace zorvi::script
