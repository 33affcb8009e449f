// The script reader: whatever text arrives, it gives a tree that keeps the language's promises
// or one fault on a line that exists, and the words of a line read back from their quoted form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "script/lang/describe.hpp"
#include "script/lang/parse_script.hpp"
#include "script/lang/values.hpp"
#include "script/lang/words.hpp"

namespace s = zorvi::script;

namespace {

// Feeds each input to both parse_script and split_words and traps when a promise is broken, which
// the fuzzer reports as a crash. A parsed script is walked from its startup statements and
// handlers down into nested If branches, checking lines, times, durations and descriptions on the
// way. The line checks share line_count, which must be set from the current input before any
// result is checked.
std::size_t line_count = 0;

void check_line(std::size_t line) {
    if (line < 1 || line > line_count) __builtin_trap();
}

// Times are minutes after midnight, so 23:59 is 1439 and 1440 is already out of range.
void check_time(s::TimeOfDay t) {
    if (t >= 24 * 60) __builtin_trap();
}

void check_duration(s::Duration d) {
    if (d == 0 || d > s::max_duration) __builtin_trap();
}

void check_condition(const s::Condition& c) {
    if (describe_condition(c).empty()) __builtin_trap();
    if (const auto* t = std::get_if<s::Condition::TimeBetween>(&c.value)) check_time(t->start), check_time(t->end);
    if (const auto* h = std::get_if<s::Condition::HeardWithin>(&c.value)) check_duration(h->duration);
    if (const auto* f = std::get_if<s::Condition::SilentFor>(&c.value)) check_duration(f->duration);
}

// Calls itself for both branches of an If, so the stack it needs grows with the nesting the parser
// lets through.
void check_statements(const std::vector<s::Statement>& list) {
    for (const auto& st : list) {
        std::visit(
            [](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                check_line(v.line);
                if constexpr (std::is_same_v<T, s::Statement::Command>) {
                    if (v.words.empty()) __builtin_trap();
                } else if constexpr (std::is_same_v<T, s::Statement::Wait>) {
                    check_duration(v.duration);
                } else if constexpr (std::is_same_v<T, s::Statement::If>) {
                    check_condition(v.condition);
                    // Only the first branch must hold something; an empty otherwise is allowed.
                    if (v.then.empty()) __builtin_trap();
                    check_statements(v.then);
                    check_statements(v.otherwise);
                }
            },
            st.value);
    }
}

void check_trigger(const s::Trigger& t) {
    if (describe_trigger(t).empty()) __builtin_trap();
    if (const auto* e = std::get_if<s::Trigger::Every>(&t.value)) {
        check_duration(e->interval);
        // A repeating trigger has a floor of 60, on top of the limits that other durations share.
        if (e->interval < 60) __builtin_trap();
    }
    if (const auto* d = std::get_if<s::Trigger::Daily>(&t.value)) check_time(d->time);
    if (const auto* w = std::get_if<s::Trigger::Weekly>(&t.value)) {
        check_time(w->time);
        if (w->weekday > 6) __builtin_trap();
    }
}

// A form of the word that split_words reads back as exactly that word.
std::string quoted(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        // These four characters get a backslash inside the quotes, so a$b becomes "a\$b". An empty
        // word becomes a bare pair of quotes and is not lost.
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    line_count = static_cast<std::size_t>(std::count(source.begin(), source.end(), '\n')) + 1;

    auto parsed = s::parse_script(source);
    if (!parsed) {
        check_line(parsed.error().line);
        if (parsed.error().message.empty()) __builtin_trap();
    } else {
        check_statements(parsed->startup);
        for (const auto& h : parsed->handlers) {
            check_line(h.line);
            check_trigger(h.trigger);
            // A handler must do something, whereas the startup list above may be empty.
            if (h.body.empty()) __builtin_trap();
            check_statements(h.body);
        }
        const s::ParsedScript copy = *parsed;
        // The copy must equal its source all the way down, nested statements included.
        if (!(copy == *parsed)) __builtin_trap();
    }

    auto words = s::split_words(source);
    // Text that cannot be split is accepted as it is; only successful splits have to survive being
    // quoted and split again.
    if (words) {
        std::string again;
        // The space keeps neighbouring quoted words from running together. With no words the
        // string stays empty and must split into an empty list again.
        for (const auto& w : *words) again += quoted(w) + " ";
        auto back = s::split_words(again);
        if (!back || *back != *words) __builtin_trap();
    }
    return 0;
}
