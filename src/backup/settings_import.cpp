/*
 * Finds out what kind of settings file the bytes are and turns them into a DeviceProfile. The
 * tests run from the surest to the weakest: age encryption, valid UTF-8, the first character, then
 * two key words, with the binary form as the last resort. An encrypted file passes through the
 * same tests again once decrypted. YAML and JSON both end in read_backup_document.
 */
#include "backup/settings_import.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "backup/age.hpp"
#include "backup/backup_document.hpp"
#include "backup/yaml_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorvi::backup {
namespace {

using nlohmann::json;

// This is the last guess, so a decoding error is replaced by the message that the file isn't
// recognised.
Result<meshtastic::DeviceProfile> binary_profile(std::span<const std::byte> data) {
    auto profile = meshtastic::device_profile_decode(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!profile) return fail(settings_file_unrecognised);
    return std::move(*profile);
}

Result<meshtastic::DeviceProfile> configure_yaml(std::string_view text) {
    auto value = yaml_to_json(text);
    if (!value) return fail("Not a valid config file: " + value.error().message());
    return read_backup_document(std::move(*value));
}

Result<meshtastic::DeviceProfile> json_document(std::string_view text) {
    json value;
    try {
        value = json::parse(text);
    } catch (const json::exception& e) {
        // Without the library's "[json.exception.parse_error.101] " tag, which tells a user nothing.
        std::string_view message = e.what();
        if (const auto tag = message.find("] "); message.starts_with('[') && tag != std::string_view::npos)
            message.remove_prefix(tag + 2);
        return fail(std::string(message));
    }
    return read_backup_document(std::move(value));
}

}  // namespace

Result<meshtastic::DeviceProfile> import_settings_file(std::span<const std::byte> data,
                                                       std::optional<std::string_view> passphrase) {
    // The decrypted content is imported without a passphrase, so an encrypted file inside another
    // one ends with backup_needs_passphrase.
    if (is_age_file(data)) {
        if (!passphrase) return fail(backup_needs_passphrase);
        auto plain = age_decrypt(data, *passphrase);
        if (!plain) {
            switch (plain.error().kind) {
            case AgeFailureKind::header:
                return fail(fmt::format("Not a readable encrypted backup: {}", plain.error().reason));
            case AgeFailureKind::unlock: return fail(backup_wrong_passphrase);
            case AgeFailureKind::stream: break;
            }
            return fail(plain.error().reason);
        }
        // The decrypted bytes are wiped when `plain` goes out of scope.
        return import_settings_file(plain->bytes(), std::nullopt);
    }

    const std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
    if (!is_valid_utf8(all)) return binary_profile(data);
    // Only the leading white space goes; the end of the text is left as it stands.
    const auto trimmed = trim_unicode_space(all);
    // `trimmed` points into `all`, so the pointer difference is the number of leading bytes to
    // skip: 2 for two spaces before a "{".
    const auto text = trimmed.empty() ? std::string_view{} : all.substr(trimmed.data() - all.data());
    if (text.empty()) return binary_profile(data);
    if (text.starts_with('#')) return configure_yaml(text);
    if (text.starts_with('{')) return json_document(text);
    // A binary profile can happen to be valid UTF-8, so text counts as YAML only if one of these
    // keys occurs somewhere; "module_config:" matches as well.
    if (text.find("config:") != std::string_view::npos || text.find("owner:") != std::string_view::npos)
        return configure_yaml(text);
    return binary_profile(data);
}

}  // namespace zorvi::backup
