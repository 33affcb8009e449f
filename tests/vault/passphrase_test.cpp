/*
 * Follows the storage key into and out of passphrase mode, where it is kept in storage.json
 * wrapped under a key derived from the passphrase. The fixture opens a vault over a temporary
 * folder with a fake keyring and stores one file. Tests then set, change, remove or try a
 * passphrase and compare storage.json, the keyring and storage.key with what the vault reports.
 * Opening the same folder again stands for a restart, which in this mode begins locked. A last
 * test has Python unwrap the key independently.
 */
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "vault/base64.hpp"
#include "vault/container.hpp"
#include "vault/kdf.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault::test {
namespace {

// Changing and removing share this text, whether the current passphrase is missing or wrong.
const char* refused = "Wrong passphrase. Hardened mode wasn't changed.";

class Passphrase : public ::testing::Test {
protected:
    // The keyring works at this point, so each test begins in keyring mode with the key in the
    // fake keyring and one file encrypted under it.
    void SetUp() override {
        auto v = open_storage(dir.path(), keyring, options);
        ASSERT_TRUE(v) << v.error().message();
        vault = *v;
        fs::create_directories(dir / "radios");
        ASSERT_TRUE(vault->write("radios/0000abcd.vault", as_bytes("history")));
    }
    // Parsed from disk on each call, so it shows what a restart would find, not what the vault
    // holds in memory.
    nlohmann::json stored() const { return nlohmann::json::parse(slurp(dir / "storage.json")); }
    // EXPECT is used because ASSERT can't return from a function with a result. A failed open
    // yields null, which callers must not dereference.
    std::shared_ptr<Vault> reopen() {
        auto v = open_storage(dir.path(), keyring, options);
        EXPECT_TRUE(v) << v.error().message();
        return v ? *v : nullptr;
    }
    // Folds the three outcomes of a read, an error, no file and the text, into one string, so a
    // single comparison tells them apart.
    std::string read_history(Vault& v) {
        auto r = v.read("radios/0000abcd.vault");
        if (!r) return "error: " + r.error().message();
        return *r ? text_of((*r)->bytes()) : "missing";
    }

