/*
 * Checks how script text is cut into words and lines, by turning each result into one short string
 * and comparing it with a table row. show_words flattens a single split, with its words or its
 * error; show_line does the same for a whole source, adding line number and indent. Both put
 * brackets around words, so an empty word and a missing word look different. The two tests share
 * the Row type, whose name field labels a failure.
 */
#include "script/lang/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zorvi::script;

namespace {

// Words joined by "|", each in brackets so empty words show; or the error message.
std::string show_words(const std::expected<std::vector<std::string>, std::string>& words) {
    // An error and a word list share one string, so a row can expect either without a second
    // field.
    if (!words) return "error: " + words.error();
    std::string out;
    // No words at all gives an empty string, while one empty word gives "[]"; the comment-only and
    // empty-quotes rows depend on that difference.
    for (const auto& w : *words) out += "[" + w + "]";
    return out;
}

struct Row {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(SplitWords, CutsShellLikeWords) {
    const Row rows[] = {
        {"plain words", "meshtastic  --info", "[meshtastic][--info]"},
        {"touching quoted parts make one word", "ab'c d'e", "[abc de]"},
        {"empty single quotes", "a '' b", "[a][][b]"},
        {"empty double quotes", "\"\"", "[]"},
        {"single quotes take everything", R"('a\"b $x #c')", R"([a\"b $x #c])"},
        {"double-quote escapes", R"("\" \$ \\ \`")", R"([" $ \ `])"},
        {"other escapes in double quotes are kept", R"("a\nb\x")", R"([a\nb\x])"},
        {"backslash outside quotes", R"(a\ b \'c\")", R"([a b]['c"])"},
        {"trailing backslash adds nothing", "a \\", "[a]"},
        {"backslash takes a whole character", "a\\\u3000b", "[a\u3000b]"},
        {"comment at the start of a word", "--info # a comment", "[--info]"},
        {"comment right after the words' end", "a #", "[a]"},
        {"hash inside a word", "a#b c#", "[a#b][c#]"},
        {"quoted hash at the start of a word", "\"#tag\" x", "[#tag][x]"},
        {"escaped hash", "\\#tag", "[#tag]"},
        {"hash after empty quotes", "''#x", "[#x]"},
        {"only a comment", "  # nothing", ""},
        {"no-break space separates", "a\u00A0b", "[a][b]"},
        {"ideographic space separates", "a\u3000b", "[a][b]"},
        {"line separator and next line separate", "a\u2028b\u0085c", "[a][b][c]"},
        {"zero width space does not", "a\u200Bb", "[a\u200Bb]"},
        {"tabs and form feeds", "\ta\v\fb ", "[a][b]"},
        {"unclosed single quote", "say 'hi", "error: unclosed ' quote"},
        {"unclosed double quote", "x \"hi\\\"", "error: unclosed \" quote"},
        {"stray bytes are kept", "a\xC2 b\xFF", "[a\xC2][b\xFF]"},
    };
    for (const auto& row : rows) EXPECT_EQ(show_words(split_words(row.input)), row.expected) << row.name;
}

// One line in, its words (and indent) as the block structure sees them, or the line's error.
std::string show_line(const std::string& source) {
    auto lines = read_script_lines(source);
    if (!lines) return "Line " + std::to_string(lines.error().line) + ": " + lines.error().message;
    std::string out;
    for (const auto& line : *lines) {
        // Each line reads line/indent:[word]..., so a stop indented by two on the second line
        // becomes "2/2:[stop]".
        out += std::to_string(line.line) + "/" + std::to_string(line.indent) + ":";
        for (const auto& w : line.words) out += "[" + w + "]";
        out += " ";
    }
    // Drops the separator after the last line; the check is needed because pop_back on an empty
    // string is undefined.
    if (!out.empty()) out.pop_back();
    return out;
}

TEST(ReadScriptLines, ReadsRawTextsAppliesTheColonRuleAndCountsColumns) {
    // Order matters in the say and log rows: the outer quotes go first and one final colon after
    // them, so 'Time:' ends as Time. Indents are added up without tab stops: a space and a tab
    // give 1 + 4 = 5, and an ideographic space counts 1.
    const Row rows[] = {
        {"say keeps its quotes' inside", "say 'don't'", "1/0:[say][don't]"},
        {"one pair of quotes removed", "say 'a' and 'b'", "1/0:[say][a' and 'b]"},
        {"double quotes too, nothing escaped", R"(log "a \" b")", R"(1/0:[log][a \" b])"},
        {"mismatched quotes stay", "say 'a\"", "1/0:[say]['a\"]"},
        {"a lone quote stays", "say '", "1/0:[say][']"},
        {"no comment in a log", "log # not a comment", "1/0:[log][# not a comment]"},
        {"log of a lone colon is empty", "log :", "1/0:[log]"},
        {"say alone is empty", "say", "1/0:[say][]"},
        {"keyword any case, text trimmed", "  SAY\u3000 hello  there\u00A0 ", "1/2:[say][hello  there]"},
        {"colon after the quotes removed", "say 'Time:'", "1/0:[say][Time]"},
        {"glued to the keyword it is no say line", "say'x'", "1/0:[sayx]"},
        {"comment after a command", "meshtastic --info # comment", "1/0:[meshtastic][--info]"},
        {"command keeps its colons", "meshtastic --set foo:bar:", "1/0:[meshtastic][--set][foo:bar:]"},
        {"zorvi keeps its colons", "zorvi --get a:", "1/0:[zorvi][--get][a:]"},
        {"option keeps its colons", "--set x:", "1/0:[--set][x:]"},
        {"exemption is case-sensitive", "Meshtastic --set lora.region:", "1/0:[Meshtastic][--set][lora.region]"},
        {"only one colon goes", "when message::", "1/0:[when][message:]"},
        {"a word that becomes empty is dropped", "else :", "1/0:[else]"},
        {"header colon", "when message:", "1/0:[when][message]"},
        {"lone colon line is dropped", "  :\nlog a", "2/0:[log][a]"},
        {"blank and comment lines count", "\n   \n# c\nstop", "4/0:[stop]"},
        {"CRLF line ends", "log a\r\n  stop\r\n", "1/0:[log][a] 2/2:[stop]"},
        {"tab counts four", "\tstop\n \tstop\n\u3000stop", "1/4:[stop] 2/5:[stop] 3/1:[stop]"},
        {"split error names its line", "log a\nsend 'x", "Line 2: unclosed ' quote"},
    };
    // EXPECT keeps the loop going after a mismatch, so one run reports every failing row by name.
    for (const auto& row : rows) EXPECT_EQ(show_line(row.input), row.expected) << row.name;
}

}  // namespace
