/*
 * Exercises the vault's reading and writing of stored files in real temporary folders, checking
 * results both through the vault and directly on disk. The fixture keeps the key it installs, so
 * tests can seal containers by hand, plant them, and open what the vault wrote without going
 * through its own read. Tests of refusals compare a snapshot taken before with one taken after.
 * The save-status test builds its own vault, because it needs a callback in the options. Error
 * sentences are compared word for word, so rewording one means changing it here too.
 */
#include <sys/mman.h>

#include "support.hpp"
#include "vault/container.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault::test {
namespace {

// Four different kinds of damage below expect this one sentence, so the message doesn't tell a
// wrong key from a damaged file.
const std::string undecryptable = "Stored data couldn't be decrypted (wrong key, or the file is damaged)";

class VaultIo : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing doesn't create missing folders, as the "folder missing" row below expects, so
        // this one is made first.
        fs::create_directories(dir / "radios");
        vault = std::make_unique<Vault>(dir.path(), Meta{}, keyring);
        // The vault gets a clone and `key` stays usable here for sealing and unsealing by hand.
        vault->install_key(key.clone());
    }
    std::vector<std::byte> sealed(std::string_view plain, const SecretKey& k) { return *seal(k, as_bytes(plain)); }

    // Members are destroyed in reverse order, so the vault goes before the keyring and the folder
    // it works in.
    TempDir dir;
    std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
    SecretKey key = SecretKey::random();
    std::unique_ptr<Vault> vault;
};

TEST_F(VaultIo, WritesPrivateContainersThatReadBack) {
    ASSERT_TRUE(vault->write("radios/0000abcd.vault", as_bytes("history")));
    const auto path = dir / "radios/0000abcd.vault";
    EXPECT_EQ(mode_of(path), 0600u);
    // Unsealing the raw file with the fixture's key checks the stored format independently of
    // Vault::read.
    auto opened = unseal(key, as_bytes(slurp(path)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(opened->bytes()), "history");

    auto back = vault->read(path);  // absolute paths work as well as ones under the root
    // A read has two layers: the outer one says whether it failed, the inner one whether the file
    // exists. Both must hold before the content is reached.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(text_of((*back)->bytes()), "history");

    ASSERT_TRUE(vault->write("scripts.vault", {}));
    // An empty plaintext still costs 4 bytes of magic, 24 of nonce and 16 of tag: 44 in total.
    EXPECT_EQ(fs::file_size(dir / "scripts.vault"), 44u);
    auto empty = vault->read("scripts.vault");
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());
    EXPECT_EQ(snapshot(dir.path()).size(), 2u) << "no temporary file is left";
}

TEST_F(VaultIo, StaleTemporaryFileDoesNotBlockTheNextWrite) {
    // The temporary name is the stored name with .tmp in place of .vault, so this file sits
    // exactly where the next write needs to work.
    spit(dir / "radios/0000abcd.tmp", "left by a crash");
    ASSERT_TRUE(vault->write("radios/0000abcd.vault", as_bytes("new")));
    EXPECT_FALSE(fs::exists(dir / "radios/0000abcd.tmp"));
    EXPECT_EQ(text_of((*vault->read("radios/0000abcd.vault"))->bytes()), "new");
}

