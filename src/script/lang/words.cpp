/*
 * Turns script source into numbered, indented lines of words. read_script_lines cuts the text at
 * line feeds, measures the indent and looks at the first word: "say" and "log" keep the rest as
 * one raw text, while other lines go through split_words. The colon rule then runs on the words,
 * and lines with none left are dropped. The first unclosed quote ends the whole reading with its
 * line number.
 */
#include "script/lang/words.hpp"

#include "script/lang/text.hpp"
#include "util/text.hpp"

namespace zorvi::script {

// Quoted and unquoted pieces that touch form one word: ab'c d' gives "abc d". Only white space, a
// comment or the end of the line closes a word.
std::expected<std::vector<std::string>, std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // an empty pair of quotes still makes a word
    std::size_t i = 0;
    auto end_word = [&] {
        if (in_word) words.push_back(std::move(word));
        // A moved-from string has no certain content, so it is cleared before the next word is
        // built in it.
        word.clear();
        in_word = false;
    };
    while (i < line.size()) {
        const char c = line[i];
        if (std::size_t ws = whitespace_length_at(line, i)) {
            end_word();
            i += ws;
        } else if (c == '\'') {
            auto close = line.find('\'', i + 1);
            if (close == std::string_view::npos) return std::unexpected(std::string("unclosed ' quote"));
            word.append(line.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            in_word = true;
            for (++i;; ++i) {
                if (i >= line.size()) return std::unexpected(std::string("unclosed \" quote"));
                const char q = line[i];
                if (q == '"') break;
                // A backslash before another character stays in the text, so "\n" in double quotes
                // remains two characters.
                if (q == '\\' && i + 1 < line.size()) {
                    const char next = line[i + 1];
                    if (next == '"' || next == '$' || next == '\\' || next == '`') {
                        word.push_back(next);
                        // Steps over the backslash; the loop's own increment then passes the
                        // escaped character, so an escaped quote can't close the string.
                        ++i;
                        continue;
                    }
                }
                word.push_back(q);
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) break;  // nothing left to escape
            // Takes the whole character, which may be several bytes, so that it isn't split. An
            // escaped space or "#" becomes part of the word this way.
            const std::size_t n = char_length_at(line, i + 1);
            word.append(line.substr(i + 1, n));
            in_word = true;
            i += 1 + n;
        } else if (c == '#' && !in_word) {
            break;
        } else {
            word.push_back(c);
            in_word = true;
            ++i;
        }
    }
    end_word();
    return words;
}

namespace {

bool is_say_or_log(std::string_view lowered) { return lowered == "say" || lowered == "log"; }

// One pair of matching quotes around the whole text is removed; nothing inside is read.
std::string raw_text(std::string_view text) {
    text = trim_unicode_space(text);
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

// A trailing ":" is forgiven ("when message:", "else:"), except on command lines, whose values
// may end in one.
void apply_colon_rule(std::vector<std::string>& words) {
    if (words.empty()) return;
    const std::string& first = words.front();
    if (first == "meshtastic" || first == "zorvi" || first.starts_with("--")) return;
    std::string& last = words.back();
    if (!last.ends_with(':')) return;
    last.pop_back();
    // A ":" standing alone as the last word disappears entirely, which can leave the line empty
    // and so dropped.
    if (last.empty()) words.pop_back();
}

}  // namespace

std::expected<std::vector<ScriptLine>, LineError> read_script_lines(std::string_view source) {
    std::vector<ScriptLine> lines;
    std::size_t number = 0;
    // The bound includes source.size() so that the piece after the last line feed is read too; pos
    // then becomes size + 1 and ends the loop.
    for (std::size_t pos = 0; pos <= source.size();) {
        ++number;
        auto lf = source.find('\n', pos);
        std::string_view text = source.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? source.size() + 1 : lf + 1;
        if (lf != std::string_view::npos && text.ends_with('\r')) text.remove_suffix(1);

        ScriptLine line{.words = {}, .line = number, .indent = 0};
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t ws = whitespace_length_at(text, i);
            if (!ws) break;
            line.indent += text[i] == '\t' ? 4 : 1;
            i += ws;
        }
        // The first word is found without reading quotes, because split_words would refuse a line
        // such as "say it's late" for its unclosed quote.
        std::size_t first_end = i;
        while (first_end < text.size() && !whitespace_length_at(text, first_end))
            first_end += char_length_at(text, first_end);
        const std::string first = ascii_lower(text.substr(i, first_end - i));

        if (is_say_or_log(first)) {
            line.words = {first, raw_text(text.substr(first_end))};
        } else {
            auto words = split_words(text);
            if (!words) return std::unexpected(LineError{std::move(words.error()), number});
            line.words = std::move(*words);
        }
        apply_colon_rule(line.words);
        // Dropped lines have already been counted, so line numbers still match the source.
        if (!line.words.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace zorvi::script
