/*
 * Turns a radio's settings into export bytes, keeps them as files in a backups folder, and lists
 * or deletes those files. A backup flows from backup_radio_settings, which collects the data,
 * through write_settings_backup on the blocking pool to export_bytes and then replace_at, which
 * puts the result in place by renaming. File names are the only index: node, dash, seconds, then
 * ".yaml" or ".yaml.age". list_backups parses them again through created_of, so the name format
 * and that parser have to change together.
 */
#include "backup/backup_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "backup/profile.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "util/utf8.hpp"

namespace zorvi::backup {
namespace {

// File names can hold any bytes, while nlohmann's dump throws by default on invalid UTF-8. Names
// and paths pass through here before they enter the JSON list.
std::string lossy(std::string_view raw) {
    std::string out;
    for (char32_t c : decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())))
        append_utf8(out, c);
    return out;
}

// Owns one descriptor, with -1 meaning none. It can't be copied, so two guards never close the
// same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor over without closing it, for callers that close it themselves or pass
    // it on.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// write may take fewer bytes than offered, so the loop resumes at `done`: if 4 of 10 bytes go out,
// the next call offers the 6 from offset 4. Empty input succeeds without a write.
Status write_all(int fd, std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal came before anything was written; the same range is tried again.
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The sibling is created in `dir` under a random name that no file has (O_EXCL), so nothing of
// the user's is ever replaced or removed but the target itself.
Status replace_at(int dir, const std::string& name, std::span<const std::byte> bytes) {
    std::string temp;
    Fd fd;
    // Only a taken name leads to another try. openat then gave -1, so the guard stays empty and
    // the loop goes on; every other error returns at once.
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        std::array<std::byte, 6> random{};
        vault::random_bytes(random);
        // Six random bytes become 12 hex digits, so "a.yaml" is written as ".a.yaml.", the digits
        // and ".part". It sits in the target's own directory because a rename can't cross file
        // systems.
        temp = "." + name + ".";
        for (auto b : random) temp += fmt::format("{:02x}", static_cast<unsigned>(b));
        temp += ".part";
        int f = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f < 0 && errno != EEXIST) return fail(errno_text(errno));
        fd.reset(f);
    }
    if (fd.get() < 0) return fail(errno_text(EEXIST));
    // Takes the error as a value: errno is read at the call, before close and unlinkat can
    // overwrite it.
    auto undo = [&](int err) -> Status {
        ::close(fd.release());
        ::unlinkat(dir, temp.c_str(), 0);
        return fail(errno_text(err));
    };
    // The mode given to openat is masked by umask.
    if (::fchmod(fd.get(), 0600) != 0) return undo(errno);
    // write_all has already turned its errno into a message, so that status is returned as it is
    // instead of going through undo.
    if (auto w = write_all(fd.get(), bytes); !w) {
        ::close(fd.release());
        ::unlinkat(dir, temp.c_str(), 0);
        return w;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on a file with missing contents.
    if (::fsync(fd.get()) != 0) return undo(errno);
    // close can report a late write error, so its result counts. The descriptor is released first,
    // or the guard would close the number a second time.
    if (int f = fd.release(); ::close(f) != 0) {
        int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return fail(errno_text(err));
    }
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return fail(errno_text(err));
    }
    (void)::fsync(dir);  // the new file is in place; this only adds durability
    return {};
}

// Created with its parents, opened without following a link, ours alone and 0700.
Result<int> open_backups_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // Only the parents are made here. The last folder is left to mkdir, which can give it 0700
    // from the start.
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
    // The checks below and the later file writes use this descriptor, so they stay on one folder
    // even if the path is changed meanwhile. O_NOFOLLOW covers only the last path component.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        int err = errno;
        // Which of the two a symbolic link gives depends on the system and the flags; a plain file
        // gives ENOTDIR.
        if (err == ELOOP || err == ENOTDIR) return fail(fmt::format("{} is not a folder", dir.native()));
        return fail(errno_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    // Comes before fchmod, since a process running as root could otherwise change the mode of
    // someone else's folder.
    if (st.st_uid != ::geteuid()) return fail(fmt::format("The folder {} belongs to another user", dir.native()));
    // A folder that existed before keeps its old mode through mkdir, so the mode is set here in
    // either case.
    if (::fchmod(fd.get(), 0700) != 0) return fail(errno_text(errno));
    // The caller now owns the descriptor and has to close it.
    return fd.release();
}