// One row for each failure of reading and writing stored files; none may change what is on disk.
TEST_F(VaultIo, FailuresGiveTheirSentenceAndChangeNothingOnDisk) {
    const std::string good = [&] {
        auto s = sealed("kept", key);
        return text_of(s);
    }();
    spit(dir / "radios/good.vault", good);
    std::string flipped = good;
    // The authentication tag comes last in a container, so one changed bit there makes the check
    // fail although the ciphertext is intact.
    flipped.back() ^= 1;
    spit(dir / "radios/flipped.vault", flipped);
    // 43 bytes is one less than the smallest container, the 44 bytes of an empty plaintext.
    spit(dir / "radios/short.vault", good.substr(0, 43));
    // Only the magic differs; the nonce, ciphertext and tag are those of the good file.
    spit(dir / "radios/magic.vault", "ZOV2" + good.substr(4));
    spit(dir / "radios/otherkey.vault", text_of(sealed("kept", SecretKey::random())));
    // A folder under a stored file's name can be neither read as a file nor replaced by renaming a
    // file over it, so it serves two rows.
    fs::create_directories(dir / "radios/dir.vault/inside");
    fs::create_directories(dir / "radios/tmpdir.tmp/inside");  // blocks the temporary name of tmpdir.vault
    // Taken after all the planting, so each row is compared with the same starting state.
    const auto before = snapshot(dir.path());

    struct Row {
        const char* name;
        std::function<Status()> op;
        std::string text;
    };
    // Drops the content and keeps only success or error, so that reads and writes fit the same Row
    // type.
    auto read_status = [&](const char* p) {
        return [this, p]() -> Status {
            auto r = vault->read(p);
            if (!r) return fail(r.error());
            return {};
        };
    };
    const std::vector<Row> rows = {
        {"flipped byte", read_status("radios/flipped.vault"), undecryptable},
        {"short file", read_status("radios/short.vault"), undecryptable},
        {"other magic", read_status("radios/magic.vault"), undecryptable},
        {"wrong key", read_status("radios/otherkey.vault"), undecryptable},
        {"read error other than missing", read_status("radios/dir.vault"), "Is a directory"},
        {"temporary file can't be made", [&] { return vault->write("radios/tmpdir.vault", as_bytes("x")); },
         "File exists"},
        {"folder missing", [&] { return vault->write("logs/1.vault", as_bytes("x")); }, "No such file or directory"},
        {"rename fails", [&] { return vault->write("radios/dir.vault", as_bytes("x")); }, "Is a directory"},
    };
    for (const auto& row : rows) {
        auto r = row.op();
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message(), row.text) << row.name;
        // Checked after every row, so a leftover temporary file is blamed on the operation that
        // made it; for "rename fails" that file would already have been written.
        EXPECT_EQ(snapshot(dir.path()), before) << row.name;
    }

    // The block-counter limit: the size alone decides, before anything is written.
    const std::size_t size = max_plaintext;
    // PROT_NONE reserves addresses without usable memory, so touching a single byte would crash
    // the test. Passing therefore shows that the size is checked before the content is read.
    void* area = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto big = vault->write("radios/big.vault", std::span(static_cast<const std::byte*>(area), size));
    ::munmap(area, size);
    // Asserted after the unmapping, so a failure here doesn't leave the area mapped.
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "encryption failed");
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(VaultIo, LockedStorageReadsMissingFilesAsNothingAndRefusesTheRest) {
    // Sealed under the fixture's key, so the file is sound and the refusal below can come only
    // from the lock.
    spit(dir / "radios/good.vault", text_of(sealed("kept", key)));
    Meta meta;
    // Passphrase mode with no key installed is what makes this second vault locked.
    meta.mode = StorageMode::passphrase;
    Vault locked(dir.path(), meta, keyring);
    const auto before = snapshot(dir.path());

    // A missing file needs no key, so both vaults report success with nothing inside rather than
    // an error.
    auto missing = locked.read("radios/none.vault");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto missing_unlocked = vault->read("radios/none.vault");
    ASSERT_TRUE(missing_unlocked);
    EXPECT_FALSE(*missing_unlocked);

    auto existing = locked.read("radios/good.vault");
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().message(), "Storage is locked");
    auto w = locked.write("radios/good.vault", as_bytes("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "Storage is locked");
    EXPECT_EQ(snapshot(dir.path()), before) << "no temporary file either";
}

TEST_F(VaultIo, WritingDropsASiblingLeftUnderTheKeyInUseOnly) {
    // A sibling under the key in use is an unrenamed re-keying result older than the new write.
    spit(dir / "radios/a.rekey", text_of(sealed("older", key)));
    // One under another key belongs to a re-keying that never kept its key: recovery decides.
    spit(dir / "radios/b.rekey", text_of(sealed("other", SecretKey::random())));
    ASSERT_TRUE(vault->write("radios/a.vault", as_bytes("newer")));
    ASSERT_TRUE(vault->write("radios/b.vault", as_bytes("newer")));
    // Checked before recovery runs, so it is the write itself that removed one sibling and kept
    // the other.
    EXPECT_FALSE(fs::exists(dir / "radios/a.rekey"));
    EXPECT_TRUE(fs::exists(dir / "radios/b.rekey"));
    // After recovery both files still hold the newer content, and the sibling that the key in use
    // can't open is gone.
    vault->recover_rekeys();
    EXPECT_EQ(text_of((*vault->read("radios/a.vault"))->bytes()), "newer");
    EXPECT_EQ(text_of((*vault->read("radios/b.vault"))->bytes()), "newer");
    EXPECT_FALSE(fs::exists(dir / "radios/b.rekey"));
}

}  // namespace
}  // namespace zorvi::vault::test