    TempDir dir;
    // Shared by every open in a test, as a real keyring outlives the program.
    std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
    VaultOptions options = cheap();
    std::shared_ptr<Vault> vault;
};

// A keyring that can't forget the key (locked meanwhile): Hardened mode stays off and says why.
TEST_F(Passphrase, AKeyringThatKeepsTheKeyLeavesHardenedModeOff) {
    const auto kept = *keyring->secret;
    keyring->behaviour = FakeKeyring::Behaviour::locked;
    auto s = vault->set_passphrase("hunter22", std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "Hardened mode wasn't turned on, because The system keyring kept the storage key: The collection is "
              "locked. Unlock the system keyring (or remove Zorvi's storage key from it) and try again");
    // A refusal has to leave memory, storage.json and keyring in agreement. A wrapped copy in the
    // file would claim a protection that the readable key in the keyring defeats.
    EXPECT_EQ(vault->status().mode, StorageMode::keyring);
    EXPECT_EQ(stored()["mode"], "keyring");
    EXPECT_TRUE(stored()["wrapped"].is_null());
    EXPECT_EQ(keyring->secret, kept);

    // The key stays reachable after a restart, from the keyring or from storage.key.
    keyring->behaviour = FakeKeyring::Behaviour::works;
    auto next = reopen();
    ASSERT_TRUE(next);
    EXPECT_EQ(read_history(*next), "history");
}

TEST_F(Passphrase, SettingOneWrapsTheKeyAndRemovesEveryReadableCopy) {
    // The vault took its key from the keyring, so this file isn't in use. It must go all the same.
    spit(dir / "storage.key", "stale copy");
    ASSERT_TRUE(vault->set_passphrase("hunter22", std::nullopt));
    auto j = stored();
    EXPECT_EQ(j["mode"], "passphrase");
    // A 16-byte salt takes 6 base64 groups, 24 characters.
    EXPECT_EQ(j["salt"].get<std::string>().size(), 24u);
    // The container has 4 bytes of magic, a 24-byte nonce, the 32-byte key and a 16-byte tag: 76
    // bytes, so 26 base64 groups or 104 characters.
    EXPECT_EQ(j["wrapped"].get<std::string>().size(), 104u);
    EXPECT_EQ(j["keyFile"], false);
    EXPECT_FALSE(keyring->secret);
    EXPECT_FALSE(fs::exists(dir / "storage.key"));
    EXPECT_TRUE(vault->status().unlocked) << "setting it keeps the storage unlocked";

    auto next = reopen();
    EXPECT_EQ(next->status(), (StorageStatus{StorageMode::passphrase, false, false, std::nullopt}));
    EXPECT_EQ(read_history(*next), "error: Storage is locked");
    auto wrong = next->unlock("hunter23");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Wrong passphrase");
    EXPECT_FALSE(next->status().unlocked) << "a failed unlock changes nothing";
    ASSERT_TRUE(next->unlock("hunter22"));
    EXPECT_EQ(read_history(*next), "history");
    // The check answers on an unlocked vault too, so it tests the passphrase itself and not
    // whether the key is already held.
    EXPECT_TRUE(next->check_passphrase("hunter22"));
    EXPECT_FALSE(next->check_passphrase("hunter23"));
}

TEST_F(Passphrase, LengthCountsCharactersNotBytes) {
    // Seven letters of two bytes each: 14 bytes would pass a byte count, 7 characters don't. The
    // eight ASCII characters below show that the minimum itself is accepted.
    auto short_one = vault->set_passphrase("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt);
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().message(), "Use at least 8 characters");
    EXPECT_TRUE(vault->set_passphrase("12345678", std::nullopt));
}

TEST_F(Passphrase, ChangingOrRemovingItNeedsTheCurrentOne) {
    ASSERT_TRUE(vault->set_passphrase("first pass", std::nullopt));
    // Taken once the passphrase is set; each refused row must leave the same files with the same
    // content.
    const auto before = snapshot(dir.path());
    struct Row {
        const char* name;
        std::optional<std::string_view> next;
        std::optional<std::string_view> current;
    };
    // No next value asks for removal, and no current value means that the caller gave none.
    for (const Row& row : {Row{"change, none given", "second pass", std::nullopt},
                           Row{"change, wrong one", "second pass", "wrong pass"},
                           Row{"remove, none given", std::nullopt, std::nullopt},
                           Row{"remove, wrong one", std::nullopt, "wrong pass"}}) {
        auto s = vault->set_passphrase(row.next, row.current);
        ASSERT_FALSE(s) << row.name;
        EXPECT_EQ(s.error().message(), refused) << row.name;
        EXPECT_EQ(snapshot(dir.path()), before) << row.name;
        EXPECT_TRUE(vault->is_passphrase_mode()) << row.name;
    }

    ASSERT_TRUE(vault->set_passphrase("second pass", "first pass"));
    EXPECT_FALSE(vault->check_passphrase("first pass"));
    EXPECT_TRUE(vault->check_passphrase("second pass"));
    ASSERT_TRUE(vault->set_passphrase(std::nullopt, "second pass"));
    EXPECT_EQ(stored()["mode"], "keyring");
    // Salt and wrapped key go together, so no wrapped copy outlives the passphrase.
    EXPECT_TRUE(stored()["salt"].is_null());
    EXPECT_TRUE(stored()["wrapped"].is_null());
    // The keyring gets the 32 raw bytes, whereas storage.key holds base64.
    EXPECT_EQ(keyring->secret->size(), 32u);
    EXPECT_EQ(read_history(*reopen()), "history");
}

TEST_F(Passphrase, RemovingItWithoutAKeyringLeavesTheKeyInAKeyFile) {
    ASSERT_TRUE(vault->set_passphrase("first pass", std::nullopt));
    keyring->behaviour = FakeKeyring::Behaviour::unavailable;
    ASSERT_TRUE(vault->set_passphrase(std::nullopt, "first pass"));
    // The mode stays "keyring" even with the key in a file; keyFile is what tells a restart where
    // to look.
    EXPECT_EQ(stored()["mode"], "keyring");
    EXPECT_EQ(stored()["keyFile"], true);
    EXPECT_EQ(slurp(dir / "storage.key").size(), 44u);
    EXPECT_TRUE(vault->status().key_file);
    EXPECT_EQ(read_history(*reopen()), "history");
}

// Every failure of setting, unlocking and checking, each with its own text.
TEST_F(Passphrase, FailureTable) {
    // Uses the same salt as the rows below and has to match the cost in the vault's options, or
    // the last row would fail as a wrong passphrase.
    const SecretKey kek_for_short = *derive_key("right pass", std::array<std::byte, 16>{}, KdfCost::cheap());
    const std::string zero_salt = base64_encode(std::array<std::byte, 16>{});
    // A genuine container around 16 bytes: it decrypts with the right passphrase, so only the
    // length of the result is wrong.
    const std::string short_wrap = base64_encode(*seal(kek_for_short, as_bytes("sixteen bytes!!!")));
    struct Row {
        const char* name;
        Meta meta;
        std::string passphrase;
        std::string text;
        // True for the last row alone: the check asks whether the passphrase opens the wrap, not
        // whether a usable key comes out.
        bool checks = false;  // what the deleting commands' check answers
    };
    auto passphrase_meta = [](std::optional<std::string> salt, std::optional<std::string> wrapped) {
        Meta m;
        m.mode = StorageMode::passphrase;
        m.salt = std::move(salt);
        m.wrapped = std::move(wrapped);
        return m;
    };
    const std::vector<Row> rows = {
        {"keyring mode", Meta{}, "right pass", "No passphrase is set"},
        {"no wrapped key", passphrase_meta(zero_salt, std::nullopt), "right pass", "No passphrase is set"},
        {"salt not base64", passphrase_meta("%%%", short_wrap), "right pass", "The text isn't valid base64"},
        {"wrapped not base64", passphrase_meta(zero_salt, "%%%"), "right pass", "The text isn't valid base64"},
        {"salt too short", passphrase_meta("", short_wrap), "right pass", "Salt is too short"},
        {"wrong passphrase", passphrase_meta(zero_salt, short_wrap), "wrong pass", "Wrong passphrase"},
        {"unwrapped key not 32 bytes", passphrase_meta(zero_salt, short_wrap), "right pass", "damaged key", true},
    };
    for (const auto& row : rows) {
        // Built straight from the row's metadata, without open_storage, so storage.json on disk
        // plays no part.
        Vault v(dir.path(), row.meta, keyring, options);
        auto s = v.unlock(row.passphrase);
        ASSERT_FALSE(s) << row.name;
        EXPECT_EQ(s.error().message(), row.text) << row.name;
        EXPECT_FALSE(v.status().unlocked) << row.name;
        EXPECT_EQ(v.check_passphrase(row.passphrase), row.checks) << row.name << ": checking never errs";
    }

    // Knowing the passphrase isn't enough: the vault has to be unlocked first, both for changing
    // and for removing.
    Vault locked(dir.path(), passphrase_meta(zero_salt, short_wrap), keyring, options);
    for (std::optional<std::string_view> next : {std::optional<std::string_view>("new pass!"),
                                                 std::optional<std::string_view>()}) {
        auto s = locked.set_passphrase(next, "right pass");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "Storage is locked");
    }