std::int64_t now_or_clock(const BackupPlace& place) {
    if (place.now_seconds) return place.now_seconds();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The seconds part of a backup's name: unsigned 64-bit decimal, optionally led by "+".
std::optional<std::uint64_t> created_of(std::string_view name) {
    // Takes what lies between the first dash and the next dot: "0000abcd-1700000000.yaml.age"
    // gives 1700000000. Without a dot the rest of the name is used.
    auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto rest = name.substr(dash + 1);
    auto text = rest.substr(0, rest.find('.'));
    // from_chars doesn't accept a plus sign, so one is removed by hand; "++5" still fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number: "12x" stops early and a value above 64 bits reports an
    // error, and both give nullopt.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::filesystem::path backups_dir(const std::optional<std::filesystem::path>& data_dir) {
    if (data_dir) return *data_dir / "backups";
    const char* tmp = std::getenv("TMPDIR");
    return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "backups";
}

Status replace_private_file(const std::filesystem::path& target, std::span<const std::byte> bytes) {
    const auto parent = target.parent_path();
    // A bare file name has an empty parent and means the current directory. The parent may be
    // reached through a link; if the target itself is a link, the rename replaces the link and not
    // the file it points to.
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(errno_text(errno));
    const std::string name = target.filename().native();
    // A path ending in a slash has an empty file name, so there is no file to replace.
    if (name.empty() || name == "." || name == "..") return fail(errno_text(EISDIR));
    return replace_at(dir.get(), name, bytes);
}

Result<std::vector<std::byte>> export_bytes(const radio::RadioState& snapshot, const std::optional<std::string>& canned,
                                            const std::optional<std::string>& ringtone, std::string_view format,
                                            std::string_view passphrase, const AgeOptions& age) {
    auto profile = profile_from_snapshot(snapshot, canned, ringtone);
    std::vector<std::byte> bytes;
    if (format == "binary") {
        auto encoded = profile_bytes(profile);
        auto raw = std::as_bytes(std::span(encoded));
        bytes.assign(raw.begin(), raw.end());
    } else {
        auto yaml = export_settings_yaml(profile);
        if (!yaml) return fail(yaml.error());
        auto raw = std::as_bytes(std::span(yaml->data(), yaml->size()));
        bytes.assign(raw.begin(), raw.end());
        // The YAML can hold the radio's private key in clear. `bytes` has its own copy by now, so
        // the string is overwritten before it is freed.
        vault::wipe(std::as_writable_bytes(std::span(yaml->data(), yaml->size())));
    }
    // Without a passphrase the clear bytes go to the caller, who has to wipe them after use.
    if (passphrase.empty()) return bytes;
    auto sealed = age_encrypt(bytes, passphrase, age);
    // Runs before the result is looked at, so the clear copy is gone even if encryption failed.
    vault::wipe(bytes);
    return sealed;
}

Result<std::filesystem::path> write_settings_backup(const radio::RadioState& snapshot,
                                                    const std::optional<std::string>& canned,
                                                    const std::optional<std::string>& ringtone,
                                                    std::string_view passphrase, const BackupPlace& place) {
    // A partial snapshot would give a file that looks whole but lacks sections.
    if (!snapshot.config_complete) return fail("the radio didn't send its full configuration");
    const std::string node =
        snapshot.my_info ? fmt::format("{:08x}", snapshot.my_info->my_node_num) : std::string("radio");
    // A clock before 1970 counts as 0; cast directly, -1 would become the largest 64-bit number
    // and sort as the newest backup.
    const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_or_clock(place)));

    const auto dir = backups_dir(place.data_dir);
    // Opened before the export, so a folder problem shows up before the slow encryption.
    auto opened = open_backups_dir(dir);
    if (!opened) return fail(opened.error());
    Fd dir_fd(*opened);

    auto bytes = export_bytes(snapshot, canned, ringtone, "yaml", passphrase, place.age);
    if (!bytes) return fail(bytes.error());
    // Two backups of one node within the same second share a name if both are encrypted or both
    // are not, and the later one replaces the earlier.
    const std::string name = fmt::format("{}-{}.{}", node, seconds, passphrase.empty() ? "yaml" : "yaml.age");
    auto written = replace_at(dir_fd.get(), name, *bytes);
    // Wiped before the check, so a failed write clears the bytes too.
    vault::wipe(*bytes);
    if (!written) return fail(written.error());
    return dir / name;
}

asio::awaitable<Result<std::filesystem::path>> backup_radio_settings(std::shared_ptr<radio::Session> session,
                                                                     std::string_view passphrase,
                                                                     BackupPlace place) {
    auto snapshot = co_await session->snapshot();
    session::Extras extras;
    // Only a live mesh session reads these; a stand-in has neither text.
    if (auto live = std::dynamic_pointer_cast<session::Session>(session)) extras = co_await live->read_extras(std::nullopt);
    // The lambda refers to locals of this coroutine. They stay alive because the coroutine waits
    // for the work to finish before it returns.
    auto writing = runtime::run_blocking([&snapshot, &extras, passphrase, &place] {
        return write_settings_backup(snapshot, extras.canned, extras.ringtone, passphrase, place);
    });
    co_return co_await std::move(writing);
}

nlohmann::ordered_json list_backups(const std::filesystem::path& dir) {
    struct Entry {
        std::uint64_t created;
        nlohmann::ordered_json value;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return nlohmann::ordered_json::array();
    // Uses increment with an error code because ++ would throw. If reading breaks off midway, the
    // entries found so far are still listed.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string raw = it->path().filename().native();
        auto created = created_of(raw);
        if (!created) continue;
        nlohmann::ordered_json value = nlohmann::ordered_json::object();
        value["path"] = lossy(it->path().native());
        value["name"] = lossy(raw);
        // created_of succeeded, so the name has a dash: "0000abcd-17.yaml" gives "!0000abcd".
        value["node"] = "!" + lossy(std::string_view(raw).substr(0, raw.find('-')));
        value["created"] = *created;
        // Judged by the name alone; the file isn't opened.
        value["encrypted"] = raw.ends_with(".age");
        entries.push_back({*created, std::move(value)});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.created > b.created; });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& e : entries) out.push_back(std::move(e.value));
    return out;
}

Status delete_backup(const std::filesystem::path& dir, std::string_view name) {
    // The name has to be a single path component. Refusing a leading dot rules out ".." along with
    // hidden names.
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.starts_with('.'))
        return fail("Not a backup");
    const auto path = dir / std::string(name);
    if (::unlink(path.c_str()) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace zorvi::backup
