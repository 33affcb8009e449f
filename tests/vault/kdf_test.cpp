/*
 * Compares the key derivation with two outside Argon2 implementations, the Python binding and the
 * command line tool, so that a wrong parameter can't go unnoticed. The remaining tests mostly use
 * the cheap cost and cover an empty passphrase, the effect of the cost and the texts given for
 * refused salts.
 */
#include "support.hpp"
#include "vault/kdf.hpp"

namespace zorvi::vault::test {
namespace {

// The storage's own parameters, spelled out for the outside implementations.
TEST(DeriveKey, AgreesWithPythonArgon2OnTheStorageParameters) {
    // The passphrase contains spaces, which split() in the script would break on, so both values
    // travel as hex.
    const std::string passphrase = "correct horse \xc3\xa9t\xc3\xa9 battery";
    const auto salt = new_salt();
    auto ours = derive_key(passphrase, salt);
    ASSERT_TRUE(ours) << ours.error().message();

    auto theirs = python(
        "import sys\nfrom argon2.low_level import hash_secret_raw, Type\n"
        "p, s = sys.stdin.read().split()\n"
        "print(hash_secret_raw(bytes.fromhex(p), bytes.fromhex(s), time_cost=3, memory_cost=65536, parallelism=1,"
        " hash_len=32, type=Type.ID, version=19).hex())",
        hex(as_bytes(passphrase)) + " " + hex(salt));
    ASSERT_EQ(theirs.status, 0) << "python3-argon2 failed";
    EXPECT_EQ(hex(ours->bytes()), trim(theirs.out));
}

TEST(DeriveKey, AgreesWithTheArgon2Command) {
    const std::string salt = "zorvi-salt-16byt";
    // The command takes the salt as raw text, so the literal itself must be 16 bytes long.
    ASSERT_EQ(salt.size(), 16u);
    auto ours = derive_key("a passphrase", as_bytes(salt));
    ASSERT_TRUE(ours);
    // -m is the memory as a power of two in KiB: 2^16 = 65536.
    auto theirs = run({"argon2", salt, "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-r"}, "a passphrase");
    ASSERT_EQ(theirs.status, 0) << "the argon2 command failed";
    EXPECT_EQ(hex(ours->bytes()), trim(theirs.out));
}

// An empty passphrase can arrive from a caller that checks nothing; it derives like any other.
TEST(DeriveKey, AnEmptyPassphraseDerivesAKey) {
    const auto salt = new_salt();
    auto empty = derive_key(std::span<const std::byte>{}, salt, KdfCost::cheap());
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_NE(hex(empty->bytes()), hex(derive_key("x", salt, KdfCost::cheap())->bytes()));
}

TEST(DeriveKey, CostIsTheOneGivenAndBadSaltsFailWithTheDerivationsText) {
    const auto salt = new_salt();
    // Passphrase and salt are equal on both sides, so only the cost can make the keys differ.
    EXPECT_NE(hex(derive_key("pass", salt, KdfCost::cheap())->bytes()), hex(derive_key("pass", salt)->bytes()));

    struct Row {
        std::size_t salt_size;
        const char* text;
    };
    // Two different refusals: 7 is below Argon2's minimum of 8 bytes, while 12 clears that and
    // fails on the exact length.
    for (const Row& row : {Row{0, "Salt is too short"}, Row{7, "Salt is too short"}, Row{12, "Salt is not 16 bytes long"}}) {
        std::vector<std::byte> s(row.salt_size, std::byte{7});
        auto key = derive_key("pass", s, KdfCost::cheap());
        ASSERT_FALSE(key) << row.salt_size;
        EXPECT_EQ(key.error().message(), row.text);
    }
}

}  // namespace
}  // namespace zorvi::vault::test
