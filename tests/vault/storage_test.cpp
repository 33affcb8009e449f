/*
 * Opens storage in a temporary folder with a fake keyring and checks where the key ends up, what
 * is written beside it and which starts are refused. `open_storage` takes the key from the keyring
 * or from `storage.key`, records the choice in `storage.json` and returns a `Vault`; several tests
 * then write a file and open again, since a second vault can read it only with the same key.
 * Refusal tests set the folder up by hand, snapshot it and compare afterwards. `open()` uses
 * whichever `keyring` the test has assigned by then.
 */
#include <spdlog/sinks/ostream_sink.h>

#include "logging/log.hpp"
#include "support.hpp"
#include "vault/base64.hpp"
#include "vault/container.hpp"
#include "vault/files.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault::test {
namespace {

// Compared byte for byte with the first file written, so member order, the two-space indent and
// the lack of a final newline all count.
const std::string fresh_json =
    "{\n  \"version\": 1,\n  \"mode\": \"keyring\",\n  \"keyFile\": false,\n  \"salt\": null,\n"
    "  \"wrapped\": null,\n  \"retentionDays\": null,\n  \"keepLogs\": false\n}";

class Storage : public ::testing::Test {
protected:
    // A folder below the temporary one, which doesn't exist until a test or `open_storage` makes
    // it, so the first-run test sees the mode `open_storage` gave it.
    fs::path root() const { return dir / "history"; }
    Result<std::shared_ptr<Vault>> open() { return open_storage(root(), keyring); }

