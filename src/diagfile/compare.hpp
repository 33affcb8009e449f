#pragma once

// Two diagnostics files side by side: mine, built now, and theirs, read from disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagfile/diag_file.hpp"
#include "diagnostics/finding.hpp"

namespace zorvi::diagfile {

struct CompareRow {
    std::string label;
    std::string mine;
    std::string theirs;
    bool must_match = false;
    bool same = false;

    friend bool operator==(const CompareRow&, const CompareRow&) = default;
};

struct CompareMessage {
    std::string direction;  // "out": mine to theirs; "in": theirs to mine
    std::uint32_t packet_id = 0;
    std::int64_t time = 0;
    std::string sender_saw;
    std::optional<bool> arrived;  // none: the receiver wasn't recording

    friend bool operator==(const CompareMessage&, const CompareMessage&) = default;
};

struct DiagComparison {
    std::string mine;
    std::string theirs;
    std::vector<CompareRow> rows;
    std::vector<diagnostics::Finding> findings;
    std::vector<CompareMessage> messages;
};

// The radio's name, or "!" and its number in 8 hex digits.
std::string display_name(const File& file);

// Whether radio A holds radio B's current key; none when A's file says nothing about B.
std::optional<diagnostics::Finding> key_finding(std::string_view id, std::string_view a, std::string_view b,
                                                const std::optional<std::string>& held, std::string_view actual);

// One message record per sent message of the sender, appended to `out`, and the direction's summary.
std::optional<diagnostics::Finding> match_messages(std::string_view direction, const std::vector<Sent>& sent,
                                                   const File& receiver, std::string_view receiver_name,
                                                   std::string_view sender_name, std::vector<CompareMessage>& out);

// Never fails: missing parts only change which rows and findings appear.
DiagComparison compare_diag_files(const File& mine, const File& theirs);

// The compact JSON answer, members in declared order.
std::string comparison_json(const DiagComparison& comparison);

}  // namespace zorvi::diagfile
