/*
 * Parses a script by recursive descent over lines that carry their indentation. parse_script
 * splits the source once and walks the lines by index: a header takes the indented block below it
 * as a handler, and other unindented lines become startup statements. parse_block reads one
 * indentation level and reaches deeper ones through parse_if and parse_nested_block. Each reader
 * returns the index of the first line it did not use, and its caller must resume there. The first
 * fault met ends the parse and is handed up unchanged with its line.
 */
#include "script/lang/parse_script.hpp"

#include <fmt/format.h>

#include "script/lang/text.hpp"
#include "script/lang/values.hpp"

namespace zorvi::script {

std::string ParseError::text() const { return fmt::format("Line {}: {}", line, message); }

namespace {

// Reports the line's own source number, not its index in the list. The bare std::unexpected
// converts to whichever std::expected the calling function returns.
std::unexpected<ParseError> error_at(const ScriptLine& line, std::string message) {
    return std::unexpected(ParseError{std::move(message), line.line});
}

// Compares exactly, so the keyword must already be lower-cased; both callers pass it through
// ascii_lower first.
bool is_header(std::string_view keyword) { return keyword == "when" || keyword == "every" || keyword == "at"; }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

std::string header_misplaced(std::string_view keyword) {
    return fmt::format("'{}' blocks go at the start of a line, not inside another block", keyword);
}

// The skip is clamped because subspan past the end is undefined; a bare "if" thus gives an empty
// span for the condition parser to judge. The result is a view into line.words and must not
// outlive the line.
Words after(const ScriptLine& line, std::size_t skip) {
    return Words(line.words).subspan(std::min(skip, line.words.size()));
}

// Each "if" and "else if" is one level of the reader's recursion and of the parsed tree.
constexpr std::size_t max_if_depth = 64;
// Counts the parse_if calls now active on this thread, so parses on different threads do not add
// to each other's depth.
thread_local std::size_t if_depth = 0;

// Ties the count to scope, so it drops again on the error returns as well as on success. A copy
// would lower the count without having raised it, hence the deleted copies.
struct IfLevel {
    IfLevel() { ++if_depth; }
    ~IfLevel() { --if_depth; }
    IfLevel(const IfLevel&) = delete;
    IfLevel& operator=(const IfLevel&) = delete;
};

}  // namespace

// The first deeper line sets the indentation of the whole block: under an "if" at 0, a line at 4
// opens a block at 4. When there is none, the index comes back unchanged and the caller words the
// error for its own keyword.
std::expected<BlockRead, ParseError> parse_nested_block(Lines lines, std::size_t index, std::size_t indent) {
    if (index < lines.size() && lines[index].indent > indent)
        return parse_block(lines, index, lines[index].indent, false);
    return BlockRead{{}, index};
}

std::expected<IfRead, ParseError> parse_if(Lines lines, std::size_t index, std::size_t indent, std::size_t skip) {
    const ScriptLine& line = lines[index];
    // Must stand before the check so that this line is counted too: the 64th level is accepted and
    // the 65th refused.
    IfLevel level;
    if (if_depth > max_if_depth)
        return error_at(line, fmt::format("'if' and 'else if' nest more than {} deep here: split the script up",
                                          max_if_depth));
    auto condition = parse_condition(after(line, skip));
    if (!condition) return error_at(line, std::move(condition.error()));
    auto then = parse_nested_block(lines, index + 1, indent);
    if (!then) return std::unexpected(std::move(then.error()));
    if (then->statements.empty()) return error_at(line, "nothing to do under 'if': indent the lines that belong to it");

    Statement::If statement{std::move(*condition), std::move(then->statements), {}, line.line};
    std::size_t next = then->next;
    // Only an "else" at exactly this indentation belongs here. One further left is left for an
    // outer "if", and one between this line and its body, say at 2 with the body at 4, goes back
    // to parse_block, which reports the indentation.
    if (next < lines.size() && lines[next].indent == indent && word_is(lines[next].words, 0, "else")) {
        const ScriptLine& other = lines[next];
        if (other.words.size() == 1) {
            auto otherwise = parse_nested_block(lines, next + 1, indent);
            if (!otherwise) return std::unexpected(std::move(otherwise.error()));
            if (otherwise->statements.empty()) return error_at(other, "nothing to do under 'else'");
            statement.otherwise = std::move(otherwise->statements);
            next = otherwise->next;
        } else if (word_is(other.words, 1, "if")) {
            // Reads the same line again as an "if", with skip 2 passing over "else" and "if". The
            // indentation stays the same, so a later "else" joins the latest link of the chain,
            // and the result is stored as the single statement of this "otherwise".
            auto chained = parse_if(lines, next, indent, 2);
            if (!chained) return std::unexpected(std::move(chained.error()));
            statement.otherwise.push_back(std::move(chained->statement));
            next = chained->next;
        } else {
            return error_at(other, "use 'else' on its own line, or 'else if …'");
        }
    }
    return IfRead{Statement{std::move(statement)}, next};
}

std::expected<BlockRead, ParseError> parse_block(Lines lines, std::size_t start, std::size_t indent, bool top_level) {
    BlockRead block{{}, start};
    // A reference into the result, so block.next is already right wherever the loop stops.
    std::size_t& i = block.next;
    while (i < lines.size()) {
        const ScriptLine& line = lines[i];
        if (line.indent < indent) break;
        // Deeper lines that belong to an "if" have been consumed by parse_if, so one met here has
        // nothing that opens it.
        if (line.indent > indent) return error_at(line, "unexpected indentation");
        // Relies on each line holding at least one word.
        const std::string keyword = ascii_lower(line.words[0]);
        if (is_header(keyword)) {
            // The header is left unconsumed: parse_script finds it at block.next and reads it as a
            // handler.
            if (top_level) break;
            return error_at(line, header_misplaced(keyword));
        }
        // Keeps the words as written, with their case, since the lower-cased keyword serves only
        // to choose the branch. A line may also begin directly with an option.
        if (keyword == "meshtastic" || keyword == "zorvi" || line.words[0].starts_with("--")) {
            block.statements.push_back(Statement{Statement::Command{line.words, line.line}});
        } else if (keyword == "if") {
            auto read = parse_if(lines, i, indent, 1);
            if (!read) return std::unexpected(std::move(read.error()));
            block.statements.push_back(std::move(read->statement));
            i = read->next;
            // parse_if has already moved past its blocks, so the increment at the bottom would
            // skip a line.
            continue;
        } else if (keyword == "say" || keyword == "log") {
            std::string text = line.words.size() > 1 ? line.words[1] : std::string();
            block.statements.push_back(Statement{Statement::Log{std::move(text), line.line}});
        } else if (keyword == "wait") {
            auto duration = parse_duration(after(line, 1));
            if (!duration) return error_at(line, std::move(duration.error()));
            // The duration must account for every word after the keyword: "wait 30s" has two
            // words, so one must be used, and trailing words are refused.
            if (duration->used != line.words.size() - 1) return error_at(line, "use 'wait 30s'");
            block.statements.push_back(Statement{Statement::Wait{duration->seconds, line.line}});
        } else if (keyword == "stop") {
            block.statements.push_back(Statement{Statement::Stop{line.line}});
        } else if (keyword == "else") {
            // parse_if consumes the "else" lines that match, so one arriving here has no "if"
            // directly before it at this indentation.
            return error_at(line, "'else' without an 'if' above it");
        } else {
            return error_at(line, fmt::format("I don't understand '{}'. Lines are meshtastic commands (meshtastic "
                                              "--sendtext …), or start with when, every, at, if, else, wait, log "
                                              "or stop.",
                                              joined(line.words)));
        }
        ++i;
    }
    return block;
}

std::expected<ParsedScript, ParseError> parse_script(std::string_view source) {
    auto read = read_script_lines(source);
    if (!read) return std::unexpected(ParseError{std::move(read.error().message), read.error().line});
    // A view into the vector held by read, which therefore has to live until the parse ends.
    const Lines lines = *read;

    ParsedScript script;
    std::size_t i = 0;
    while (i < lines.size()) {
        const ScriptLine& line = lines[i];
        const std::string keyword = ascii_lower(line.words[0]);
        if (is_header(keyword)) {
            if (line.indent != 0) return error_at(line, header_misplaced(keyword));
            // Starts as an empty body ending just after the header, which is what remains if the
            // next line is not indented.
            BlockRead body{{}, i + 1};
            if (i + 1 < lines.size() && lines[i + 1].indent != 0) {
                auto block = parse_block(lines, i + 1, lines[i + 1].indent, false);
                if (!block) return std::unexpected(std::move(block.error()));
                body = std::move(*block);
            }
            if (body.statements.empty())
                return error_at(line, fmt::format("nothing to do under '{}': indent the lines that belong to it", keyword));
            auto trigger = parse_trigger(keyword, after(line, 1));
            if (!trigger) return error_at(line, std::move(trigger.error()));
            script.handlers.push_back(Handler{std::move(*trigger), std::move(body.statements), line.line});
            i = body.next;
            continue;
        }
        if (line.indent != 0)
            return error_at(line, "this line is indented, but isn't inside a when, every, at or if block");
        // Takes the whole run of statements up to the next header. This line is unindented and no
        // header, so at least one line is consumed and the outer loop moves on.
        auto block = parse_block(lines, i, 0, true);
        if (!block) return std::unexpected(std::move(block.error()));
        for (auto& s : block->statements) script.startup.push_back(std::move(s));
        i = block->next;
    }
    return script;
}

}  // namespace zorvi::script