    TempDir dir;
    std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
};

TEST_F(Storage, FirstRunKeepsANewKeyInTheKeyringAndWritesFreshSettings) {
    auto vault = open();
    ASSERT_TRUE(vault) << vault.error().message();
    EXPECT_EQ(mode_of(root()), 0700u);
    EXPECT_EQ(slurp(root() / "storage.json"), fresh_json);
    ASSERT_TRUE(keyring->secret);
    EXPECT_EQ(keyring->secret->size(), 32u);
    EXPECT_FALSE(fs::exists(root() / "storage.key"));
    EXPECT_EQ((*vault)->status(), (StorageStatus{StorageMode::keyring, true, false, std::nullopt}));
    EXPECT_EQ((*vault)->status().unlocked, true);
    EXPECT_EQ(to_json((*vault)->status()).dump(),
              R"({"mode":"keyring","unlocked":true,"keyFile":false,"retentionDays":null})");

    // The next start opens the same key from the keyring.
    ASSERT_TRUE((*vault)->write("scripts.vault", as_bytes("scripts")));
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(text_of((*(*again)->read("scripts.vault"))->bytes()), "scripts");
}

TEST_F(Storage, WithoutAKeyringThatKeepsTheKeyItGoesToAPrivateKeyFile) {
    std::ostringstream records;
    // `records` collects the log of both rounds; the search below can't match the wrong one
    // because the key file's path contains that round's own temporary folder.
    log::init(log::parse_filter("info"), log::Colour::never, std::make_shared<spdlog::sinks::ostream_sink_mt>(records));
    for (auto behaviour : {FakeKeyring::Behaviour::unavailable, FakeKeyring::Behaviour::gives_back_other}) {
        TempDir here;
        keyring = std::make_shared<FakeKeyring>();
        keyring->behaviour = behaviour;
        auto vault = open_storage(here / "history", keyring);
        ASSERT_TRUE(vault) << vault.error().message();
        const auto key_file = here / "history/storage.key";
        const std::string text = slurp(key_file);
        // 32 bytes in base64 are 11 groups of 4 characters, padding included, so 44 also means no
        // newline at the end.
        EXPECT_EQ(text.size(), 44u);
        EXPECT_EQ(mode_of(key_file), 0600u);
        EXPECT_EQ(mode_of(here / "history"), 0700u);
        EXPECT_TRUE((*vault)->status().key_file) << "the status shows the key lies on disk";
        EXPECT_NE(records.str().find("warning zorvi_mesh_lib::store: The storage key is kept on disk in " +
                                     key_file.string()),
                  std::string::npos)
            << records.str();
        EXPECT_NE(slurp(here / "history/storage.json").find("\"keyFile\": true"), std::string::npos);

        ASSERT_TRUE((*vault)->write("scripts.vault", as_bytes("s")));
        auto again = open_storage(here / "history", keyring);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(text_of((*(*again)->read("scripts.vault"))->bytes()), "s");
    }
    // The sink refers to `records`, a local stream, so the logger must let go of it before the
    // test returns.
    log::init(log::parse_filter("info"), log::Colour::never);
}

// One row for each way the opening fails; none may create or overwrite anything.
TEST_F(Storage, OpeningFailuresGiveTheirTextAndTouchNothing) {
    const std::string key_text = base64_encode(SecretKey::random().bytes());
    const std::string keyfile_json = R"({"version": 1, "mode": "keyring", "keyFile": true})";
    const std::string keyring_json = R"({"version": 1, "mode": "keyring"})";
    struct Row {
        const char* name;
        // Runs after the loop has emptied the folder and assigned a new keyring. The lambdas
        // capture by reference and reach `keyring` through the fixture, so they change the current
        // one.
        std::function<void()> prepare;
        std::string text;  // whole text, or its start when it ends in ": "
    };
    const std::vector<Row> rows = {
        {"storage.json empty object", [&] { spit(root() / "storage.json", "{}"); }, "storage.json is damaged: "},
        {"storage.json empty array", [&] { spit(root() / "storage.json", "[]"); }, "storage.json is damaged: "},
        {"storage.json not JSON", [&] { spit(root() / "storage.json", "not json"); }, "storage.json is damaged: "},
        {"storage.json unreadable", [&] { fs::create_directories(root() / "storage.json"); }, "Is a directory"},
        {"keyring has no entry", [&] { spit(root() / "storage.json", keyring_json); },
         "Zorvi's storage key isn't in the system keyring (is the keyring unlocked?): No matching entry found in the "
         "keyring"},
        {"keyring unreachable",
         [&] {
             spit(root() / "storage.json", keyring_json);
             // The key is there, but the service doesn't answer: no second key may be made in that
             // case.
             keyring->secret.emplace(32);
             keyring->behaviour = FakeKeyring::Behaviour::unavailable;
         },
         "Zorvi's storage key isn't in the system keyring (is the keyring unlocked?): The name "
         "org.freedesktop.secrets was not provided"},
        {"keyring secret not 32 bytes",
         [&] {
             spit(root() / "storage.json", keyring_json);
             keyring->secret.emplace(31);
         },
         "damaged storage key"},
        {"key file missing", [&] { spit(root() / "storage.json", keyfile_json); },
         "The storage key file is missing: No such file or directory"},
        {"key file unreadable",
         [&] {
             spit(root() / "storage.json", keyfile_json);
             // A folder in place of the file makes reading fail for root as well, whom file
             // permissions wouldn't stop.
             fs::create_directories(root() / "storage.key");
         },
         "The storage key file is missing: Is a directory"},
        {"key file with a trailing newline",
         [&] {
             spit(root() / "storage.json", keyfile_json);
             spit(root() / "storage.key", key_text + "\n");
         },
         "The text isn't valid base64"},
        {"key file not 32 bytes",
         [&] {
             spit(root() / "storage.json", keyfile_json);
             spit(root() / "storage.key", base64_encode(as_bytes("sixteen bytes!!!")));
         },
         "damaged storage key"},
    };
    for (const auto& row : rows) {
        fs::remove_all(root());
        fs::create_directories(root());
        keyring = std::make_shared<FakeKeyring>();
        row.prepare();
        // Taken after `prepare`, so that later differences come from `open` alone.
        const auto before = snapshot(root());
        const auto secret_before = keyring->secret;
        auto vault = open();
        ASSERT_FALSE(vault) << row.name;
        // The detail after such a prefix is left open; the other rows must match in full.
        if (row.text.ends_with(": "))
            EXPECT_TRUE(vault.error().message().starts_with(row.text)) << row.name << ": " << vault.error().message();
        else
            EXPECT_EQ(vault.error().message(), row.text) << row.name;
        EXPECT_EQ(snapshot(root()), before) << row.name;
        EXPECT_EQ(keyring->secret, secret_before) << row.name;
    }
}

TEST_F(Storage, AFailedFirstRunIsTakenUpAgainWithItsKey) {
    for (auto behaviour : {FakeKeyring::Behaviour::works, FakeKeyring::Behaviour::unavailable}) {
        fs::remove_all(root());
        keyring = std::make_shared<FakeKeyring>();
        keyring->behaviour = behaviour;
        // A non-empty folder at the temporary name makes the settings write fail. The key has been
        // kept by then, so the failed start leaves a key without `storage.json`.
        fs::create_directories(root() / "storage.json.tmp/blocked");
        auto failed = open();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "File exists");
        // Hex from the keyring or base64 from the key file, depending on where this round's key
        // went. The behaviour stays the same for the retry, so both readings use the same form and
        // can be compared as text.
        const std::string kept = keyring->secret ? hex(*keyring->secret) : trim(slurp(root() / "storage.key"));
        fs::remove_all(root() / "storage.json.tmp");
        auto vault = open();
        ASSERT_TRUE(vault) << vault.error().message();
        EXPECT_EQ(keyring->secret ? hex(*keyring->secret) : trim(slurp(root() / "storage.key")), kept)
            << "the key of the first try is the one in use";
    }
}

