/*
 * Pins down the sealed container format, the base64 decoder and the search for files by extension.
 * Containers are sealed and opened both by this code and by PyNaCl, so a mistake made the same way
 * in both directions still shows. Damaged, short, foreign and wrongly keyed input must come back
 * as an error, never as plaintext. The base64 and file search tests stand alone and share no state
 * with the container ones.
 */
#include <sys/mman.h>

#include "support.hpp"
#include "vault/base64.hpp"
#include "vault/container.hpp"
#include "vault/files.hpp"

namespace zorvi::vault::test {
namespace {

TEST(Container, SealsToMagicNonceCiphertextTagAndOpensAgain) {
    const auto key = SecretKey::random();
    for (std::size_t n : {0u, 1u, 64u, 1000u}) {
        std::string plain(n, 'x');
        auto sealed = seal(key, as_bytes(plain));
        ASSERT_TRUE(sealed);
        // The overhead is 44 bytes: 4 of magic, 24 of nonce and 16 of tag. An empty plaintext
        // therefore seals to exactly 44 bytes.
        EXPECT_EQ(sealed->size(), n + 44);
        EXPECT_EQ(text_of(std::span(*sealed).first(4)), "ZOV1");
        auto opened = unseal(key, *sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(text_of(opened->bytes()), plain);
    }
    // Fresh nonce every time: the same plaintext never seals to the same bytes.
    EXPECT_NE(*seal(key, as_bytes("same")), *seal(key, as_bytes("same")));
}

TEST(Container, PyNaClOpensWhatZorviSealsAndTheOtherWayRound) {
    const auto key = SecretKey::random();
    const std::string plain = "history \x00\xff bytes";
    auto sealed = seal(key, as_bytes(plain));
    ASSERT_TRUE(sealed);
    // The helper answers in hex, so the plaintext is compared in hex too.
    EXPECT_EQ(nacl("open", key, *sealed), hex(as_bytes(plain)));

    auto theirs = unhex(nacl("seal", key, as_bytes(plain)));
    ASSERT_EQ(theirs.size(), plain.size() + 44);
    auto opened = unseal(key, theirs);
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(opened->bytes()), plain);
}

TEST(Container, RefusesDamagedShortForeignOrWronglyKeyedInput) {
    const auto key = SecretKey::random();
    const auto sealed = *seal(key, as_bytes("some stored plaintext"));
    auto flipped = [&](std::size_t at) {
        auto copy = sealed;
        copy[at] ^= std::byte{0x01};
        return copy;
    };
    struct Row {
        const char* name;
        std::vector<std::byte> input;
    };
    // The plaintext is 21 bytes, so the container has 65: magic at 0 to 3, nonce at 4 to 27,
    // ciphertext at 28 to 48, tag at 49 to 64. An input of 43 bytes is one short of the smallest
    // possible container.
    std::vector<Row> rows = {
        {"flipped magic", flipped(0)},
        {"flipped nonce", flipped(10)},
        {"flipped ciphertext", flipped(30)},
        {"flipped last tag byte", flipped(sealed.size() - 1)},
        {"truncated by one", {sealed.begin(), sealed.end() - 1}},
        {"43 bytes", {sealed.begin(), sealed.begin() + 43}},
        {"empty", {}},
    };
    for (const auto& row : rows) EXPECT_FALSE(unseal(key, row.input)) << row.name;
    EXPECT_FALSE(unseal(SecretKey::random(), sealed)) << "wrong key";

    // Another program's associated data doesn't open either, although key and nonce are right.
    auto foreign = python(
        "import sys\nfrom nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as e\n"
        "k = bytes.fromhex(sys.stdin.read()); n = bytes(24)\n"
        "print((b'ZOV1' + n + e(b'plain', b'another program ad', n, k)).hex())",
        hex(key.bytes()));
    // Without this check a failed Python run would give no container at all, and the refusal below
    // would pass for the wrong reason.
    ASSERT_EQ(foreign.status, 0);
    EXPECT_FALSE(unseal(key, unhex(trim(foreign.out)))) << "other associated data";
}

TEST(Container, PlaintextAtTheBlockCounterLimitIsRefused) {
    // Reserved address space only: nothing is touched, since the size alone decides.
    const std::size_t size = max_plaintext;
    // PROT_NONE makes any access fault, so the limit has to be checked before a byte is read. A
    // size of max_plaintext itself is already too large.
    void* area = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) GTEST_SKIP() << "no room for the reservation";
    auto sealed = seal(SecretKey::random(), std::span(static_cast<const std::byte*>(area), size));
    ::munmap(area, size);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "encryption failed");
}

TEST(Base64, DecodesOnlyCanonicalPaddedText) {
    struct Row {
        std::string_view text;
        std::optional<std::string_view> plain;
    };
    // QQ== holds 010000 010000: the first eight bits give A and the last four are zero. QR== ends
    // in 0001 instead, so it would be a second spelling of A and is refused.
    const Row rows[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QQ", std::nullopt},        // padding missing
        {"QR==", std::nullopt},      // bits beyond the data not zero
        {"QUJD\n", std::nullopt},    // trailing newline
        {" QUJD", std::nullopt},     // white space
        {"QUJD====", std::nullopt},  // padding where none belongs
        {"QU-D", std::nullopt},      // URL alphabet
    };
    for (const auto& row : rows) {
        auto got = base64_decode(row.text);
        if (row.plain) {
            ASSERT_TRUE(got) << row.text;
            EXPECT_EQ(text_of(got->bytes()), *row.plain);
        } else {
            ASSERT_FALSE(got) << row.text;
            EXPECT_EQ(got.error().message(), "The text isn't valid base64");
        }
    }
    EXPECT_EQ(base64_encode(as_bytes("AB")), "QUI=");
}

TEST(FilesWithExtension, FindsExactExtensionAtAnyDepth) {
    TempDir dir;
    // A leading dot doesn't start an extension, so .vault has none; a.vault.tmp has only .tmp, and
    // case counts.
    for (const char* name : {"a.vault", "sub/b.vault", "sub/deeper/c.vault", ".vault", "a.vault.tmp", "a.VAULT",
                             "sub/x.rekey", "vault"})
        spit(dir / name, "x");
    // A directory must not be listed, even when its name matches.
    fs::create_directories(dir / "folder.vault");
    fs::create_symlink(dir.path(), dir / "sub/loop");  // a link back up must not recurse forever
    fs::create_symlink(dir / "a.vault", dir / "sub/linked.vault");  // links are never listed

    auto found = files_with_extension(dir.path(), "vault");
    std::vector<std::string> names;
    for (auto& p : found) names.push_back(fs::relative(p, dir.path()).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.vault", "sub/b.vault", "sub/deeper/c.vault"}));

    // A missing root gives an empty list rather than an exception.
    EXPECT_TRUE(files_with_extension(dir / "missing", "vault").empty());
}

}  // namespace
}  // namespace zorvi::vault::test
