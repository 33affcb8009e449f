#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvi::logbook {

// One log line.
struct Line {
    std::int64_t t = 0;  // Unix ms when it was added
    std::string source;  // "radio", or the front end's source name
    std::string text;

    friend bool operator==(const Line&, const Line&) = default;
};

// The line as it is stored in a chunk: compact {"t","source","text"} in that order, without the LF;
// none when a text isn't valid UTF-8.
std::optional<std::string> stored_form(const Line& line);

// {t, source, text} in that order, for command replies.
nlohmann::ordered_json to_json(const Line& line);

// The lines of one chunk's plaintext, in file order. Each LF-separated piece is one JSON object with
// the three keys in any order (unknown keys ignored) or an array [t, source, text]; pieces that
// don't read as one (empty, damaged, a key missing or repeated, anything after the value) are
// skipped. Invalid UTF-8 reads as U+FFFD.
std::vector<Line> read_lines(std::span<const std::byte> plaintext);

}  // namespace zorvi::logbook