// A key without storage.json and without stored files is a first start that ended early; only
// encrypted files make the folder one that a new key would ruin.
TEST_F(Storage, MissingSettingsAreRefusedOnlyBesideEncryptedFiles) {
    const std::string refusal =
        "storage.json is missing from " + root().string() +
        ", but encrypted files are still there, so no new storage key was made and nothing was changed. Put "
        "storage.json back (from a backup) to open them, or move the radios and logs folders and scripts.vault out of "
        "that folder to start with empty storage";
    for (const char* file : {"radios/0000abcd.vault", "logs/1700000000000.vault", "scripts.vault", "radios/x.rekey"}) {
        fs::remove_all(root());
        keyring = std::make_shared<FakeKeyring>();
        // A key of the right length is present and the start is refused all the same, since
        // nothing tells whether it belongs to these files.
        keyring->secret.emplace(32, std::byte{9});
        // Far shorter than the 44 bytes a container needs, so the refusal can't depend on
        // decrypting it.
        spit(root() / file, "ZOV1...");
        const auto before = snapshot(root());
        auto vault = open();
        ASSERT_FALSE(vault) << file;
        EXPECT_EQ(vault.error().message(), refusal) << file;
        EXPECT_EQ(snapshot(root()), before) << file;
        EXPECT_EQ(keyring->sets, 0) << file;
    }

    struct Row {
        const char* name;
        FakeKeyring::Behaviour behaviour;
        bool in_keyring;
        bool in_file;
        bool file_after;  // where the key lies once opened
    };
    // Rows two and four end without the key file: once the key lies in a working keyring, the copy
    // on disk is removed. In the fourth the two keys differ and the file's is dropped.
    const std::vector<Row> rows = {
        {"keyring entry (maybe another folder's)", FakeKeyring::Behaviour::works, true, false, false},
        {"key file, keyring now works", FakeKeyring::Behaviour::works, false, true, false},
        {"key file, still no keyring", FakeKeyring::Behaviour::unavailable, false, true, true},
        {"both: the keyring's wins", FakeKeyring::Behaviour::works, true, true, false},
    };
    for (const auto& row : rows) {
        fs::remove_all(root());
        fs::create_directories(root());
        keyring = std::make_shared<FakeKeyring>();
        // Two different keys, so that opening the written file tells which of them was used.
        const auto keyring_key = SecretKey::random();
        const auto file_key = SecretKey::random();
        if (row.in_keyring) keyring->secret.emplace(keyring_key.bytes().begin(), keyring_key.bytes().end());
        if (row.in_file) spit(root() / "storage.key", base64_encode(file_key.bytes()));
        keyring->behaviour = row.behaviour;
        auto vault = open();
        ASSERT_TRUE(vault) << row.name << ": " << vault.error().message();
        EXPECT_EQ((*vault)->status().key_file, row.file_after) << row.name;
        ASSERT_TRUE((*vault)->write("scripts.vault", as_bytes("kept"))) << row.name;
        const auto& used = row.in_keyring ? keyring_key : file_key;
        // Decrypts outside the vault with the expected key, as a vault reading its own file would
        // succeed with whichever key it had.
        auto plain = unseal(used, *read_file(root() / "scripts.vault").value());
        ASSERT_TRUE(plain) << row.name << ": the found key must be the one in use";
        EXPECT_EQ(text_of(plain->bytes()), "kept") << row.name;
        EXPECT_EQ(fs::exists(root() / "storage.key"), row.file_after) << row.name;
        // This time `storage.json` exists, so the ordinary path must find the key where the first
        // opening recorded it.
        auto again = open();
        ASSERT_TRUE(again) << row.name << ": " << again.error().message();
    }
}

