#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/start_up.hpp"
#include "support/command_output.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::app {
namespace {

namespace fs = std::filesystem;

// Runs the start-up peer as the unprivileged user nobody, with `env` set, and gives what it printed.
std::string as_nobody(const std::string& env, const std::string& args) {
    return test_support::command_output("env -i " + env + " setpriv --reuid=nobody --regid=nogroup --clear-groups "
                                        START_PEER_PATH " " + args);
}

// A folder that nobody may enter and write in, as the shared temporary folder is.
fs::path shared_folder(const test_support::TempDir& dir) {
    fs::permissions(dir.path(), fs::perms(0755));
    auto shared = dir / "tmp";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    return shared;
}

TEST(StartUp, TheFallbackDataFolderMustBeTheUsersOwn) {
    if (::geteuid() != 0) ZORVI_MISSING("needs root to play the other user that made the folder first");
    test_support::TempDir dir;
    const auto shared = shared_folder(dir);
    const std::string env = "TMPDIR=" + shared.string();

    // Made first by another user (root here): refused, and nothing is made inside.
    fs::create_directory(shared / "zorvi-mesh");
    fs::permissions(shared / "zorvi-mesh", fs::perms(0777));
    EXPECT_EQ(as_nobody(env, "data-folder"),
              "refused: The data folder " + (shared / "zorvi-mesh").string() +
                  " belongs to another user; remove it or set HOME\n");
    EXPECT_TRUE(fs::is_empty(shared / "zorvi-mesh"));

    // Gone: the user's own start makes it, private.
    fs::remove(shared / "zorvi-mesh");
    EXPECT_EQ(as_nobody(env, "data-folder"), (shared / "zorvi-mesh").string() + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((shared / "zorvi-mesh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(st.st_uid, 0u);
    EXPECT_EQ(as_nobody(env, "data-folder"), (shared / "zorvi-mesh").string() + "\n");

    // Its own, but open to others: refused as well. A link in its place is no folder of its own.
    ASSERT_EQ(::chmod((shared / "zorvi-mesh").c_str(), 0777), 0);
    EXPECT_EQ(as_nobody(env, "data-folder"), "refused: The data folder " + (shared / "zorvi-mesh").string() +
                                                 " can be changed by other users (mode 777); make it 0700\n");
    fs::remove(shared / "zorvi-mesh");
    fs::create_directory_symlink(dir.path(), shared / "zorvi-mesh");
    EXPECT_EQ(as_nobody(env, "data-folder"),
              "refused: The data folder " + (shared / "zorvi-mesh").string() + " is not a folder\n");

    // With a home the data directory is used as it is.
    EXPECT_EQ(as_nobody("HOME=/nonexistent-home", "data-folder"),
              "/nonexistent-home/.local/share/org.zorvi-mesh.app\n");
}

TEST(StartUp, AFileAtTheSocketFolderLeavesTheProgramWithoutASocket) {
    test_support::TempDir dir;
    std::ofstream(dir / "run") << "in the way";
    EXPECT_EQ(control_socket_or_none(dir / "run" / "zorvi.sock"), nullptr);
    // The file is left as it was, and a later start with the folder free binds.
    EXPECT_TRUE(fs::is_regular_file(dir / "run"));
    fs::remove(dir / "run");
    EXPECT_NE(control_socket_or_none(dir / "run" / "zorvi.sock"), nullptr);
    EXPECT_TRUE(fs::exists(dir / "run" / "zorvi.sock"));
}

TEST(SaveText, WritesIntoAWritableFileInAFolderItCannotChange) {
    if (::geteuid() != 0) ZORVI_MISSING("needs root to run the save as the user nobody");
    test_support::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const auto folder = dir / "locked";
    fs::create_directory(folder);
    std::ofstream(folder / "notes.txt") << "old";
    fs::permissions(folder / "notes.txt", fs::perms(0666));
    fs::permissions(folder, fs::perms(0555));
    EXPECT_EQ(as_nobody("", "save " + (folder / "notes.txt").string() + " new"), "saved\n");
    std::ifstream in(folder / "notes.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "new");
    // A new file there cannot be made: the system's sentence.
    EXPECT_EQ(as_nobody("", "save " + (folder / "new.txt").string() + " x"), "failed: Permission denied\n");
    EXPECT_FALSE(fs::exists(folder / "new.txt"));
}

}  // namespace
}  // namespace zorvi::app
