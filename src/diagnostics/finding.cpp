/*
 * Turns findings into compact JSON by appending to the caller's string, without building a
 * document for the whole array. Free text goes through the JSON library for quoting and escaping,
 * while brackets, member names and level words are plain literals, so the member order is set by
 * the order of the statements. The builder functions fill the id, level, title and detail and
 * leave the rest unset, which the writer then shows as null or as an empty command list.
 */
#include "diagnostics/finding.hpp"

#include <nlohmann/json.hpp>

namespace zorvi::diagnostics {
namespace {

void write_string(std::string_view text, std::string& out) {
    // nlohmann's escaping; invalid UTF-8 is replaced rather than thrown on.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_optional(const std::optional<std::string>& text, std::string& out) {
    if (text)
        write_string(*text, out);
    else
        out += "null";
}

}  // namespace

std::string_view level_text(FindingLevel level) {
    switch (level) {
        case FindingLevel::ok: return "ok";
        case FindingLevel::info: return "info";
        case FindingLevel::warn: return "warn";
        case FindingLevel::problem: return "problem";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; it then reads
    // as the most severe level.
    return "problem";
}

Finding new_finding(std::string_view id, FindingLevel level, std::string_view title, std::string_view detail) {
    Finding f;
    f.id = id;
    f.level = level;
    f.title = title;
    f.detail = detail;
    return f;
}

Finding new_finding_owned(std::string_view id, FindingLevel level, std::string_view title, std::string&& detail) {
    Finding f;
    f.id = id;
    f.level = level;
    f.title = title;
    f.detail = std::move(detail);
    return f;
}

void write_findings_json(const std::vector<Finding>& findings, std::string& out) {
    out += '[';
    // The comma goes before an element, not after it, so an empty list gives exactly [] and one
    // finding gives no stray comma.
    bool first = true;
    for (const auto& f : findings) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        write_string(f.id, out);
        out += ",\"level\":\"";
        out += level_text(f.level);
        out += "\",\"title\":";
        write_string(f.title, out);
        out += ",\"detail\":";
        write_string(f.detail, out);
        out += ",\"fix\":";
        write_optional(f.fix, out);
        out += ",\"fixLabel\":";
        write_optional(f.fix_label, out);
        out += ",\"commands\":[";
        for (std::size_t i = 0; i < f.commands.size(); ++i) {
            if (i) out += ',';
            write_string(f.commands[i], out);
        }
        out += "],\"link\":";
        write_optional(f.link, out);
        out += '}';
    }
    out += ']';
}

std::string findings_reply(std::vector<Finding> findings) {
    std::string out;
    write_findings_json(findings, out);
    return out;
}

}  // namespace zorvi::diagnostics