TEST_F(Storage, PassphraseModeOpensLockedAndSettingsStillWork) {
    // Opening in this mode doesn't unwrap a key, so the short `salt` and `wrapped` values go
    // through and are saved back as they are. The unknown `z` is read without error and is gone
    // after the next save.
    spit(root() / "storage.json", R"({"version": 1, "mode": "passphrase", "salt": "x", "wrapped": "y", "z": 1})");
    auto vault = open();
    ASSERT_TRUE(vault);
    EXPECT_EQ((*vault)->status(), (StorageStatus{StorageMode::passphrase, false, false, std::nullopt}));
    EXPECT_TRUE((*vault)->is_passphrase_mode());

    // Changing settings needs no key, so both setters work on a locked vault and their values
    // reach the file.
    ASSERT_TRUE((*vault)->set_retention_days(30));
    ASSERT_TRUE((*vault)->set_keep_logs(true));
    EXPECT_EQ((*vault)->retention_days(), 30u);
    EXPECT_TRUE((*vault)->keep_logs());
    EXPECT_EQ(slurp(root() / "storage.json"),
              "{\n  \"version\": 1,\n  \"mode\": \"passphrase\",\n  \"keyFile\": false,\n  \"salt\": \"x\",\n"
              "  \"wrapped\": \"y\",\n  \"retentionDays\": 30,\n  \"keepLogs\": true\n}");
    EXPECT_EQ(mode_of(root() / "storage.json"), 0600u);

    // A failed write keeps the value in memory for the next save.
    fs::create_directories(root() / "storage.json.tmp/blocked");
    // The value changes in memory although the write fails, and isn't rolled back: memory says
    // false while the file still says true, until `save_meta` succeeds.
    auto s = (*vault)->set_keep_logs(false);
    ASSERT_FALSE(s);
    EXPECT_FALSE((*vault)->keep_logs());
    EXPECT_NE(slurp(root() / "storage.json").find("\"keepLogs\": true"), std::string::npos);
    fs::remove_all(root() / "storage.json.tmp");
    ASSERT_TRUE((*vault)->save_meta());
    EXPECT_NE(slurp(root() / "storage.json").find("\"keepLogs\": false"), std::string::npos);
}

TEST_F(Storage, ForgettingTheKeyRemovesBothPlacesAndIgnoresWhatIsMissing) {
    Vault vault(root(), Meta{}, keyring);
    keyring->behaviour = FakeKeyring::Behaviour::unavailable;
    vault.forget_stored_key();  // nothing anywhere: nothing happens, nothing is reported

    keyring->behaviour = FakeKeyring::Behaviour::works;
    keyring->secret.emplace(32);
    // The content doesn't matter: the file is removed without having to hold a valid key.
    spit(root() / "storage.key", "x");
    vault.forget_stored_key();
    EXPECT_FALSE(keyring->secret);
    EXPECT_FALSE(fs::exists(root() / "storage.key"));
}

}  // namespace
}  // namespace zorvi::vault::test
