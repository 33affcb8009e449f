#pragma once

// Settings exports and the backups folder: the files' bytes, their names, and writing them so
// that a failure never leaves a half file in place of a good one.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/age.hpp"
#include "radio/radio.hpp"
#include "radio/state.hpp"
#include "util/error.hpp"

namespace zorvi::backup {

struct BackupPlace {
    // The per-user data directory; none falls back to the temporary directory.
    std::optional<std::filesystem::path> data_dir;
    // Seconds since 1970; empty reads the system clock.
    std::function<std::int64_t()> now_seconds;
    AgeOptions age;
};

// "backups" in the data directory, else in TMPDIR (else /tmp).
std::filesystem::path backups_dir(const std::optional<std::filesystem::path>& data_dir);

// Replaces `target` whole with a 0600 file: a new uniquely named sibling is written, flushed and
// renamed over it. On failure the earlier file stays as it was and no sibling is left.
Status replace_private_file(const std::filesystem::path& target, std::span<const std::byte> bytes);

// The bytes of an export: the binary DeviceProfile for "binary", configure YAML for anything
// else; encrypted when the passphrase is not empty. Slow with a passphrase.
Result<std::vector<std::byte>> export_bytes(const radio::RadioState& snapshot, const std::optional<std::string>& canned,
                                            const std::optional<std::string>& ringtone, std::string_view format,
                                            std::string_view passphrase, const AgeOptions& age = {});

// One backup into the backups folder; returns its path. Slow with a passphrase.
Result<std::filesystem::path> write_settings_backup(const radio::RadioState& snapshot,
                                                    const std::optional<std::string>& canned,
                                                    const std::optional<std::string>& ringtone,
                                                    std::string_view passphrase, const BackupPlace& place);

// A backup of the connected radio's settings, its canned messages and ringtone read first; the
// writing runs on the blocking pool. `passphrase` must outlive the call.
asio::awaitable<Result<std::filesystem::path>> backup_radio_settings(std::shared_ptr<radio::Session> session,
                                                                     std::string_view passphrase,
                                                                     BackupPlace place);

// The folder's backups, newest first; an unreadable folder lists none.
nlohmann::ordered_json list_backups(const std::filesystem::path& dir);

// Removes one backup by its file name; "Not a backup" for names that would leave the folder.
Status delete_backup(const std::filesystem::path& dir, std::string_view name);

}  // namespace zorvi::backup
