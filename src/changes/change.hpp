#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zorvi::changes {

using Json = nlohmann::json;

// One pending change to a node's settings. Section and field names are kept as given (snake_case
// or lower camel case); the admin transaction resolves them.
namespace change {
struct Config {
    std::string section, field;
    Json value;
    friend bool operator==(const Config&, const Config&) = default;
};
struct Module {
    std::string section, field;
    Json value;
    friend bool operator==(const Module&, const Module&) = default;
};
struct ConfigSection {
    std::string section;
    Json value;
    friend bool operator==(const ConfigSection&, const ConfigSection&) = default;
};
struct ModuleSection {
    std::string section;
    Json value;
    friend bool operator==(const ModuleSection&, const ModuleSection&) = default;
};
struct Owner {
    std::string field;
    Json value;
    friend bool operator==(const Owner&, const Owner&) = default;
};
struct Channel {
    Json channel;
    friend bool operator==(const Channel&, const Channel&) = default;
};
struct CannedMessages {
    std::string value;  // messages separated by "|"
    friend bool operator==(const CannedMessages&, const CannedMessages&) = default;
};
struct Ringtone {
    std::string value;
    friend bool operator==(const Ringtone&, const Ringtone&) = default;
};
struct FixedPosition {
    double lat = 0, lon = 0;
    std::int32_t alt = 0;
    // Bitwise, so that a NaN read back equals the NaN written.
    friend bool operator==(const FixedPosition&, const FixedPosition&);
};
struct RemoveFixedPosition {
    friend bool operator==(const RemoveFixedPosition&, const RemoveFixedPosition&) = default;
};
}  // namespace change

// The kinds in this order; the index is the kind's number.
using Change = std::variant<change::Config, change::Module, change::ConfigSection, change::ModuleSection,
                            change::Owner, change::Channel, change::CannedMessages, change::Ringtone,
                            change::FixedPosition, change::RemoveFixedPosition>;

// The JSON "kind" of each alternative, by index.
std::string_view kind_name(const Change& change);

// Reads one change object. The sentences are those of a strict reader: a missing, duplicated or
// mistyped member names the member and what was found.
Result<Change> change_from_json(const Json& value);
// Reads an array of change objects; the first that does not read refuses the whole list.
Result<std::vector<Change>> changes_from_json(const Json& value);
// The same from JSON text, where a member given twice in a change is also refused.
Result<std::vector<Change>> changes_from_json_text(std::string_view text);

// Compact JSON text: "kind" first, then the kind's members in their order; lat and lon in their
// shortest form that reads back the same (whole numbers keep ".0", non-finite ones are null).
std::string change_to_json_text(const Change& change);
std::string changes_to_json_text(const std::vector<Change>& changes);

}  // namespace zorvi::changes
