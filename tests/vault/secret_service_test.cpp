#include <cstdlib>

#include "support.hpp"
#include "vault/vault.hpp"
#include "support/needs.hpp"

namespace zorvi::vault::test {
namespace {

using test_support::no_test_keyring;
using test_support::test_keyring_started;

TEST(SecretService, StoresReadsAndDeletesABinarySecret) {
    if (!test_keyring_started()) ZORVI_MISSING(no_test_keyring);
    // An entry of its own, so tests running at the same time don't meet.
    auto keyring = system_keyring(keyring_service, "test-" + std::to_string(::getpid()));
    std::vector<std::byte> secret(32);
    random_bytes(secret);
    secret[3] = std::byte{0};  // binary, not text: a zero byte must survive
    ASSERT_TRUE(keyring->set_secret(secret)) << "libsecret couldn't store into the test keyring";
    auto back = keyring->get_secret();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(hex(back->bytes()), hex(secret));
    ASSERT_TRUE(keyring->delete_secret());
    EXPECT_FALSE(keyring->get_secret());
    EXPECT_FALSE(keyring->delete_secret());
}

TEST(SecretService, StorageKeepsItsKeyInTheStorageKeyEntry) {
    if (!test_keyring_started()) ZORVI_MISSING(no_test_keyring);
    TempDir dir;
    auto keyring = system_keyring();
    (void)keyring->delete_secret();  // left by an earlier run of this test in the same session
    auto vault = open_storage(dir.path(), keyring);
    ASSERT_TRUE(vault) << vault.error().message();
    EXPECT_FALSE((*vault)->status().key_file);
    EXPECT_FALSE(fs::exists(dir / "storage.key"));
    ASSERT_TRUE((*vault)->write("scripts.vault", as_bytes("kept")));

    // What the service holds under org.zorvi-mesh.app / storage-key is the 32-byte key itself.
    auto entry = system_keyring(keyring_service, keyring_user)->get_secret();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size(), 32u);

    auto again = open_storage(dir.path(), system_keyring());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(text_of((*(*again)->read("scripts.vault"))->bytes()), "kept");

    (*again)->forget_stored_key();
    EXPECT_FALSE(keyring->get_secret());
}

// The real keyring, with its delete refused: the key still in it must keep Hardened mode off.
class RefusesDelete final : public Keyring {
public:
    explicit RefusesDelete(std::shared_ptr<Keyring> real) : real_(std::move(real)) {}
    Status set_secret(std::span<const std::byte> s) override { return real_->set_secret(s); }
    Result<SecretBytes> get_secret() override { return real_->get_secret(); }
    Status delete_secret() override { return fail("The item can't be deleted"); }

private:
    std::shared_ptr<Keyring> real_;
};

TEST(SecretService, HardenedModeIsNotOnWhileTheKeyringKeepsTheKey) {
    if (!test_keyring_started()) ZORVI_MISSING(no_test_keyring);
    TempDir dir;
    auto real = system_keyring(keyring_service, "refused-" + std::to_string(::getpid()));
    auto vault = open_storage(dir.path(), std::make_shared<RefusesDelete>(real), cheap());
    ASSERT_TRUE(vault) << vault.error().message();
    ASSERT_TRUE(real->get_secret()) << "the key went to the test keyring";
    auto s = (*vault)->set_passphrase("hunter22", std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("The system keyring kept the storage key"), std::string::npos)
        << s.error().message();
    EXPECT_EQ((*vault)->status().mode, StorageMode::keyring);
    EXPECT_NE(slurp(dir / "storage.json").find(R"("mode": "keyring")"), std::string::npos);
    auto again = open_storage(dir.path(), real, cheap());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE((*again)->status().unlocked);
    (void)real->delete_secret();
}

// Two data folders of one user, one login keyring. Their storage began before entries named their
// folder, so both keys sit in the one shared entry; each folder finds it there, takes an entry of
// its own, and from then on a re-keying in one leaves the other readable.
TEST(SecretService, EachDataFolderHasAnEntryOfItsOwnAndOlderSharedEntriesStillOpen) {
    if (!test_keyring_started()) ZORVI_MISSING(no_test_keyring);
    TempDir dir;
    const std::string user = "folders-" + std::to_string(::getpid());
    auto shared = system_keyring(keyring_service, user);
    auto of = [&](const fs::path& root) {
        return system_keyring(keyring_service, user, SecretServiceOptions{.folder = root.string()});
    };
    const fs::path a = dir / "a/history", b = dir / "b/history";

    // As the earlier versions left it: both folders under the shared entry's key.
    {
        auto first = open_storage(a, shared);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE((*first)->write("scripts.vault", as_bytes("a's")));
        auto second = open_storage(b, shared);
        ASSERT_TRUE(second) << second.error().message();
        ASSERT_TRUE((*second)->write("scripts.vault", as_bytes("b's")));
    }
    auto shared_key = shared->get_secret();
    ASSERT_TRUE(shared_key);

    auto in_a = open_storage(a, of(a));
    ASSERT_TRUE(in_a) << "the shared entry is still read: " << in_a.error().message();
    EXPECT_EQ(text_of((*(*in_a)->read("scripts.vault"))->bytes()), "a's");
    auto in_b = open_storage(b, of(b));
    ASSERT_TRUE(in_b) << in_b.error().message();
    for (const auto& root : {a, b}) {
        auto own = of(root)->get_secret();
        ASSERT_TRUE(own) << root;
        EXPECT_EQ(hex(own->bytes()), hex(shared_key->bytes())) << "copied under the folder's own name: " << root;
    }

    ASSERT_TRUE((*in_a)->rekey(std::nullopt));
    auto a_again = open_storage(a, of(a));
    ASSERT_TRUE(a_again) << a_again.error().message();
    EXPECT_EQ(text_of((*(*a_again)->read("scripts.vault"))->bytes()), "a's");
    auto b_again = open_storage(b, of(b), cheap());
    ASSERT_TRUE(b_again) << "a re-keying in the other folder took this one's key: " << b_again.error().message();
    EXPECT_EQ(text_of((*(*b_again)->read("scripts.vault"))->bytes()), "b's");
    auto still_shared = shared->get_secret();
    ASSERT_TRUE(still_shared) << "the shared entry stays for folders that haven't moved yet";
    EXPECT_EQ(hex(still_shared->bytes()), hex(shared_key->bytes()));

    // Told to forget its key (Hardened mode), a folder also clears the shared entry holding it.
    ASSERT_TRUE((*b_again)->set_passphrase("hunter22", std::nullopt));
    EXPECT_FALSE(of(b)->get_secret());
    EXPECT_FALSE(shared->get_secret());
    auto a_last = open_storage(a, of(a));
    ASSERT_TRUE(a_last) << a_last.error().message();
    EXPECT_EQ(text_of((*(*a_last)->read("scripts.vault"))->bytes()), "a's");
    (void)of(a)->delete_secret();
}

}  // namespace
}  // namespace zorvi::vault::test