namespace zorvi::vault::test {
namespace {

// A dangling link would read as no file and be replaced by an empty one; a live one would send the
// data elsewhere. Both are refused, and the link and what it points to stay as they were.
TEST_F(VaultIo, SymbolicLinksAreRefusedAndLeftAlone) {
    // A container the vault can open, so following the link would succeed and the refusal can't be
    // mistaken for a decryption error.
    spit(dir / "elsewhere.vault", text_of(sealed("someone else's", key)));
    // Targets resolve from the link's own folder: the first names a file absent from radios, the
    // second the container planted above.
    for (const char* target : {"missing.vault", "../elsewhere.vault"}) {
        SCOPED_TRACE(target);
        const auto link = dir / "radios/0000abcd.vault";
        // Removes the link itself, not its target, since create_symlink fails on a taken name; in
        // the first round there is nothing to remove, which is no error.
        fs::remove(link);
        fs::create_symlink(target, link);
        const std::string sentence = link.string() +
                                     " is a symbolic link, and Zorvi reads and writes its stored files only in "
                                     "place; put the file itself there, or move the link away";
        auto read = vault->read("radios/0000abcd.vault");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), sentence);
        auto written = vault->write("radios/0000abcd.vault", as_bytes("empty history"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), sentence);
        // A write that renamed its temporary file over this name would have left a regular file
        // here instead of the link.
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), target);
        EXPECT_FALSE(fs::exists(dir / "radios/missing.vault"));
        EXPECT_EQ(text_of(vault->read("elsewhere.vault")->value().bytes()), "someone else's");
    }
}

// A failed save keeps the status saying why until that file saves, or is deleted; the owner hears
// of each change. The failures come from real writes: into a folder that is a file.
TEST(VaultSaveHealth, AFailedSaveStaysInTheStatusUntilTheFileSavesOrGoes) {
    TempDir dir;
    int told = 0;
    VaultOptions options;
    // `told` is captured by reference and declared before the vault, so it outlives the callback
    // that uses it.
    options.save_error_changed = [&told] { ++told; };
    Vault vault(dir.path(), Meta{}, std::make_shared<FakeKeyring>(), options);
    vault.install_key(SecretKey::random());
    // A plain file in the folder's place makes opening anything below it fail with "Not a
    // directory", even for a user whom permissions wouldn't stop.
    spit(dir / "logs", "a file where the folder should be");
    spit(dir / "radios", "likewise");

    ASSERT_FALSE(vault.write("logs/1.vault", as_bytes("a")));
    ASSERT_FALSE(vault.write("radios/0000abcd.vault", as_bytes("b")));
    const auto why = vault.save_error();
    ASSERT_TRUE(why);
    EXPECT_EQ(*why, "Storage can't save: Not a directory. What changed since then is kept only in memory until "
                    "saving works again");
    EXPECT_EQ(told, 1) << "the same reason again changes nothing the page shows";

    // Clears the failure under logs only. The one under radios has the same reason, so the
    // sentence stays and the callback is not called.
    vault.forget_saves("logs");  // the logs were deleted
    EXPECT_EQ(vault.save_error(), why) << "the history still can't save";
    fs::remove(dir / "radios");
    fs::create_directories(dir / "radios");
    ASSERT_TRUE(vault.write("radios/0000abcd.vault", as_bytes("b")));
    EXPECT_FALSE(vault.save_error());
    // One call when the error appeared and one when it cleared; the forgotten logs added none.
    EXPECT_EQ(told, 2);
    // A save while nothing is failing changes no status, so the count stays at 2.
    ASSERT_TRUE(vault.write("scripts.vault", as_bytes("c")));
    EXPECT_EQ(told, 2);
}

}  // namespace
}  // namespace zorvi::vault::test
