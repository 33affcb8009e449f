#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "script/lang/parsed_script.hpp"
#include "script/lang/words.hpp"

namespace zorvi::script {

// The whole script, or its first fault. Pure.
std::expected<ParsedScript, ParseError> parse_script(std::string_view source);

using Lines = std::span<const ScriptLine>;

// The statements of one block and the index of the first line after it.
struct BlockRead {
    std::vector<Statement> statements;
    std::size_t next = 0;
};

// From `start`, the lines at exactly `indent`; a less indented line (or, at top level, a handler
// header) ends the block.
std::expected<BlockRead, ParseError> parse_block(Lines lines, std::size_t start, std::size_t indent, bool top_level);

// The "if" (skip 1) or "else if" (skip 2) line at `index`, in a block at `indent`, with its blocks.
struct IfRead {
    Statement statement;
    std::size_t next = 0;
};
std::expected<IfRead, ParseError> parse_if(Lines lines, std::size_t index, std::size_t indent, std::size_t skip);

// The block at `index` when that line is indented deeper than `indent`; otherwise an empty one.
std::expected<BlockRead, ParseError> parse_nested_block(Lines lines, std::size_t index, std::size_t indent);

}  // namespace zorvi::script
