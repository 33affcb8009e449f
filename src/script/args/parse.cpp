/*
 * Turns the words of a command line into values grouped by option key, plus the sequence in which
 * the options came. parse_command_line() walks the words once: it splits off any "=" text, lets
 * resolve() find the table entry, takes as many values as the entry's arity asks for, and files
 * them under the key. is_option_word() decides where values end, and it leans on
 * parse_decimal_number() so that negative numbers count as values. The first error ends the parse
 * with a message and no partial result. The ParsedArgs accessors then read the stored occurrences
 * back.
 */
#include "script/args/parse.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace zorvi::script {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The size test must come first, since std::equal takes its length from a alone. The casts
    // keep bytes above 127 from reaching tolower as negative values, which it does not allow.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view s, std::size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
}

// Digits with an optional point, at least one digit in all, then an optional exponent.
bool is_finite_form(std::string_view s) {
    std::size_t i = skip_digits(s, 0);
    std::size_t digits = i;
    if (i < s.size() && s[i] == '.') {
        std::size_t after = skip_digits(s, i + 1);
        // Counts the digits behind the point: in "12.5" the point is at 2 and after is 4, which
        // adds 1 to the 2 before it. Thus "5." and ".5" pass, while "." has none and fails.
        digits += after - i - 1;
        i = after;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t after = skip_digits(s, i);
        // An exponent needs a digit of its own, so "1e" and "1e+" are refused.
        if (after == i) return false;
        i = after;
    }
    return i == s.size();
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    // The sign is taken off here because from_chars accepts no leading "+". A second sign, as in
    // "--5", stays in the body and fails every form below.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double value = 0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(body, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else if (is_finite_form(body)) {
        // Out-of-range values round to infinity or zero, as a text-to-double conversion does.
        auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
        if (ec == std::errc::result_out_of_range) {
            bool huge = false;
            auto e = body.find_first_of("eE");
            // Reading one past the "e" stays in bounds, as is_finite_form() has required a digit
            // after it. "1e400" becomes infinity and "1e-400" becomes zero.
            if (e != std::string_view::npos) huge = body[e + 1] != '-';
            else huge = true;
            value = huge ? std::numeric_limits<double>::infinity() : 0.0;
        } else if (ec != std::errc{} || end != body.data() + body.size()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A lone "-" and an empty word are values; "-5x" is an option word because it is not a number as a
// whole.
bool is_option_word(std::string_view word) {
    return word.size() >= 2 && word.front() == '-' && !parse_decimal_number(word);
}


// An absent key yields a shared empty list, so callers can loop without a presence check.
const std::vector<ParsedArgs::Occurrence>& ParsedArgs::all(std::string_view key) const {
    static const std::vector<Occurrence> none;
    auto it = values.find(key);
    return it == values.end() ? none : it->second;
}

bool ParsedArgs::contains(std::string_view key) const { return values.find(key) != values.end(); }

// Takes the first word of the last occurrence. A flag stores an occurrence without words, so it
// gives none here although contains() is true.
std::optional<std::string> ParsedArgs::value(std::string_view key) const {
    const auto& occurrences = all(key);
    if (occurrences.empty() || occurrences.back().empty()) return std::nullopt;
    return occurrences.back().front();
}

// An absent value is a success holding none; text that is present but not a number is the error.
Result<std::optional<double>> ParsedArgs::number(std::string_view key) const {
    auto text = value(key);
    if (!text) return std::optional<double>{};
    auto n = parse_decimal_number(*text);
    if (!n) return fail(fmt::format("--{} needs a number", key));
    return std::optional<double>{*n};
}

namespace {

using ParseResult = std::expected<ParsedArgs, std::string>;

// The text after "=" may be a password or a key: once handed on, its buffer is cleared, since a
// short text moved out of it leaves its characters behind.
struct ClearedAfterUse {
    std::optional<std::string>& text;
    ~ClearedAfterUse() {
        // Moving the string out leaves the optional engaged, so this still runs then. It clears
        // the capacity, not the size, because a moved-from string may report a length of zero.
        if (text) sodium_memzero(text->data(), text->capacity());
    }
};

// An exact name wins over longer ones, so "--qr" is not ambiguous with "--qr-all". Short names
// must match in full; long ones may be cut short.
std::expected<const CliOption*, std::string> resolve(std::string_view written) {
    auto table = option_table();
    for (const auto& option : table)
        if (std::find(option.names.begin(), option.names.end(), written) != option.names.end()) return &option;
    if (!written.starts_with("--")) return std::unexpected(fmt::format("unrecognized argument: {}", written));

    std::vector<const CliOption*> candidates;
    for (const auto& option : table) {
        bool matches = std::any_of(option.names.begin(), option.names.end(), [written](std::string_view name) {
            return name.starts_with("--") && name.starts_with(written);
        });
        // Options are collected, not names: "--set-is-unm" fits both spellings of one option and
        // still resolves.
        if (matches) candidates.push_back(&option);
    }
    if (candidates.empty()) return std::unexpected(fmt::format("unrecognized argument: {}", written));
    if (candidates.size() == 1) return candidates.front();
    std::vector<std::string_view> names;
    for (const auto* option : candidates)
        for (auto name : option->names)
            if (name.starts_with(written)) names.push_back(name);
    return std::unexpected(fmt::format("ambiguous option: {} could match {}", written, fmt::join(names, ", ")));
}

}  // namespace

std::expected<ParsedArgs, std::string> parse_command_line(const std::vector<std::string>& words) {
    ParsedArgs args;
    std::size_t at = 0;
    while (at < words.size()) {
        const std::string& word = words[at];
        if (!is_option_word(word))
            return std::unexpected(fmt::format("unexpected value {} (options start with --)", word));

        std::string_view written = word;
        std::optional<std::string> explicit_value;
        // Declared after explicit_value, so it is destroyed first, at the end of each pass and on
        // early returns alike.
        const ClearedAfterUse clear_value{explicit_value};
        auto eq = word.find('=');
        // Splits at the first "=", so "--set=a=b" gives the value "a=b". A short option is not
        // split: "-s=x" is looked up whole.
        if (eq != std::string::npos && eq >= 2 && word.starts_with("--")) {
            written = std::string_view(word).substr(0, eq);
            explicit_value = word.substr(eq + 1);
        }
        auto resolved = resolve(written);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        const CliOption& option = **resolved;
        ++at;

        ParsedArgs::Occurrence values;
        // Room for every value of the fixed kinds, so no copy of one is left behind by growing.
        values.reserve(2);
        // Moves the shared position past n values, failing when the words run out or an option
        // word comes first.
        auto collect = [&](std::size_t n) -> std::expected<void, std::string> {
            for (std::size_t i = 0; i < n; ++i) {
                if (at >= words.size() || is_option_word(words[at]))
                    return std::unexpected(
                        fmt::format("{}: expected {} argument{}", option.display_name(), n, n == 1 ? "" : "s"));
                values.push_back(words[at++]);
            }
            return {};
        };
        std::expected<void, std::string> taken;
        switch (option.kind.arity()) {
        case Arity::flag:
            if (explicit_value)
                return std::unexpected(fmt::format("{}: ignored explicit argument", option.display_name()));
            break;
        case Arity::one:
            if (explicit_value) values.push_back(std::move(*explicit_value));
            else taken = collect(1);
            break;
        case Arity::two:
            if (explicit_value) {
                values.push_back(std::move(*explicit_value));
                taken = collect(1);
            } else {
                taken = collect(2);
            }
            break;
        // Order of preference: the "=" text, the next word if it is a value, the default, else an
        // occurrence without words.
        case Arity::optional:
            if (explicit_value) values.push_back(std::move(*explicit_value));
            else if (at < words.size() && !is_option_word(words[at])) values.push_back(words[at++]);
            else if (option.default_value) values.emplace_back(*option.default_value);
            break;
        case Arity::list:
            if (explicit_value) values.push_back(std::move(*explicit_value));
            while (at < words.size() && !is_option_word(words[at])) values.push_back(words[at++]);
            break;
        }
        if (!taken) return std::unexpected(std::move(taken.error()));

        std::string key(option.key);
        auto& occurrences = args.values[key];
        // The last use of a non-repeatable option replaces earlier ones, yet order still gains an
        // entry per use: "--dest a --dest b" keeps just "b" but lists "dest" twice.
        if (!option.kind.repeatable()) occurrences.clear();
        occurrences.push_back(std::move(values));
        args.order.push_back(std::move(key));
    }
    return args;
}

}  // namespace zorvi::script
