#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::script {

// How many value words an option takes.
enum class Arity : std::uint8_t { flag = 0, one = 1, two = 2, optional = 3, list = 4 };

// An arity and a repeatable flag, stored together as arity | repeatable << 8, so the kinds of the
// table read 0, 1, 3, 4, 257 and 258.
struct OptionKind {
    std::uint16_t bits = 0;

    constexpr Arity arity() const { return static_cast<Arity>(bits & 0xFF); }
    constexpr bool repeatable() const { return (bits >> 8) != 0; }
    friend constexpr bool operator==(OptionKind, OptionKind) = default;
};

// One option the command line understands.
struct CliOption {
    // Taken by an optional-value option when no value follows.
    std::optional<std::string_view> default_value;
    // Every full word that names the option, in table order ("-h", "--help").
    std::vector<std::string_view> names;
    // What parsed lines store and every other part asks for ("ch_index").
    std::string_view key;
    OptionKind kind;

    // The first "--" name: how the parser's messages call the option.
    std::string_view display_name() const;
};

// The 101 options in their fixed order, which is also the order ambiguity messages list them in.
std::span<const CliOption> option_table();

// The entry of `key`; none for a key the table does not hold.
const CliOption* find_option(std::string_view key);

// An option as messages name it whatever the user typed: "--" and the key with dashes.
std::string option_label(std::string_view key);

}  // namespace zorvi::script
