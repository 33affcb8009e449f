#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::script {

// Shell-like words of one line: white space separates, single quotes take everything literally,
// double quotes take \" \$ \\ \` as escapes, a backslash outside quotes takes the next character,
// and a "#" that starts a word ends the line. Fails with the unclosed-quote message.
std::expected<std::vector<std::string>, std::string> split_words(std::string_view line);

// One source line that holds words, as the block structure sees it.
struct ScriptLine {
    std::vector<std::string> words;  // never empty
    std::size_t line = 0;            // 1-based
    std::size_t indent = 0;          // columns of leading white space, a TAB counting 4
    friend bool operator==(const ScriptLine&, const ScriptLine&) = default;
};

// A line's fault while reading: the message and its line number.
struct LineError {
    std::string message;
    std::size_t line = 0;
};

// Cuts the source into lines (LF, a CR before it dropped), reads each line's words ("say" and
// "log" keep their text raw) and applies the colon rule; lines left without words are dropped.
std::expected<std::vector<ScriptLine>, LineError> read_script_lines(std::string_view source);

}  // namespace zorvi::script
