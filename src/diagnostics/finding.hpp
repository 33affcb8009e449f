#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::diagnostics {

// Ordered by severity; producers compare the numbers.
enum class FindingLevel : std::uint8_t { ok = 0, info = 1, warn = 2, problem = 3 };

std::string_view level_text(FindingLevel level);

struct Finding {
    std::string id;
    FindingLevel level = FindingLevel::ok;
    std::string title;
    std::string detail;
    std::optional<std::string> fix;
    std::optional<std::string> fix_label;
    std::vector<std::string> commands;
    std::optional<std::string> link;

    friend bool operator==(const Finding&, const Finding&) = default;
};

Finding new_finding(std::string_view id, FindingLevel level, std::string_view title, std::string_view detail);

// For a detail composed at run time: it is moved in rather than copied.
Finding new_finding_owned(std::string_view id, FindingLevel level, std::string_view title, std::string&& detail);

// Appends the compact array, members in their fixed order, to `out`.
void write_findings_json(const std::vector<Finding>& findings, std::string& out);

std::string findings_reply(std::vector<Finding> findings);

}  // namespace zorvi::diagnostics
