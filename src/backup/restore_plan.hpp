#pragma once

// The restore plan: what a settings file would change on a node, as Change records and as the
// equivalent command lines, before anything is sent.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changes/change.hpp"
#include "meshtastic/codec.hpp"
#include "radio/node_settings.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::backup {

// Settings files are read whole; larger ones are refused before that.
inline constexpr std::size_t settings_file_limit = 16 * 1024 * 1024;

// The changes that make a node with `current` match the profile: owner names and flag, the
// link's channels by position (the settings first, then the slots to disable from the highest
// down), config sections, non-empty module sections, the fixed position, canned messages and
// ringtone; then every one that would change nothing is dropped. A link without channels
// proposes no channel change; any other unreadable link, or a section without a JSON form, fails.
Result<std::vector<changes::Change>> restore_changes(const meshtastic::DeviceProfile& profile,
                                                     const radio::NodeSettings& current);

// The node's canned messages and ringtone; a text it did not return counts as empty.
struct CurrentTexts {
    std::string canned, ringtone;
};

// Drops the cannedMessages and ringtone changes that equal the node's texts.
void drop_unchanged_texts(std::vector<changes::Change>& changes, const CurrentTexts& current);

// "age -d" (for a ".age" name) and "meshtastic --configure" lines for the file at `path`.
std::vector<std::string> restore_cli_lines(const std::filesystem::path& path, std::optional<std::uint32_t> dest);

// {"owner", "channels", "sections", "changes", "cli"} in that order.
nlohmann::ordered_json restore_plan_json(const meshtastic::DeviceProfile& profile,
                                         const std::vector<changes::Change>& changes,
                                         const std::filesystem::path& path, std::optional<std::uint32_t> dest);

// The whole file, or "Couldn't read the file: {}"; a file over the limit is refused unread.
Result<std::vector<std::byte>> read_settings_file(const std::filesystem::path& path);

// Reads and recognises the file on the blocking pool, then plans against `dest` (the connected
// radio when absent), or against nothing when that node's settings are not at hand. Changes
// nothing on the radio. `passphrase` must outlive the call.
asio::awaitable<Result<nlohmann::ordered_json>> read_backup(const radio::Radio& radio, std::filesystem::path path,
                                                            std::optional<std::string_view> passphrase,
                                                            std::optional<std::uint32_t> dest);

}  // namespace zorvi::backup
