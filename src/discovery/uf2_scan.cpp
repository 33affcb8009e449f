/*
 * Finds UF2 update drives from two sources: folders that hold an INFO_UF2.TXT, and unmounted USB
 * file systems in the output of lsblk. scan_uf2_drives gathers candidate folders from the mount
 * table and the usual media folders, reads each one's info file, then appends what
 * drives_from_lsblk makes of the listing. Listing a folder or reading a file can hang, so both go
 * through `within`, which runs them on the Looker thread and gives up after a limit. The current
 * Looker and the set of looks in flight are shared by the whole process.
 */
#include "discovery/uf2_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace zorvi::discovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// In bytes and inclusive: a file system of exactly 268435456 bytes still counts in
// drives_from_lsblk.
constexpr std::uint64_t largest_drive = 256ull * 1024 * 1024;
// INFO_UF2.TXT is a few lines; anything much larger is not one.
constexpr std::size_t largest_info = 64 * 1024;

bool fat(std::string_view type) { return type == "vfat" || type == "msdos" || type == "fat"; }

// Reaching into these may wait on a network or start an automount.
bool remote_or_automount(std::string_view type) {
    // The "fuse" prefix below also covers names such as "fuseblk" and "fuse.sshfs", so they need
    // no entry here.
    static const std::set<std::string_view> remote = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p",
                                                     "afs", "ceph", "glusterfs", "davfs", "autofs", "lustre"};
    return remote.contains(type) || type.starts_with("fuse");
}

// Linux paths are plain bytes and need not be UTF-8. Valid text comes back unchanged; anything
// else is decoded with losses and encoded again, so the result is valid but may no longer name the
// folder.
std::string lossy_text(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    std::string out;
    for (char32_t c : decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}))
        append_utf8(out, c);
    return out;
}

std::string lower_ascii(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Undoes the octal escapes of the mount table, where a space is written as \040: 0*64 + 4*8 + 0 =
// 32. A backslash without three octal digits after it is kept as it stands.
std::string decode_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                // Skips the three digits; the loop's own step passes the backslash.
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// One thread that looks at folders, one look at a time. A look that does not come back in time
// retires the thread (it ends once that look returns) and the next look gets a fresh one, so a
// hung file system holds up one thread and nothing else.
class Looker {
public:
    // Gives the looker in service, starting another when there is none or the last was retired.
    // Null when no thread can be started; `now` is then unchanged, so the next call tries again.
    static std::shared_ptr<Looker> current() {
        static std::mutex mutex;
        // Allocated and never freed, so a call during process exit does not meet a destroyed
        // pointer.
        static std::shared_ptr<Looker>* now = new std::shared_ptr<Looker>;
        std::lock_guard lock(mutex);
        if (!*now || (*now)->retired_) {
            auto fresh = std::make_shared<Looker>();
            try {
                // The thread's own shared pointer keeps the Looker alive until serve returns, even
                // after `now` has moved on to another.
                std::thread([fresh] { fresh->serve(); }).detach();
            } catch (const std::system_error&) {
                return nullptr;
            }
            *now = fresh;
        }
        return *now;
    }

    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }
    // Drops the waiting jobs but cannot stop the one that is running. Dropping a job runs
    // ~LookInFlight, which locks the in-flight mutex while mutex_ is held; code that holds the
    // in-flight mutex must therefore not call into a Looker.
    void retire() {
        std::lock_guard lock(mutex_);
        retired_ = true;
        jobs_.clear();
        ready_.notify_one();
    }

private:
    void serve() {
        for (;;) {
            // Declared inside the loop so that each job is destroyed before the next wait; that is
            // what takes its look out of flight.
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return retired_ || !jobs_.empty(); });
                if (retired_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so post and retire do not wait behind a hung look.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    // Atomic because `current` reads it without mutex_. It is still set under mutex_, so the wait
    // in `serve` cannot miss the change.
    std::atomic<bool> retired_ = false;
};

// Looks that have not come back yet (a hung file system): the same look is not tried again until
// it does, so a dead mount holds one thread, not one a second.
struct InFlight {
    std::mutex mutex;
    std::set<std::string> looks;
};
InFlight& in_flight() {
    // Never destroyed, as a detached looker thread may still erase its look while the process
    // exits.
    static InFlight* all = new InFlight;
    return *all;
}

// Ends a look's time in flight when the job that carries it is gone, run or dropped.
struct LookInFlight {
    std::string look;
    ~LookInFlight() {
        auto& f = in_flight();
        std::lock_guard lock(f.mutex);
        f.looks.erase(look);
    }
};

// Runs `work` on the looker and waits at most `limit` for it; none when it does not come back in
// time or the same look is still under way.
template <class T, class F>
std::optional<T> within(std::chrono::milliseconds limit, const std::string& look, F work) {
    auto& flight = in_flight();
    {
        std::lock_guard lock(flight.mutex);
        // A look already in flight gives none at once, without waiting for the first one.
        if (!flight.looks.insert(look).second) return std::nullopt;
    }
    // Made right after the insert, so that the return without a looker also takes the look out
    // again.
    auto guard = std::make_shared<LookInFlight>(look);
    auto looker = Looker::current();
    if (!looker) return std::nullopt;
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto result = promise->get_future();
    // The job shares the promise and the guard, so a look that returns after the limit still has
    // somewhere to put its result. Shared pointers also keep the lambda copyable, which
    // std::function requires.
    looker->post([promise, guard = std::move(guard), work = std::move(work)] { promise->set_value(work()); });
    // The limit counts from posting, so time spent queued behind another look is included. On
    // timeout the looker retired is the one this job was posted to, not whichever is current by
    // then.
    if (result.wait_for(limit) != std::future_status::ready) {
        looker->retire();
        return std::nullopt;
    }
    try {
        return result.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // dropped by a looker retired meanwhile
    }
}

// The text of FOLDER/INFO_UF2.TXT; none unless FOLDER is a folder and the file a regular one of
// valid UTF-8. Opened without blocking, so a FIFO or device of that name cannot stall it.
std::optional<std::string> read_info(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::string file = (fs::path(folder) / "INFO_UF2.TXT").string();
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.is_open()) return std::nullopt;
    // Asks the open descriptor rather than the path, so the answer is about the very file that
    // will be read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so the text never grows past 64 KiB plus one buffer. Exactly
        // 65536 bytes still pass.
        if (text.size() > largest_info) return std::nullopt;
    }
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