    // Writing storage.json fails: the error comes back, the new values stay in memory.
    fs::create_directories(dir / "storage.json.tmp/blocked");
    // The non-empty folder stands where the temporary file would be written.
    auto s = vault->set_passphrase("hunter22", std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "File exists");
    EXPECT_TRUE(vault->is_passphrase_mode());
    EXPECT_EQ(stored()["mode"], "keyring");
    // This order keeps a restart working: storage.json still says keyring, and the key is still
    // there.
    EXPECT_TRUE(keyring->secret) << "the keyring copy is only removed once storage.json says passphrase";
}

TEST_F(Passphrase, UnlockingAgainInstallsTheSameKeyAndRecoversAgain) {
    ASSERT_TRUE(vault->set_passphrase("hunter22", std::nullopt));
    ASSERT_TRUE(vault->unlock("hunter22"));
    EXPECT_EQ(read_history(*vault), "history");
    // A sibling under the key in use is an unfinished re-keying: unlocking completes it.
    ASSERT_TRUE(vault->write("radios/0000abcd.tmp.vault", as_bytes("newer")));
    // Written by the vault under its current key and then renamed, the file looks just like what
    // an interrupted re-keying leaves.
    fs::rename(dir / "radios/0000abcd.tmp.vault", dir / "radios/0000abcd.rekey");
    ASSERT_TRUE(vault->unlock("hunter22"));
    EXPECT_FALSE(fs::exists(dir / "radios/0000abcd.rekey"));
    EXPECT_EQ(read_history(*vault), "newer");
}

// The whole wrap with the real cost, unwrapped by outside Argon2id and XChaCha20-Poly1305.
TEST(PassphraseOutside, PythonUnwrapsTheStoredKeyWithTheStorageParameters) {
    TempDir dir;
    auto keyring = std::make_shared<FakeKeyring>();
    auto vault = open_storage(dir.path(), keyring);
    ASSERT_TRUE(vault);
    // Noted beforehand, because setting the passphrase removes the keyring's copy.
    const std::string key_hex = hex(*keyring->secret);
    ASSERT_TRUE((*vault)->set_passphrase("correct horse", std::nullopt));
    auto j = nlohmann::json::parse(slurp(dir / "storage.json"));
    // Base64 and hex contain no spaces, so split gives exactly three values. The slices follow the
    // container: 4 bytes of magic, the nonce up to byte 28, then ciphertext and tag. A memory cost
    // of 65536 KiB is 64 MiB.
    auto r = python(R"(
import sys, base64
from argon2.low_level import hash_secret_raw, Type
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as dec
salt, wrapped, ad = sys.stdin.read().split()
kek = hash_secret_raw(b'correct horse', base64.b64decode(salt), time_cost=3, memory_cost=65536, parallelism=1, hash_len=32, type=Type.ID, version=19)
w = base64.b64decode(wrapped)
assert w[:4] == b'ZOV1'
print(dec(w[28:], bytes.fromhex(ad), w[4:28], kek).hex())
)",
                    j["salt"].get<std::string>() + " " + j["wrapped"].get<std::string>() + " " +
                        hex(as_bytes(associated_data)));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(trim(r.out), key_hex);
}

}  // namespace
}  // namespace zorvi::vault::test
