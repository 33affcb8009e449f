#pragma once

// Reading a command's arguments out of its JSON payload: the named commands' and the plug-ins'.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace zorvi::shell {

enum class ArgKind {
    string,
    boolean,
    uint32,
    int64,
    uint64,
    // A JSON integer whose range the command's owner checks.
    integer,
    // Any JSON, or a record, enumeration or list that the command's owner reads itself.
    json,
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    bool optional = false;
};

// One decoded argument; monostate when an optional one was not given.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint32_t, std::int64_t, std::uint64_t,
                              nlohmann::json>;

// Reads one argument of command `command` from `payload`. A failure carries the whole wrapped
// sentence the page sees ("invalid args `{key}` for command `{command}`: ...").
Result<ArgValue> decode_arg(std::string_view command, const ArgSpec& spec, const nlohmann::json& payload);

}  // namespace zorvi::shell