// None means the folder could not be opened; an empty folder gives an empty list. Sorting makes
// the order of the drives independent of readdir.
std::optional<std::vector<std::string>> list_folder(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    std::ranges::sort(names);
    return names;
}

// A folder to look into. `device` is set only when the folder came from the mount table, since a
// plain folder name does not tell its device.
struct Candidate {
    std::string folder;
    std::optional<std::string> device;
};

// A missing member and one that is not a string, such as null, both read as empty text.
std::string text_member(const json& node, const char* name) {
    auto it = node.find(name);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A file that cannot be opened gives an empty table, and a line with fewer than three fields is
// skipped.
std::vector<MountEntry> read_mount_table(const fs::path& path) {
    std::ifstream in(path);
    std::vector<MountEntry> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, folder, type;
        if (!(fields >> device >> folder >> type)) continue;
        // Decoded only after splitting: a folder written as /media/MY\040DRIVE is one field until
        // its space is restored.
        out.push_back({decode_mount_field(device), decode_mount_field(folder), type});
    }
    return out;
}

std::optional<std::string> user_from_environment() {
    const char* user = std::getenv("USER");
    if (!user || !is_valid_utf8(user)) return std::nullopt;
    return std::string(user);
}

// Without a user the first two become /media/ and /run/media/, so /media is listed twice;
// scan_uf2_drives drops the repeated folders through `taken`.
std::vector<fs::path> drive_folders(const fs::path& root, const std::optional<std::string>& user) {
    const std::string name = user.value_or("");
    return {root / "media" / name, root / "run" / "media" / name, root / "media", root / "mnt"};
}

// Labels count only at the start of a line and with this exact case. When one is repeated the last
// line wins, and a missing one leaves its field empty.
InfoUf2 parse_info_uf2(std::string_view text) {
    InfoUf2 info;
    while (!text.empty()) {
        auto cut = text.find('\n');
        auto line = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("Model:")) info.model = trim_unicode_space(line.substr(6));
        if (line.starts_with("Board-ID:")) info.board_id = trim_unicode_space(line.substr(9));
    }
    return info;
}

