/*
 * Turns one member of a command's JSON payload into a typed argument, and holds helpers for the
 * values around that step. decode_arg finds the member and settles the absent and null cases,
 * convert checks its type and range, and decode_arg then wraps the inner error text with the key
 * and command. as_page_number and wipe_strings change a JSON value in place, while secret_text
 * gives a view of a decoded secret.
 */
#include "app/shell/command_args.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>

#include "meshtastic/json/rules.hpp"

namespace zorvi::shell {
namespace {

using nlohmann::json;

std::string_view expected_text(ArgKind kind) {
    switch (kind) {
    case ArgKind::string:
    case ArgKind::secret: return "a string";
    case ArgKind::boolean: return "a boolean";
    case ArgKind::uint32: return "u32";
    case ArgKind::int64:
    case ArgKind::integer: return "i64";
    case ArgKind::uint64: return "u64";
    case ArgKind::json: return "any valid JSON value";
    }
    return "a value";
}

// For a value of the wrong JSON type; invalid_value below is for an integer outside the kind's
// range.
std::string invalid_type(const json& value, ArgKind kind) {
    return meshtastic::json::invalid_type(value, expected_text(kind));
}

std::string invalid_value(const json& value, ArgKind kind) {
    return meshtastic::json::invalid_value(value, expected_text(kind));
}

// Converts a present, non-null member to its kind; the error is the reader's inner text.
std::expected<ArgValue, std::string> convert(const json& value, ArgKind kind) {
    // The integer kinds leave this switch to share the checks below it.
    switch (kind) {
    case ArgKind::json: return ArgValue(value);
    case ArgKind::string:
        if (!value.is_string()) return std::unexpected(invalid_type(value, kind));
        return ArgValue(value.get<std::string>());
    case ArgKind::secret: {
        if (!value.is_string()) return std::unexpected(invalid_type(value, kind));
        const auto& text = value.get_ref<const std::string&>();
        auto bytes = std::make_shared<vault::SecretBytes>(
            vault::SecretBytes::copy_of(std::as_bytes(std::span(text.data(), text.size()))));
        return ArgValue(SecretArg(std::move(bytes)));
    }
    case ArgKind::boolean:
        if (!value.is_boolean()) return std::unexpected(invalid_type(value, kind));
        return ArgValue(value.get<bool>());
    case ArgKind::uint32:
    case ArgKind::uint64:
    case ArgKind::int64:
    case ArgKind::integer: break;
    }
    // A number stored as floating point is refused even when it is whole, such as 1.0.
    if (!value.is_number_integer()) return std::unexpected(invalid_type(value, kind));
    // The sign is read only from signed storage, since a large unsigned number read as int64 could
    // look negative.
    const bool negative = value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    switch (kind) {
    case ArgKind::uint32: {
        if (negative) return std::unexpected(invalid_value(value, kind));
        auto v = value.get<std::uint64_t>();
        // 4294967295 passes and 4294967296 is refused, before the cast could cut it to 0.
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid_value(value, kind));
        return ArgValue(static_cast<std::uint32_t>(v));
    }
    case ArgKind::uint64:
        if (negative) return std::unexpected(invalid_value(value, kind));
        return ArgValue(value.get<std::uint64_t>());
    default: {
        // Unsigned 9223372036854775808 is one past the int64 maximum and would wrap to a negative
        // number if it were read below.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(invalid_value(value, kind));
        return ArgValue(value.get<std::int64_t>());
    }
    }
}

}  // namespace

void as_page_number(nlohmann::json& value) {
    constexpr std::uint64_t exact = std::uint64_t{1} << 53;
    constexpr double past_u64 = 18446744073709551616.0;
    // Converting rounds to the nearest double, as reading the printed digits did in the page.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        const auto d = static_cast<double>(v);
        // 9007199254740993 becomes 9007199254740992. Numbers near the top of the range round up to
        // 2^64, which uint64 cannot hold, so they stay as they are.
        if (v > exact && d < past_u64) value = static_cast<std::uint64_t>(d);
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        // No upper check is needed on this side: the lowest int64, -2^63, is itself an exact
        // double.
        if (v < -static_cast<std::int64_t>(exact)) value = static_cast<std::int64_t>(static_cast<double>(v));
    }
}

Result<ArgValue> decode_arg(std::string_view command, const ArgSpec& spec, const json& payload) {
    auto wrapped = [&](std::string_view inner) {
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, command, inner));
    };
    if (payload.is_binary())
        return wrapped(fmt::format("command {} carried raw bytes where a JSON value for key {} was expected",
                                   command, spec.key));
    const json* member = nullptr;
    if (payload.is_object()) {
        auto it = payload.find(spec.key);
        if (it != payload.end()) member = &*it;
    }
    // A payload that is not an object counts as a missing key. Null in a required member goes on
    // to convert, where only the json kind accepts it.
    if (!member || (spec.optional && member->is_null())) {
        if (spec.optional) return ArgValue{};
        return wrapped(fmt::format("command {} missing required key {}", command, spec.key));
    }
    auto value = convert(*member, spec.kind);
    if (!value) return wrapped(value.error());
    return std::move(*value);
}

// The view points into the secret's own bytes, so it must not outlive them.
std::string_view secret_text(const SecretArg& secret) {
    if (!secret || secret->empty()) return {};
    return {reinterpret_cast<const char*>(secret->data()), secret->size()};
}

// Overwrites string values at any depth of arrays and objects; object keys and other values are
// left alone.
void wipe_strings(json& value) noexcept {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        vault::wipe(std::as_writable_bytes(std::span(text.data(), text.size())));
    } else if (value.is_structured()) {
        for (auto& item : value) wipe_strings(item);
    }
}

}  // namespace zorvi::shell
