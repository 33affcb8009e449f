#pragma once

// The strict reading of outside JSON documents: a member given twice, missing or of the wrong type
// makes the document invalid, with a sentence naming it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorvi::firmware::strict {

using Json = nlohmann::json;

// The largest JSON document read from the network or a file.
inline constexpr std::size_t document_limit = 16 * 1024 * 1024;

// Parses `text` whole; refuses duplicate members and texts over `limit` bytes.
Result<Json> parse(std::string_view text, std::size_t limit = document_limit);

// `what` is the expectation shown in errors ("struct BoardManifest").
Status expect_object(const Json& v, std::string_view what);
Status expect_array(const Json& v, std::string_view what);

const Json* member(const Json& object, std::string_view name);

Result<std::string> string(const Json& object, std::string_view name);
// Absent or null: none.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view name);
Result<bool> boolean(const Json& object, std::string_view name);
// A non-negative integer that fits 64 bits, or absent or null.
Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view name);

// The same rules for one value that is already at hand.
Result<std::string> string_value(const Json& v);
Result<std::optional<std::string>> optional_string_value(const Json& v);
Result<bool> boolean_value(const Json& v);

Error missing_field(std::string_view name);
Error invalid_type(const Json& v, std::string_view expected);

}  // namespace zorvi::firmware::strict
