/*
 * Converts the storage settings between JSON text and a Meta. parse_meta requires "version" and
 * "mode", lets the other keys be absent and stops at the first wrong value with a message naming
 * its key. render_meta writes every key, with null for an absent value, which parse_meta reads
 * back as absent.
 */
#include "vault/meta.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace zorvi::vault {
namespace {

using nlohmann::json;

Error field_error(std::string_view key, std::string_view expected) {
    return Error("\"" + std::string(key) + "\" must be " + std::string(expected));
}

// Only a literal without sign, fraction or exponent counts as unsigned: 30 passes, while -1 and
// 30.0 are refused. The value is compared at 64 bits before it is narrowed, so 4294967296 is an
// error rather than 0.
Result<std::uint32_t> as_u32(const json& v, std::string_view key) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return fail(field_error(key, "a whole number from 0 to 4294967295"));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Result<bool> as_bool(const json& v, std::string_view key) {
    if (!v.is_boolean()) return fail(field_error(key, "true or false"));
    return v.get<bool>();
}

Result<std::optional<std::string>> as_optional_string(const json& v, std::string_view key) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(field_error(key, "a string or null"));
    return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

std::string_view to_string(StorageMode mode) { return mode == StorageMode::passphrase ? "passphrase" : "keyring"; }

Result<Meta> parse_meta(std::string_view text) {
    // The reader keeps the last of two equal keys silently; a repeated key makes the file damaged.
    std::set<std::string> keys;
    std::string repeated;
    json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1 is the outermost object's own keys; the same name inside a nested value doesn't
        // count. Only the first repeat is kept for the message, and returning true leaves the
        // parsed document as it is.
        if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second &&
            repeated.empty())
            repeated = parsed.get<std::string>();
        return true;
    };
    json doc;
    try {
        doc = json::parse(text, note_keys);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    // Checked before the repeated key and before any lookup, so text that is valid JSON but an
    // array or a number gets this message.
    if (!doc.is_object()) return fail("the settings must be a JSON object");
    if (!repeated.empty()) return fail("\"" + repeated + "\" is given twice");

    Meta meta;
    auto version = doc.find("version");
    if (version == doc.end()) return fail("\"version\" is missing");
    // Any 32-bit number is accepted; whether the version is one the program can use is not decided
    // here. Keys that aren't looked up below are ignored without an error.
    if (auto v = as_u32(*version, "version"); v) meta.version = *v; else return fail(v.error());

    auto mode = doc.find("mode");
    if (mode == doc.end()) return fail("\"mode\" is missing");
    if (*mode == "keyring") meta.mode = StorageMode::keyring;
    else if (*mode == "passphrase") meta.mode = StorageMode::passphrase;
    else return fail(field_error("mode", "\"keyring\" or \"passphrase\""));

    if (auto it = doc.find("keyFile"); it != doc.end()) {
        if (auto v = as_bool(*it, "keyFile"); v) meta.key_file = *v; else return fail(v.error());
    }
    if (auto it = doc.find("salt"); it != doc.end()) {
        if (auto v = as_optional_string(*it, "salt"); v) meta.salt = std::move(*v); else return fail(v.error());
    }
    if (auto it = doc.find("wrapped"); it != doc.end()) {
        if (auto v = as_optional_string(*it, "wrapped"); v) meta.wrapped = std::move(*v); else return fail(v.error());
    }
    // Null is skipped here because as_u32 would refuse it; the field then keeps its default, just
    // as when the key is absent.
    if (auto it = doc.find("retentionDays"); it != doc.end() && !it->is_null()) {
        if (auto v = as_u32(*it, "retentionDays"); v) meta.retention_days = *v; else return fail(v.error());
    }
    if (auto it = doc.find("keepLogs"); it != doc.end()) {
        if (auto v = as_bool(*it, "keepLogs"); v) meta.keep_logs = *v; else return fail(v.error());
    }
    return meta;
}

std::string render_meta(const Meta& meta) {
    // The ordered type keeps the keys in the order they are assigned, where the plain one would
    // sort them by name.
    nlohmann::ordered_json doc;
    doc["version"] = meta.version;
    doc["mode"] = to_string(meta.mode);
    doc["keyFile"] = meta.key_file;
    doc["salt"] = meta.salt ? nlohmann::ordered_json(*meta.salt) : nlohmann::ordered_json(nullptr);
    doc["wrapped"] = meta.wrapped ? nlohmann::ordered_json(*meta.wrapped) : nlohmann::ordered_json(nullptr);
    doc["retentionDays"] =
        meta.retention_days ? nlohmann::ordered_json(*meta.retention_days) : nlohmann::ordered_json(nullptr);
    doc["keepLogs"] = meta.keep_logs;
    // Indented by two spaces. dump throws if a string isn't valid UTF-8, so `salt` and `wrapped`
    // must hold text, not raw bytes.
    return doc.dump(2);
}

}  // namespace zorvi::vault
