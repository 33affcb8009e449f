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

}  // namespace
}  // namespace zorvi::vault::test
