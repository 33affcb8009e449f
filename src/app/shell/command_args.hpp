#pragma once

// Reading a command's arguments out of its JSON payload: the named commands' and the plug-ins'.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"
#include "vault/secret.hpp"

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
    // A string that must not linger in memory (a passphrase): decoded into a wiping buffer.
    secret,
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    bool optional = false;
};

// A decoded secret argument: shared so bodies can hand it to blocking jobs; wiped with its last owner.
using SecretArg = std::shared_ptr<const vault::SecretBytes>;

// One decoded argument; monostate when an optional one was not given.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint32_t, std::int64_t, std::uint64_t,
                              nlohmann::json, SecretArg>;

// The text of a secret argument, valid while `secret` lives.
std::string_view secret_text(const SecretArg& secret);

// Reads one argument of command `command` from `payload`. A failure carries the whole wrapped
// sentence the page sees ("invalid args `{key}` for command `{command}`: ...").
Result<ArgValue> decode_arg(std::string_view command, const ArgSpec& spec, const nlohmann::json& payload);

// The page's numbers are JavaScript doubles, printed in their shortest form ("9223372036854776000"
// for 2^63): a whole number past 2^53 becomes that double's exact value, so a 64-bit pin mask such
// as 2^63 arrives as sent.
void as_page_number(nlohmann::json& value);

// Overwrites the text of every string in `value` with zeros, in place: for payloads that carried a
// secret, once it has been decoded.
void wipe_strings(nlohmann::json& value) noexcept;

}  // namespace zorvi::shell