std::vector<Uf2Drive> drives_from_lsblk(std::string_view json_text) {
    std::vector<Uf2Drive> out;
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // and gives no drives.
    auto listing = json::parse(json_text.begin(), json_text.end(), nullptr, false);
    if (listing.is_discarded() || !listing.is_object()) return out;
    auto devices = listing.find("blockdevices");
    if (devices == listing.end() || !devices->is_array()) return out;
    // Searched for in lower-cased text, so a hint with a capital letter would never match.
    static constexpr std::string_view hints[] = {"uf2", "rpi", "rp2", "nrf", "adafruit",
                                                 "boot", "rak", "t1000", "techo", "seeed"};
    for (const auto& disk : *devices) {
        if (!disk.is_object()) continue;
        auto tran = disk.find("tran");
        if (tran == disk.end() || !tran->is_string() || tran->get<std::string>() != "usb") continue;
        const std::string vendor(trim_unicode_space(text_member(disk, "vendor")));
        const std::string model(trim_unicode_space(text_member(disk, "model")));
        // The disk itself is looked at too, since a drive may carry its file system without a
        // partition table. The transport was checked on the disk and holds for its children. The
        // pointers stay valid because `listing` is not changed.
        std::vector<const json*> nodes{&disk};
        if (auto children = disk.find("children"); children != disk.end() && children->is_array())
            for (const auto& child : *children)
                if (child.is_object()) nodes.push_back(&child);
        for (const json* node : nodes) {
            auto fstype = node->find("fstype");
            if (fstype == node->end() || !fstype->is_string() || fstype->get<std::string>() != "vfat") continue;
            auto size = node->find("size");
            if (size == node->end() || !size->is_number_unsigned() || size->get<std::uint64_t>() > largest_drive)
                continue;
            // A mounted file system is left to the folder search, which can read its info file. A
            // missing mountpoint member counts as unmounted.
            if (auto mount = node->find("mountpoint"); mount != node->end() && !mount->is_null()) continue;
            const std::string label = text_member(*node, "label");
            // With blank vendor and model, the label "MYBOOT" becomes "  myboot", which contains
            // "boot" and so passes.
            const std::string hint = lower_ascii(vendor + " " + model + " " + label);
            if (std::ranges::none_of(hints, [&](std::string_view h) { return hint.find(h) != std::string::npos; }))
                continue;
            const std::string path = text_member(*node, "path");
            // No info file can be read here, so the board id stays empty and the family is guessed
            // from the hint text alone. The "uf2dev:" prefix keeps these keys apart from the
            // "uf2:" keys of mounted drives.
            out.push_back(Uf2Drive{
                .key = "uf2dev:" + path,
                .mount = std::nullopt,
                .block_device = path,
                .label = label.empty() ? model : label,
                .board_id = "",
                .model = std::string(trim_unicode_space(vendor + " " + model)),
                .family = guess_board_family("", hint),
            });
        }
    }
    return out;
}

std::vector<Uf2Drive> scan_uf2_drives(const Uf2ScanOptions& options) {
    const auto mounts = read_mount_table(options.mount_table);
    // Returns a pointer into `mounts`, which the caller can compare by address as well as by text.
    auto mounted_type = [&](const std::string& folder) -> const std::string* {
        // The last mount over a folder is the one that shows.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            if (it->folder == folder) return &it->type;
        return nullptr;
    };

    std::vector<Candidate> candidates;
    // Comparing addresses asks whether this very entry is the top mount. Of two FAT mounts over
    // one folder only the later becomes a candidate, so its device is the one reported. These
    // candidates come first, so an entry with a known device is tried before the same folder found
    // by listing.
    for (const auto& m : mounts)
        if (fat(m.type) && mounted_type(m.folder) == &m.type) candidates.push_back({m.folder, m.device});
    for (const auto& folder : drive_folders(options.root, options.user)) {
        const std::string where = folder.string();
        // Decided from the mount table alone, before anything touches the folder.
        if (auto* type = mounted_type(where); type && remote_or_automount(*type)) continue;
        // The "list " and "read " prefixes keep the two kinds of look on one folder from blocking
        // each other in the in-flight set.
        auto names = within<std::vector<std::string>>(options.candidate_limit, "list " + where, [where] { return list_folder(where); });
        if (!names) continue;
        for (const auto& name : *names) {
            std::string path = (folder / name).string();
            // A mount point of anything but FAT is left alone, untouched.
            if (auto* type = mounted_type(path); type && !fat(*type)) continue;
            candidates.push_back({std::move(path), std::nullopt});
        }
    }

    std::vector<Uf2Drive> drives;
    std::set<std::string> taken;
    for (const auto& c : candidates) {
        if (taken.contains(c.folder)) continue;
        auto text = within<std::string>(options.candidate_limit, "read " + c.folder, [folder = c.folder] { return read_info(folder); });
        if (!text) continue;
        // Marked only after a successful read, so a folder whose first read failed may be tried
        // again as a later candidate.
        taken.insert(c.folder);
        auto info = parse_info_uf2(*text);
        auto name = fs::path(c.folder).filename().string();
        // Must come before the drive is built, which moves board_id out of `info`.
        auto family = guess_board_family(info.board_id, *text);
        drives.push_back(Uf2Drive{
            .key = "uf2:" + lossy_text(c.folder),
            .mount = lossy_text(c.folder),
            .block_device = c.device ? std::optional(lossy_text(*c.device)) : std::nullopt,
            .label = lossy_text(name.empty() ? c.folder : name),
            .board_id = std::move(info.board_id),
            .model = std::move(info.model),
            .family = family,
        });
    }

    std::vector<std::string> argv{options.lsblk};
    for (auto a : lsblk_arguments) argv.emplace_back(a);
    auto listing = options.run ? options.run(argv, options.lsblk_limit) : run_command(argv, options.lsblk_limit);
    // When lsblk gives no listing, the mounted drives found so far are still returned.
    if (listing) {
        auto unmounted = drives_from_lsblk(*listing);
        drives.insert(drives.end(), std::make_move_iterator(unmounted.begin()), std::make_move_iterator(unmounted.end()));
    }
    return drives;
}

}  // namespace zorvi::discovery
