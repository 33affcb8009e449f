#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/command_runner.hpp"
#include "discovery/device.hpp"

namespace zorvi::discovery {

// One line of the mount table.
struct MountEntry {
    std::string device;
    std::string folder;
    std::string type;
};

// /proc/self/mounts and its like; octal escapes (\040 for a space) are decoded. Empty when the
// file cannot be read.
std::vector<MountEntry> read_mount_table(const std::filesystem::path& path);

// USER when it is set and valid UTF-8.
std::optional<std::string> user_from_environment();

// /media/USER, /run/media/USER, /media and /mnt under `root`, in this order (USER empty when none).
std::vector<std::filesystem::path> drive_folders(const std::filesystem::path& root, const std::optional<std::string>& user);

struct InfoUf2 {
    std::string model;
    std::string board_id;
};

// The "Model:" and "Board-ID:" lines of an INFO_UF2.TXT; the last of each wins.
InfoUf2 parse_info_uf2(std::string_view text);

// The unmounted small FAT disks and partitions on USB with a bootloader hint, from lsblk's JSON.
std::vector<Uf2Drive> drives_from_lsblk(std::string_view json_text);

inline constexpr std::string_view lsblk_arguments[] = {"-J", "-b", "-o",
                                                      "PATH,LABEL,MOUNTPOINT,TRAN,FSTYPE,VENDOR,MODEL,SIZE"};

struct Uf2ScanOptions {
    std::filesystem::path mount_table = "/proc/self/mounts";
    // The four folders of drive_folders lie under it.
    std::filesystem::path root = "/";
    std::optional<std::string> user = user_from_environment();
    std::string lsblk = "lsblk";
    // run_command when unset.
    CommandRunner run;
    // A dead or slow file system must not hold up the scan: each candidate folder, and lsblk,
    // gets this long.
    std::chrono::milliseconds candidate_limit{500};
    std::chrono::milliseconds lsblk_limit{3000};
};

// The mounted update drives (known by INFO_UF2.TXT) in candidate order, then the unmounted ones in
// lsblk's order. Never fails: whatever cannot be read only leaves out its candidates. Reads only on
// FAT mounts and on plain folders; network file systems and automount points are never touched.
std::vector<Uf2Drive> scan_uf2_drives(const Uf2ScanOptions& options = {});

}  // namespace zorvi::discovery
