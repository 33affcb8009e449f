/*
 * Checks the functions that handle the backup files themselves: writing one into a data folder,
 * replacing a file privately, listing the folder and deleting from it. No radio or command takes
 * part; a small hand-made RadioState goes straight to write_settings_backup, and place_in fixes
 * the folder and the clock so that file names can be compared exactly. Some tests change settings
 * of the whole process, such as the umask, TMPDIR or the file size limit, and put them back right
 * after the call under test so that later tests don't inherit them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "backup/backup_files.hpp"
#include "backup/profile.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::backup {
namespace {

using nlohmann::json;
using test_support::TempDir;

constexpr unsigned quick = 10;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The smallest state a backup accepts: config_complete is set, and the node number is there unless
// with_info is false. The number starts with zeros to show the padding in file names.
radio::RadioState complete_state(bool with_info = true) {
    radio::RadioState s;
    if (with_info) {
        s.my_info.emplace();
        s.my_info->my_node_num = 0x00ab12cd;
    }
    s.config_complete = true;
    return s;
}

BackupPlace place_in(const std::filesystem::path& data, std::int64_t now) {
    BackupPlace p;
    p.data_dir = data;
    // A fixed clock makes the time in the file name predictable.
    p.now_seconds = [now] { return now; };
    p.age.work_factor = quick;
    return p;
}

TEST(WriteSettingsBackup, NamesTheFileByNodeAndTimeAndEncryptsWithAPassphrase) {
    TempDir t;
    auto plain = write_settings_backup(complete_state(), "hi|there", std::nullopt, "", place_in(t.path(), 1700000000));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, t.path() / "backups" / "00ab12cd-1700000000.yaml");
    auto yaml = export_settings_yaml(profile_from_snapshot(complete_state(), "hi|there", std::nullopt));
    ASSERT_TRUE(yaml);
    EXPECT_EQ(read_file(*plain), *yaml);
    EXPECT_EQ(mode_of(*plain), 0600u);

    // An empty passphrase gave a plain file above; a non-empty one seals the same YAML and adds
    // .age to the name. The clock is one second later, which gives the listing below a definite
    // order.
    auto sealed = write_settings_backup(complete_state(), "hi|there", std::nullopt, "pw", place_in(t.path(), 1700000001));
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->filename(), "00ab12cd-1700000001.yaml.age");
    const std::string bytes = read_file(*sealed);
    auto opened = age_decrypt(std::as_bytes(std::span(bytes.data(), bytes.size())), "pw");
    ASSERT_TRUE(opened) << opened.error().reason;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()), *yaml);

    // Without a node number the name starts with "radio", and a clock before 1970 counts as 0, so
    // -5 gives radio-0.yaml.
    auto unnamed = write_settings_backup(complete_state(false), std::nullopt, std::nullopt, "", place_in(t.path(), -5));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->filename(), "radio-0.yaml");

    auto listed = list_backups(t.path() / "backups");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["name"], "00ab12cd-1700000001.yaml.age");
    EXPECT_EQ(listed[0]["encrypted"], true);
    EXPECT_EQ(listed[0]["node"], "!00ab12cd");
    EXPECT_EQ(listed[1]["encrypted"], false);
    // The node is whatever stands before the dash with "!" in front, even when it isn't a number.
    EXPECT_EQ(listed[2]["node"], "!radio");
}

TEST(WriteSettingsBackup, RefusesAnUnfinishedHandshakeAndCreatesNothing) {
    TempDir t;
    auto state = complete_state();
    state.config_complete = false;
    auto r = write_settings_backup(state, std::nullopt, std::nullopt, "", place_in(t.path(), 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the radio didn't send its full configuration");
    // The refusal has to come before the folder is made, so a failed backup leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(t.path() / "backups"));
}

TEST(WriteSettingsBackup, KeepsTheFolderPrivateOnEveryBackup) {
    TempDir t;
    // With a umask of 0 nothing is taken off the requested modes, so the 0700 and 0600 below come
    // from the backup code and not from the user's umask. The parent folders don't exist yet and
    // are created on the way.
    const mode_t old = ::umask(0);
    auto first = write_settings_backup(complete_state(), std::nullopt, std::nullopt, "", place_in(t.path() / "deep" / "er", 1));
    ::umask(old);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(t.path() / "deep" / "er" / "backups"), 0700u);
    EXPECT_EQ(mode_of(*first), 0600u);

    ::chmod((t.path() / "deep" / "er" / "backups").c_str(), 0755);
    // A folder opened to others in the meantime is narrowed to 0700 again by the next backup.
    ASSERT_TRUE(write_settings_backup(complete_state(), std::nullopt, std::nullopt, "", place_in(t.path() / "deep" / "er", 2)));
    EXPECT_EQ(mode_of(t.path() / "deep" / "er" / "backups"), 0700u);

    // A link in the folder's place is refused, not followed.
    TempDir elsewhere;
    std::filesystem::create_directory(t.path() / "linked");
    std::filesystem::create_directory_symlink(elsewhere.path(), t.path() / "linked" / "backups");
    auto linked = write_settings_backup(complete_state(), std::nullopt, std::nullopt, "", place_in(t.path() / "linked", 3));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), (t.path() / "linked" / "backups").string() + " is not a folder");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    // Under the shared temporary fallback another user could have made the folder first.
    if (::geteuid() == 0) {
        const auto foreign = t.path() / "foreign";
        std::filesystem::create_directories(foreign / "backups");
        // Giving a folder to another user takes root, hence the check above. Root could write
        // there whatever the mode, so the refusal has to come from looking at the owner.
        ASSERT_EQ(::chown((foreign / "backups").c_str(), 65534, 65534), 0);
        auto refused = write_settings_backup(complete_state(), std::nullopt, std::nullopt, "", place_in(foreign, 4));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "The folder " + (foreign / "backups").string() + " belongs to another user");
        EXPECT_TRUE(std::filesystem::is_empty(foreign / "backups"));
    }
}

TEST(WriteSettingsBackup, FallsBackToTheTemporaryFolderWithoutADataDirectory) {
    TempDir t;
    const char* was = std::getenv("TMPDIR");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = was ? was : "";
    ::setenv("TMPDIR", t.path().c_str(), 1);
    auto place = place_in(t.path(), 7);
    // With no data directory the backups folder is expected directly under TMPDIR.
    place.data_dir.reset();
    auto r = write_settings_backup(complete_state(), std::nullopt, std::nullopt, "", place);
    if (was) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, t.path() / "backups" / "00ab12cd-7.yaml");
}

TEST(ReplacePrivateFile, AFailedWriteLeavesTheEarlierFileAndNoSibling) {
    TempDir t;
    const auto target = t.path() / "settings.yaml";
    std::ofstream(target) << "earlier";
    ::chmod(target.c_str(), 0644);
    // Files of the user's own with names a writer might have used for its temporary copy.
    for (const char* name : {"settings.tmp", ".settings.yaml.part", "settings.yaml.tmp"})
        std::ofstream(t.path() / name) << "mine";

    // 64 KiB is far above the 1024 bytes allowed below, so the write fails after it has begun.
    const std::string big(64 * 1024, 'x');
    const auto big_bytes = std::as_bytes(std::span(big.data(), big.size()));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Crossing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write return EFBIG instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
    // afterwards without privileges.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = replace_private_file(target, big_bytes);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), errno_text(EFBIG));
    EXPECT_EQ(read_file(target), "earlier");
    std::size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(t.path())) (void)e, ++count;
    // The target and the three files of the user's own make four; a temporary copy left behind
    // would be a fifth.
    EXPECT_EQ(count, 4u);

    // The same bytes go through once the limit is lifted, and the mode changes from 0644 to 0600
    // with the content.
    ASSERT_TRUE(replace_private_file(target, big_bytes));
    EXPECT_EQ(read_file(target), big);
    EXPECT_EQ(mode_of(target), 0600u);
    for (const char* name : {"settings.tmp", ".settings.yaml.part", "settings.yaml.tmp"})
        EXPECT_EQ(read_file(t.path() / name), "mine") << name;
}

TEST(ListBackups, ListsNamedFilesNewestFirst) {
    TempDir t;
    const auto dir = t.path() / "backups";
    EXPECT_EQ(list_backups(dir).dump(), "[]");  // no folder yet
    std::filesystem::create_directory(dir);
    // A listed name has a dash followed by a whole number that fits 64 bits, up to an extension.
    // So "a-b", "old-1-2" and the empty "y-" drop out, as does z, whose 18446744073709551616 is
    // one more than the largest value, which m has.
    for (const char* name : {"notes.txt", "a-b.yaml", "x-12", "x-+12.bin", "old-1-2.yaml", "n-100.yaml",
                             "n-300.yaml.age", "n-200.yaml", "y-", "y-+.yaml", "z-18446744073709551616.yaml",
                             "m-18446744073709551615"})
        std::ofstream(dir / name) << "";
    // Only the name counts, so a folder that is named like a backup is listed too.
    std::filesystem::create_directory(dir / "d-50");
    // The byte 0xff is never valid UTF-8, which JSON text requires. The listing shows U+FFFD, the
    // bytes ef bf bd, in its place in name, node and path.
    std::ofstream(dir / "bad\xff-60.yaml") << "";

    auto listed = list_backups(dir);
    std::vector<std::string> names;
    for (const auto& e : listed) names.push_back(e["name"]);
    ASSERT_EQ(names.size(), 8u) << listed.dump();
    EXPECT_EQ(names[0], "m-18446744073709551615");
    EXPECT_EQ(names[1], "n-300.yaml.age");
    EXPECT_EQ(names[2], "n-200.yaml");
    EXPECT_EQ(names[3], "n-100.yaml");
    EXPECT_EQ(names[4], "bad\xef\xbf\xbd-60.yaml");
    EXPECT_EQ(names[5], "d-50");
    // x-12 and x-+12.bin share a time: they keep the folder's listing order.
    std::vector<std::string> dozen;
    // The order of a directory listing is unspecified, so the expected order of the two equal
    // times is read from the same folder.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        auto n = e.path().filename().string();
        if (n == "x-12" || n == "x-+12.bin") dozen.push_back(n);
    }
    EXPECT_EQ((std::vector<std::string>{names[6], names[7]}), dozen);
    const auto& twelve = listed[6];
    EXPECT_EQ(twelve["created"], 12u);
    EXPECT_EQ(twelve["node"], "!x");
    EXPECT_EQ(twelve["path"], (dir / dozen[0]).string());
    EXPECT_EQ(listed[1]["encrypted"], true);
    EXPECT_EQ(listed[4]["node"], "!bad\xef\xbf\xbd");
    EXPECT_EQ(listed[4]["path"], (dir / "bad\xef\xbf\xbd-60.yaml").string());
}

TEST(DeleteBackup, RemovesByNameAndRefusesNamesOutsideTheFolder) {
    TempDir t;
    const auto dir = t.path() / "backups";
    std::filesystem::create_directory(dir);
    std::ofstream(dir / "n-1.yaml") << "";
    // Lies just outside the folder, where "../x" would lead; the last check shows it is still
    // there.
    std::ofstream(t.path() / "x") << "";
    ASSERT_TRUE(delete_backup(dir, "n-1.yaml"));
    EXPECT_FALSE(std::filesystem::exists(dir / "n-1.yaml"));

    struct Case {
        std::string name;
        std::string error;
    };
    // A slash, a backslash or a leading dot is refused by the name alone. The last two names pass
    // that test and bring back the system's error: an empty name means the folder itself, so
    // EISDIR, and n-1.yaml was already deleted above, so ENOENT.
    const std::vector<Case> cases = {
        {"../x", "Not a backup"},      {"a/b", "Not a backup"},
        {"a\\b", "Not a backup"},      {".hidden", "Not a backup"},
        {"", errno_text(EISDIR)},      {"n-1.yaml", errno_text(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = delete_backup(dir, c.name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE(std::filesystem::exists(t.path() / "x"));
}

}  // namespace
}  // namespace zorvi::backup
