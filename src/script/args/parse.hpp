#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/args/option_table.hpp"
#include "script/args/parsed_args.hpp"

namespace zorvi::script {

// The whole text as a decimal floating-point number: an optional sign, then digits with an
// optional point and exponent, or "inf", "infinity" or "nan" in any case. None otherwise.
std::optional<double> parse_decimal_number(std::string_view text);

// A word that names an option rather than being a value: at least two bytes, a leading "-", and
// not a number ("-5" and "-inf" are values).
bool is_option_word(std::string_view word);

// Reads the words of one command line (program name already removed) against the option table.
// Pure; the error is the parser's message text.
std::expected<ParsedArgs, std::string> parse_command_line(const std::vector<std::string>& words);

}  // namespace zorvi::script
