// Storage on a full disk: a small tmpfs, mounted in a mount namespace of this binary's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/page/history_commands.hpp"
#include "mesh/mesh.hpp"
#include "support/memory_keyring.hpp"
#include "support/needs.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::mesh {
namespace {

namespace fs = std::filesystem;

// Before any thread starts, so that every thread sees the private mounts.
const std::optional<std::string> mounts_missing = test_support::enter_private_mounts();

// Writes into `path` until the file system has no room left; true when it ran full.
bool fill(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(4096, 'x');
    bool full = false;
    // Whole blocks fill the space quickly, then single bytes use up what a block no longer fits
    // into. A short write counts as progress and the loop goes on.
    for (std::size_t size : {block.size(), std::size_t{1}}) {
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), size);
            if (n > 0) continue;
            // Only ENOSPC counts as full; another error ends the pass with false. The second pass
            // overwrites the answer of the first, so the result is that of the one-byte writes.
            full = n < 0 && errno == ENOSPC;
            break;
        }
    }
    ::close(fd);
    return full;
}

store::StoredMessage incoming(std::string text, std::int64_t time) {
    store::StoredMessage m;
    m.conv = "ch:0";
    m.text = std::move(text);
    m.time = time;
    m.status = "received";
    return m;
}

TEST(FullDisk, StorageStatusSaysSavingFailsAndWhyUntilItWorksAgain) {
    if (mounts_missing) ZORVI_MISSING(*mounts_missing);
    test_support::TempDir dir;
    // The size of 1 MiB keeps the filling short and leaves the machine's real disks alone.
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // Declared after dir and before the Mesh objects, so on leaving the test the meshes go first,
    // then the mount, then the directory under it.
    const test_support::Unmount unmount{dir.path()};

    asio::io_context io;  // never run: the test saves by hand
    // The callback captures this counter by reference, so it has to outlive both Mesh objects,
    // which get copies of the options.
    std::atomic<int> told{0};
    MeshStorageOptions options;
    options.keyring = std::make_shared<test_support::MemoryKeyring>();
    options.flush.executor = io.get_executor();
    options.vault.save_error_changed = [&told] { ++told; };
    // The number 4660 is 0x1234 in decimal. There is no saveError key here: it shows up only while
    // saving fails.
    const std::string usual =
        R"({"mode":"keyring","unlocked":true,"keyFile":false,"retentionDays":null,"error":null,"open":4660})";
    {
        // The inner scope destroys this Mesh before a second one opens the same directory.
        Mesh mesh(dir / "history", nullptr, options);
        mesh.open_storage();
        auto history = mesh.open_history(0x1234);
        ASSERT_TRUE(history);
        ASSERT_TRUE(*history->insert_message(incoming("before", 1000)));
        ASSERT_TRUE(history->save());
        EXPECT_EQ(*page::storage_status(mesh), usual);

        ASSERT_TRUE(fill(dir / "filler")) << "the tmpfs never ran full";
        // The insert must succeed even now, because the message is held in memory; only the save
        // that follows meets the full disk.
        ASSERT_TRUE(*history->insert_message(incoming("while full", 2000)));
        auto saved = history->save();
        ASSERT_FALSE(saved);
        auto status = nlohmann::json::parse(*page::storage_status(mesh));
        EXPECT_EQ(status.value("saveError", ""),
                  "Storage can't save: No space left on device. What changed since then is kept only in memory "
                  "until saving works again");
        EXPECT_TRUE(status["error"].is_null()) << "storage itself is open";
        EXPECT_EQ(status["open"], 0x1234);
        // How often the callback runs is left open; the later check only needs the count to grow
        // past the value noted here.
        EXPECT_GE(told.load(), 1) << "the page is told that saving stopped";
        const int told_full = told.load();

        fs::remove(dir / "filler");
        ASSERT_TRUE(history->save()) << "the failed save is tried again";
        EXPECT_EQ(*page::storage_status(mesh), usual) << "the error goes once saving works";
        EXPECT_GT(told.load(), told_full) << "the page is told that saving works again";
    }
    // A fresh Mesh has nothing in memory, so what it finds was really written. The options share
    // one keyring, which lets it unlock the same storage.
    Mesh again(dir / "history", nullptr, options);
    again.open_storage();
    auto reopened = again.open_history(0x1234);
    ASSERT_TRUE(reopened);
    auto kept = reopened->messages("ch:0", std::nullopt, std::nullopt);
    ASSERT_TRUE(kept) << kept.error().message();
    std::vector<std::string> texts;
    for (const auto& m : *kept) texts.push_back(m.text);
    // Sorted so that the check doesn't depend on the order in which messages returns them.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "while full"}));
}

}  // namespace
}  // namespace zorvi::mesh
