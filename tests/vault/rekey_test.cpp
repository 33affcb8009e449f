/*
 * Replaces the storage key and checks that no stored file is lost, whichever way the key is kept.
 * A re-keying writes a .rekey sibling under the new key for each file, stores that key, then
 * renames the siblings over the originals. The tests use a hook called at these points to stop the
 * work midway or to start a competing thread. Opening the folder again then runs recovery, which
 * has to leave every file readable with one key and no sibling behind. The suite runs once for
 * each mode: keyring, key file and passphrase.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "support.hpp"
#include "support/eventually.hpp"
#include "support/thread_state.hpp"
#include "vault/base64.hpp"
#include "vault/container.hpp"
#include "vault/files.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault::test {
namespace {

// Two files in one folder, one in another and one at the root, so a walk that doesn't descend or
// stops at the first folder is noticed.
const std::vector<std::string> stored_files = {"radios/0000abcd.vault", "radios/deadbeef.vault",
                                               "logs/1700000000000.vault", "scripts.vault"};

enum class Mode { keyring, key_file, passphrase };
const char* pass = "hunter22";

class Rekey : public ::testing::TestWithParam<Mode> {
protected:
    // The keyring's behaviour has to be set before the first open, since that open decides where
    // the new key is kept.
    void SetUp() override {
        if (GetParam() == Mode::key_file) keyring->behaviour = FakeKeyring::Behaviour::unavailable;
        vault = open();
        ASSERT_TRUE(vault);
        fs::create_directories(dir / "radios");
        fs::create_directories(dir / "logs");
        for (const auto& f : stored_files) ASSERT_TRUE(vault->write(f, as_bytes("content of " + f)));
        // Read before a passphrase is set, because that removes the readable copy. The key file
        // holds base64 and the keyring raw bytes, hence the two ways.
        const auto secret = GetParam() == Mode::key_file ? *base64_decode(slurp(dir / "storage.key"))
                                                         : SecretBytes::copy_of(*keyring->secret);
        old_key = SecretKey::from_bytes(secret.bytes());
        if (GetParam() == Mode::passphrase) {
            ASSERT_TRUE(vault->set_passphrase(pass, std::nullopt));
        }
    }

    // What a correct caller passes to rekey: the passphrase where there is one, otherwise nothing.
    std::optional<std::string_view> passphrase() const {
        return GetParam() == Mode::passphrase ? std::optional<std::string_view>(pass) : std::nullopt;
    }

    // A new start of the program over what is on disk (and in the keyring).
    std::shared_ptr<Vault> open(VaultOptions options = cheap()) {
        // A passphrase vault starts locked and can't decrypt siblings yet, so the unlock below is
        // part of a start: it completes the recovery in that mode.
        auto v = open_storage(dir.path(), keyring, std::move(options));
        EXPECT_TRUE(v) << v.error().message();
        if (!v) return nullptr;
        if ((*v)->is_passphrase_mode()) {
            EXPECT_TRUE((*v)->unlock(pass));
        }
        return *v;
    }

    std::string content(Vault& v, const std::string& f) {
        auto r = v.read(f);
        if (!r) return "error: " + r.error().message();
        return *r ? text_of((*r)->bytes()) : "missing";
    }

    // Also demands that no .rekey file is left anywhere under the root, so a recovery that merely
    // ignores siblings fails.
    void expect_every_file_opens(Vault& v, const std::string& why) {
        for (const auto& f : stored_files) EXPECT_EQ(content(v, f), "content of " + f) << why << ": " << f;
        EXPECT_TRUE(files_with_extension(dir.path(), "rekey").empty()) << why;
    }

    TempDir dir;
    std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
    std::shared_ptr<Vault> vault;
    // Lets tests prove that a file no longer opens with the old key, or that the old key is still
    // the one kept.
    std::optional<SecretKey> old_key;
};

// Gives readable names, such as Modes/Rekey.FailureTable/KeyFile.
INSTANTIATE_TEST_SUITE_P(Modes, Rekey, ::testing::Values(Mode::keyring, Mode::key_file, Mode::passphrase),
                         [](const auto& info) {
                             return std::string(info.param == Mode::keyring    ? "Keyring"
                                                : info.param == Mode::key_file ? "KeyFile"
                                                                               : "Passphrase");
                         });

TEST_P(Rekey, ReplacesTheKeyAndReencryptsEveryFile) {
    const auto old_files = snapshot(dir.path());
    const auto old_json = nlohmann::json::parse(slurp(dir / "storage.json"));
    ASSERT_TRUE(vault->rekey(passphrase()));
    expect_every_file_opens(*vault, "same process");
    // Changed bytes alone don't prove a new key, since sealing again under the old one with
    // another nonce changes them too. The failed unseal at the end of the test does.
    for (const auto& f : stored_files) EXPECT_NE(slurp(dir / f), old_files.at(f)) << f;

    const auto json = nlohmann::json::parse(slurp(dir / "storage.json"));
    if (GetParam() == Mode::passphrase) {
        // The key is wrapped anew under a new salt, and it must not turn up in the keyring on the
        // way.
        EXPECT_NE(json["salt"], old_json["salt"]);
        EXPECT_NE(json["wrapped"], old_json["wrapped"]);
        EXPECT_FALSE(keyring->secret);
    }
    auto next = open();
    ASSERT_TRUE(next);
    expect_every_file_opens(*next, "next start");

    // The old key opens none of them any more.
    for (const auto& f : stored_files) EXPECT_FALSE(unseal(*old_key, as_bytes(slurp(dir / f)))) << f;
}

TEST_P(Rekey, WithNoStoredFilesStillMakesAndKeepsANewKey) {
    for (const auto& f : stored_files) fs::remove(dir / f);
    const auto json_before = slurp(dir / "storage.json");
    const auto secret_before = keyring->secret;
    const auto file_before = slurp(dir / "storage.key");
    ASSERT_TRUE(vault->rekey(passphrase()));
    // Each mode keeps its key in another place, so only the copy that belongs to the mode is
    // compared.
    switch (GetParam()) {
    case Mode::keyring: EXPECT_NE(keyring->secret, secret_before); break;
    case Mode::key_file: EXPECT_NE(slurp(dir / "storage.key"), file_before); break;
    case Mode::passphrase: EXPECT_NE(slurp(dir / "storage.json"), json_before); break;
    }
    // A write followed by a fresh start shows that the key in use and the key stored are the same
    // one.
    ASSERT_TRUE(vault->write("scripts.vault", as_bytes("after")));
    EXPECT_EQ(content(*open(), "scripts.vault"), "after");
}

// A crash at every point of the re-keying: the next start must open every file with one key.
TEST_P(Rekey, InterruptedAtEveryPointRecoversWithNothingLost) {
    // Names one call of the hook: the point, and the count of files done that is passed with it.
    struct Stop {
        RekeyPoint point;
        std::size_t after;
    };
    // In the order of the work: four siblings written, the two sides of storing the key, four
    // renames. That makes ten stops for each mode.
    std::vector<Stop> stops;
    for (std::size_t n = 1; n <= stored_files.size(); ++n) stops.push_back({RekeyPoint::sibling_written, n});
    stops.push_back({RekeyPoint::before_key_stored, 0});
    stops.push_back({RekeyPoint::key_stored, 0});
    for (std::size_t n = 1; n <= stored_files.size(); ++n) stops.push_back({RekeyPoint::renamed, n});

    for (const auto& stop : stops) {
        const std::string why = "stopped at point " + std::to_string(static_cast<int>(stop.point)) + " after " +
                                std::to_string(stop.after);
        VaultOptions options = cheap();
        // Returning true makes rekey give up at this point with an error, leaving the disk as a
        // crash would.
        options.rekey_hook = [&](RekeyPoint point, std::size_t done) {
            return point == stop.point && done == stop.after;
        };
        // Each stop begins with what the previous recovery left, so the stored key may already
        // have changed several times.
        auto doomed = open(options);
        ASSERT_TRUE(doomed) << why;
        auto r = doomed->rekey(passphrase());
        ASSERT_FALSE(r) << why;
        // Siblings remain at every stop but the last: three renames of four leave one, four leave
        // none.
        if (stop.point != RekeyPoint::renamed || stop.after < stored_files.size()) {
            EXPECT_FALSE(files_with_extension(dir.path(), "rekey").empty()) << why;
        }
        doomed.reset();  // the process dies here

        // Until the new key is stored, the originals open with the stored key and the siblings are
        // useless. From then on it is the other way round for each file not yet renamed, so
        // recovery must decide by the key it finds.
        auto next = open();
        ASSERT_TRUE(next) << why;
        expect_every_file_opens(*next, why);
    }
}

// Links to a folder or a file elsewhere are left alone, by the re-keying and by the recovery.
TEST_P(Rekey, NothingOutsideTheRootIsRewrittenOrDeleted) {
    TempDir outside;
    fs::create_directories(outside / "sub");
    // Sealed under the vault's own key, so following the link would rewrite this file without any
    // error to show for it.
    spit(outside / "sub/theirs.vault", text_of((*seal(*old_key, as_bytes("not ours")))));
    spit(outside / "sub/theirs.rekey", "does not decrypt");
    // Not a container: a re-keying that read it through its link would stop, as it does for a
    // broken stored file.
    spit(outside / "lone.vault", "not even a container");
    // Three kinds of link: a folder for the walk, a .vault file for the re-keying and a .rekey
    // file for the recovery.
    fs::create_directory_symlink(outside / "sub", dir / "radios/linked");
    fs::create_symlink(outside / "lone.vault", dir / "logs/linked.vault");
    fs::create_symlink(outside / "sub/theirs.rekey", dir / "linked.rekey");
    const auto before = snapshot(outside.path());

    ASSERT_TRUE(vault->rekey(passphrase()));
    auto next = open();
    ASSERT_TRUE(next);
    expect_every_file_opens(*next, "after the re-keying");
    // Compares content as well as names, so a rewrite in place would show.
    EXPECT_EQ(snapshot(outside.path()), before);
    EXPECT_TRUE(fs::is_symlink(dir / "radios/linked"));
    EXPECT_TRUE(fs::is_symlink(dir / "linked.rekey"));
}

// Failing without a crash: the process goes on, and its later writes survive the next start.
TEST_P(Rekey, FailingBeforeTheKeyIsKeptKeepsTheOldKeyInUse) {
    VaultOptions options = cheap();
    // By this point all the siblings exist, but their key has been kept nowhere.
    options.rekey_hook = [](RekeyPoint point, std::size_t) { return point == RekeyPoint::before_key_stored; };
    auto v = open(options);
    ASSERT_FALSE(v->rekey(passphrase()));
    // Written under the old key beside a sibling with the older content. The next start must
    // discard that sibling, not rename it over this file.
    ASSERT_TRUE(v->write(stored_files[0], as_bytes("newer")));
    EXPECT_EQ(content(*v, stored_files[1]), "content of " + stored_files[1]);
    auto next = open();
    EXPECT_EQ(content(*next, stored_files[0]), "newer");
    EXPECT_EQ(content(*next, stored_files[1]), "content of " + stored_files[1]);
    EXPECT_TRUE(files_with_extension(dir.path(), "rekey").empty());
}

TEST_P(Rekey, FailingAmongTheRenamesLeavesTheRestForTheNextStart) {
    VaultOptions options = cheap();
    options.rekey_hook = [](RekeyPoint point, std::size_t done) { return point == RekeyPoint::renamed && done == 1; };
    // This vault already works with the new key when it stops, which is why the renamed file opens
    // and the other three don't.
    auto v = open(options);
    ASSERT_FALSE(v->rekey(passphrase()));
    // One file was renamed; the others are still under the old key until the next start.
    std::vector<std::string> pending;
    // Found by reading, so the test doesn't depend on the order in which files are renamed.
    for (const auto& f : stored_files)
        if (content(*v, f) != "content of " + f) pending.push_back(f);
    ASSERT_EQ(pending.size(), stored_files.size() - 1);
    EXPECT_EQ(content(*v, pending[0]), "error: Stored data couldn't be decrypted (wrong key, or the file is damaged)");
    // Written anew meanwhile: its older sibling must not come back at the next start.
    ASSERT_TRUE(v->write(pending[0], as_bytes("newer")));
    auto next = open();
    // The rewritten file and its sibling are both under the new key, so decrypting can't tell
    // which one is current. The later write must win, and the other two pending files must come
    // from their siblings.
    for (const auto& f : stored_files)
        EXPECT_EQ(content(*next, f), f == pending[0] ? "newer" : "content of " + f) << f;
    EXPECT_TRUE(files_with_extension(dir.path(), "rekey").empty());
}

TEST_P(Rekey, WritesWaitForTheRekeyingAndUseTheNewKey) {
    // Declared outside the hook because it can be joined only after rekey returns: the hook runs
    // inside rekey, and waiting there for a blocked writer would never end.
    std::thread writer;
    // Stays 0 until the thread has started, so the wait below doesn't ask about a thread that
    // isn't there yet.
    std::atomic<pid_t> writer_id = 0;
    std::atomic<bool> finished = false;
    VaultOptions options = cheap();
    // Starts the writer at the first sibling, when most of the re-keying is still to come.
    // Returning false lets it carry on.
    options.rekey_hook = [&](RekeyPoint point, std::size_t done) {
        if (point == RekeyPoint::sibling_written && done == 1) {
            writer = std::thread([&] {
                writer_id = test_support::this_thread_id();
                EXPECT_TRUE(vault->write(stored_files[0], as_bytes("written meanwhile")));
                finished = true;
            });
            // A write that doesn't wait is done before the re-keying goes on; one that waits sleeps.
            EXPECT_TRUE(test_support::eventually(
                [&] { return finished || (writer_id && test_support::thread_sleeps_on_lock(writer_id)); }));
        }
        return false;
    };
    // The writer goes through this member, so it has to be the very vault that is being re-keyed.
    vault = open(options);
    auto r = vault->rekey(passphrase());
    // Joined before the assertion: an early return with the thread still joinable would end the
    // program.
    writer.join();
    ASSERT_TRUE(r);
    // Read after a fresh start: the write was made under the new key, and no sibling was renamed
    // over it afterwards.
    EXPECT_EQ(content(*open(), stored_files[0]), "written meanwhile");
}

// Recovery (alone, or inside an unlock) would take the live re-keying's siblings for leftovers.
TEST_P(Rekey, RecoveryWaitsForALiveRekeying) {
    std::thread other;
    std::atomic<pid_t> other_id = 0;
    std::atomic<bool> finished = false;
    VaultOptions options = cheap();
    // Here the second thread is a recovery. Let in now, it would find siblings that the stored key
    // can't open and could remove them before their key is kept.
    options.rekey_hook = [&](RekeyPoint point, std::size_t done) {
        if (point == RekeyPoint::sibling_written && done == 1) {
            other = std::thread([&] {
                other_id = test_support::this_thread_id();
                // In passphrase mode recovery is reached through unlock, so that path has to wait
                // as well.
                if (GetParam() == Mode::passphrase) {
                    EXPECT_TRUE(vault->unlock(pass));
                } else {
                    vault->recover_rekeys();
                }
                finished = true;
            });
            // Recovery that doesn't wait is done before the re-keying goes on; one that waits sleeps.
            EXPECT_TRUE(test_support::eventually(
                [&] { return finished || (other_id && test_support::thread_sleeps_on_lock(other_id)); }));
        }
        return false;
    };
    vault = open(options);
    auto r = vault->rekey(passphrase());
    other.join();
    ASSERT_TRUE(r);
    expect_every_file_opens(*vault, "same process");
    expect_every_file_opens(*open(), "next start");
}

// Every failure of re-keying: its text, and the storage still usable with nothing lost.
TEST_P(Rekey, FailureTable) {
    // One failure: prepare causes it, run re-keys, text gives the expected message and repair
    // removes the cause. With nothing to undo, repair does nothing.
    struct Row {
        std::string name;
        std::function<void()> prepare;
        std::function<Status()> run;
        std::function<std::string()> text;
        std::function<void()> repair = [] {};
    };
    // Looks up the vault member when the row runs, so it uses the current vault even after a row
    // has replaced it.
    auto rekey_with = [&](std::optional<std::string_view> p) { return [this, p] { return vault->rekey(p); }; };
    auto fixed = [](std::string t) { return [t] { return t; }; };
    // These fail in every mode. The broken file is refused before anything changes, and the
    // non-empty folder takes the place of a sibling.
    std::vector<Row> rows = {
        {"no key held", [] {}, [&] { return Vault(dir.path(), Meta{}, keyring).rekey(passphrase()); },
         fixed("Storage is locked")},
        {"a stored file doesn't decrypt",
         [&] { spit(dir / "radios/broken.vault", "ZOV1 not really a container at all, no........."); },
         rekey_with(passphrase()),
         [&] { return (dir / "radios/broken.vault").string() + " couldn't be decrypted, so nothing was changed"; },
         [&] { fs::remove(dir / "radios/broken.vault"); }},
        {"a sibling can't be written", [&] { fs::create_directories(dir / "logs/1700000000000.rekey/x"); },
         rekey_with(passphrase()), fixed("File exists"), [&] { fs::remove_all(dir / "logs/1700000000000.rekey"); }},
    };
    if (GetParam() == Mode::passphrase) {
        rows.push_back({"no passphrase", [] {}, rekey_with(std::nullopt), fixed("Enter your passphrase")});
        rows.push_back({"wrong passphrase", [] {}, rekey_with("hunter23"), fixed("Wrong passphrase")});
        // In this mode the new key is kept by writing storage.json, so blocking its temporary file
        // makes storing the key fail.
        rows.push_back({"storage.json can't be written", [&] { fs::create_directories(dir / "storage.json.tmp/x"); },
                        rekey_with(passphrase()), fixed("File exists"),
                        [&] { fs::remove_all(dir / "storage.json.tmp"); }});
        // Swaps in a vault whose salt is damaged in memory only. It couldn't be unlocked, so the
        // key is installed by hand; old_key still fits because no row succeeds in changing it. The
        // repair goes back to the intact storage.json.
        auto with_salt = [&](std::string salt) {
            return [this, salt] {
                Meta broken = vault->meta();
                broken.salt = salt;
                vault = std::make_shared<Vault>(dir.path(), broken, keyring, cheap());
                vault->install_key(old_key->clone());
            };
        };
        rows.push_back({"damaged salt", with_salt("%%%"), [&] { return vault->rekey(passphrase()); },
                        fixed("The text isn't valid base64"), [&] { vault = open(); }});
        rows.push_back({"derivation fails", with_salt(""), [&] { return vault->rekey(passphrase()); },
                        fixed("Salt is too short"), [&] { vault = open(); }});
    } else {
        // Neither the keyring nor storage.key can take the new key.
        rows.push_back({"the new key can't be kept",
                        [&] {
                            // Both places are blocked, so the message shows which one the mode
                            // depends on: the keyring's refusal in keyring mode, the file error in
                            // key file mode.
                            keyring->behaviour = FakeKeyring::Behaviour::refuses_writes;
                            fs::create_directories(dir / "storage.key.tmp/x");
                        },
                        rekey_with(passphrase()),
                        fixed(GetParam() == Mode::keyring
                                  ? fmt::format(fmt::runtime(keyring_kept_old_text),
                                                "Cannot create an item in a locked collection")
                                  : std::string("File exists")),
                        [&] {
                            // Restores the behaviour that SetUp chose for the mode, so the next
                            // start finds the key where it was.
                            fs::remove_all(dir / "storage.key.tmp");
                            keyring->behaviour = GetParam() == Mode::key_file ? FakeKeyring::Behaviour::unavailable
                                                                              : FakeKeyring::Behaviour::works;
                        }});
    }
    if (GetParam() == Mode::keyring) {
        // The key lives in the keyring, which stops taking keys (locked, gone, waiting on its
        // prompt, or answering wrongly): moving the key into storage.key is not ours to decide,
        // so the old key stays there, put back even where the keyring took the new one.
        using B = FakeKeyring::Behaviour;
        // With gives_back_other the keyring accepts the write but returns something else, so the
        // failure shows only on reading back and the old key has to be written again.
        const std::pair<B, const char*> failures[] = {
            {B::refuses_writes, "Cannot create an item in a locked collection"},
            {B::locked, "Cannot create an item in a locked collection"},
            {B::unavailable, "The name org.freedesktop.secrets was not provided"},
            {B::gives_back_other, "the keyring gave back a different secret"},
        };
        for (const auto& [behaviour, cause] : failures) {
            // The behaviour is copied into the row, which runs after this loop has ended.
            rows.push_back({std::string("the keyring fails: ") + cause, [&, b = behaviour] { keyring->behaviour = b; },
                            rekey_with(passphrase()), fixed(fmt::format(fmt::runtime(keyring_kept_old_text), cause)),
                            [&] {
                                // Has to come first, because the next start reads the key from
                                // this keyring.
                                keyring->behaviour = FakeKeyring::Behaviour::works;
                                EXPECT_FALSE(fs::exists(dir / "storage.key")) << "the key moved to a plain file";
                                EXPECT_NE(slurp(dir / "storage.json").find(R"("keyFile": false)"), std::string::npos);
                                ASSERT_TRUE(keyring->secret);
                                EXPECT_TRUE(old_key->equals(std::span<const std::byte>(*keyring->secret))) << "the keyring holds the old key";
                            }});
        }
    }
    // The rows share one vault and folder, so a row that changed the key or left a sibling behind
    // would also spoil the ones after it.
    for (auto& row : rows) {
        row.prepare();
        auto r = row.run();
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message(), row.text()) << row.name;
        // Repaired before the files are read, since some rows leave a broken vault or keyring that
        // the checks and the next start depend on.
        row.repair();
        // The process goes on with the key it has, and so does the next start.
        for (const auto& f : stored_files) EXPECT_EQ(content(*vault, f), "content of " + f) << row.name << ": " << f;
        auto next = open();
        ASSERT_TRUE(next) << row.name;
        expect_every_file_opens(*next, row.name);
    }
}

}  // namespace
}  // namespace zorvi::vault::test
