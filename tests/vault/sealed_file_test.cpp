/*
 * Checks the piecewise container code against a single libsodium call, so a wrong byte, offset or
 * tag shows up as unequal files. Plaintext goes into a sealed file and back: the expected bytes
 * come from `one_shot` with the nonce found in the written file, and reading is tried through
 * `Vault` as well as through the in-place reader with the caller's allocator. The failure tests
 * look at what is left behind: the old file, sibling files, error texts and buffers that still
 * hold plaintext.
 */
#include <sodium.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>

#include "support.hpp"
#include "vault/container.hpp"
#include "vault/sealed_file.hpp"

namespace zorvi::vault::test {
namespace {

constexpr std::size_t chunk = 4096;  // small, so that a few pieces already cross every boundary

std::vector<std::byte> random_plaintext(std::size_t n) {
    std::vector<std::byte> out(n);
    random_bytes(out);
    return out;
}

// The one-shot cipher `seal` uses, for a nonce of our choosing.
std::vector<std::byte> one_shot(const SecretKey& key, std::span<const std::byte> nonce,
                                std::span<const std::byte> plain) {
    // Offsets 0 to 3 hold the magic, 4 to 27 the nonce, and the ciphertext starts at 28. libsodium
    // writes the 16-byte tag right behind the ciphertext, so 10 bytes of plaintext give 54 in all,
    // the 44 extra being `container_overhead`.
    std::vector<std::byte> out(plain.size() + container_overhead);
    std::memcpy(out.data(), container_magic.data(), 4);
    std::memcpy(out.data() + 4, nonce.data(), nonce_size);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(out.data() + 28), &len, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(),
        nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
    return out;
}

std::vector<std::byte> file_bytes(const fs::path& p) {
    std::string s = slurp(p);
    auto b = as_bytes(s);
    return {b.begin(), b.end()};
}

// Either side of every piece boundary the tests cross, and the empty plaintext.
std::vector<std::size_t> sizes_around(std::size_t piece, std::size_t pieces) {
    // Fixed lengths next to the 16-byte Poly1305 block and the 64-byte ChaCha20 block; the loop
    // then adds three per boundary, for example 8191, 8192 and 8193 for a piece of 4096 and k = 2.
    std::vector<std::size_t> out = {0, 1, 15, 16, 17, 63, 64, 65};
    for (std::size_t k = 1; k <= pieces; ++k)
        for (std::size_t n : {k * piece - 1, k * piece, k * piece + 1}) out.push_back(n);
    return out;
}

const std::vector<std::size_t> sizes = [] {
    auto out = sizes_around(chunk, 3);
    out.push_back((3u << 20) + 17);
    return out;
}();

TEST(SealStream, PiecesGiveExactlyTheOneShotBytes) {
    const auto key = SecretKey::random();
    std::array<std::byte, nonce_size> nonce{};
    random_bytes(nonce);
    // Encryption pieces must be whole blocks and may come in any order; the authenticator takes
    // the ciphertext in order but in any cut, here uneven lengths that straddle 16-byte blocks.
    const std::size_t cuts[] = {1, 15, 1000, 17, 4096, 3};
    for (std::size_t piece : {std::size_t{64}, chunk, std::size_t{1} << 20}) {
        for (std::size_t n : sizes) {
            const auto plain = random_plaintext(n);
            std::vector<std::byte> sealed(n + container_overhead);
            std::memcpy(sealed.data(), container_magic.data(), 4);
            std::memcpy(sealed.data() + 4, nonce.data(), nonce_size);
            auto ciphertext = std::span(sealed).subspan(28, n);
            SealStream stream(key, nonce);
            // Pieces in reverse order: each one stands on its own offset.
            for (std::size_t done = n / piece * piece + piece; done >= piece;) {
                // `done` starts at the first multiple of `piece` above n and is lowered before
                // use, so the unsigned value stops at 0 without wrapping. With n = 4097 and piece
                // = 4096 it starts at 8192, encrypts 1 byte at offset 4096, then 4096 bytes at
                // offset 0.
                done -= piece;
                // When n is a multiple of `piece`, 0 included, the topmost offset equals n and has
                // nothing to encrypt.
                if (done >= n) continue;
                const std::size_t len = std::min(piece, n - done);
                stream.encrypt(done, std::span(plain).subspan(done, len), ciphertext.subspan(done, len));
            }
            // Runs after the encryption loop because the authenticator reads finished ciphertext.
            // The cuts repeat in a cycle and the last is shortened to fit: n = 20 is fed as 1, 15
            // and 4 bytes.
            for (std::size_t done = 0, i = 0; done < n; ++i) {
                const std::size_t len = std::min(cuts[i % std::size(cuts)], n - done);
                stream.authenticate(ciphertext.subspan(done, len));
                done += len;
            }
            stream.finish(std::span(sealed).last<tag_size>());
            ASSERT_EQ(sealed, one_shot(key, nonce, plain)) << "piece " << piece << ", size " << n;
        }
    }
}

class SealedFile : public ::testing::Test {
protected:
    TempDir dir;
    SecretKey key = SecretKey::random();
    fs::path target = dir / "radios/0000abcd.vault";
    void SetUp() override { fs::create_directories(target.parent_path()); }
};

TEST_F(SealedFile, WritesTheOneShotContainerWhateverTheSize) {
    std::vector<std::pair<std::size_t, std::size_t>> cases;  // chunk, size
    for (std::size_t n : sizes) cases.emplace_back(chunk, n);
    for (std::size_t n : sizes_around(default_seal_chunk, 2)) cases.emplace_back(default_seal_chunk, n);
    for (auto [piece, n] : cases) {
        const auto plain = random_plaintext(n);
        ASSERT_TRUE(write_sealed_file(target, key, plain, piece)) << n;
        const auto written = file_bytes(target);
        ASSERT_EQ(written.size(), n + 44) << n;
        // The writer picks the nonce itself, so it is taken from bytes 4 to 27 of the file;
        // sealing the same plaintext under it must then give the identical file.
        EXPECT_EQ(written, one_shot(key, std::span(written).subspan(4, nonce_size), plain)) << n;
        auto opened = unseal(key, written);
        ASSERT_TRUE(opened) << n;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->data(), opened->data() + opened->size())) << n;
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(snapshot(dir.path()).size(), 1u) << "no sibling left after " << n;
    }
    // An outside implementation opens a file written in several pieces.
    const auto plain = random_plaintext(3 * chunk + 17);
    ASSERT_TRUE(write_sealed_file(target, key, plain, chunk));
    EXPECT_EQ(nacl("open", key, file_bytes(target)), hex(plain));
}

// A file size limit makes the write fail part-way, both while sealing goes on beside the writer
// and when everything is sealed first.
TEST_F(SealedFile, FailedWriteKeepsTheOldFileAndLeavesNoSibling) {
    // A leftover at the temporary name must not stop the write, and must be gone afterwards: the
    // snapshot taken next has to hold a single entry.
    spit(dir / "radios/0000abcd.tmp", "stale");
    ASSERT_TRUE(write_sealed_file(target, key, as_bytes("precious"), chunk));
    const auto before = snapshot(dir.path());
    ASSERT_EQ(before.size(), 1u);

    for (std::size_t n : {std::size_t{64} << 10, std::size_t{8} << 20, chunk}) {
        const auto plain = random_plaintext(n);
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit lim = old;
        lim.rlim_cur = chunk / 2;
        // SIGXFSZ ends the process by default. While it is ignored, a write past the limit fails
        // with EFBIG instead, the error the test expects to be passed on.
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = write_sealed_file(target, key, plain, chunk);
        ::setrlimit(RLIMIT_FSIZE, &old);
        // Limit and signal handling are both restored before the assertions below, because a
        // failing ASSERT returns from the test and would leave them set for the tests that follow.
        std::signal(SIGXFSZ, previous);

        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().message(), errno_text(EFBIG)) << n;
        EXPECT_EQ(snapshot(dir.path()), before) << n;
    }
    EXPECT_EQ(text_of((*unseal(key, file_bytes(target))).bytes()), "precious");
}

// Containers an earlier build wrote (several pieces, and an empty one) under a key and plaintext
// the test rebuilds: what is stored today keeps opening.
SecretKey fixture_key() {
    std::array<std::byte, 32> bytes{};
    // Gives 1, 8, 15 and so on up to 218 for the last byte. The stored containers were sealed
    // under this key, so changing the formula would make them unreadable.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7 + 1);
    return *SecretKey::from_bytes(bytes);
}

std::vector<std::byte> fixture_plaintext(std::size_t n) {
    std::vector<std::byte> out(n);
    // The cast keeps the low 8 bits: i = 2 gives 262, stored as 6. Without `i / 251` the pattern
    // would repeat after 256 bytes and full 4096-byte pieces would be alike, so a swap of two
    // pieces would go unnoticed.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i * 131 + i / 251);
    return out;
}

struct Fixture {
    const char* name;
    std::size_t size;
};
const Fixture fixtures[] = {{"pieces.vault", 3 * chunk + 17}, {"empty.vault", 0}};

TEST_F(SealedFile, OpensWhatAnEarlierBuildWrote) {
    Vault vault(dir.path(), Meta{}, std::make_shared<FakeKeyring>());
    vault.install_key(fixture_key());
    for (const auto& f : fixtures) {
        const fs::path copy = dir / f.name;
        fs::copy_file(fs::path(ZORVI_VAULT_FIXTURES) / f.name, copy);
        ASSERT_EQ(fs::file_size(copy), f.size + container_overhead) << f.name;
        auto back = vault.read(copy);
        ASSERT_TRUE(back && *back) << f.name;
        const auto plain = fixture_plaintext(f.size);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), (*back)->data(), (*back)->data() + (*back)->size()))
            << f.name;
    }
}

TEST_F(SealedFile, VaultWritesBigBuffersThatReadBack) {
    Vault vault(dir.path(), Meta{}, std::make_shared<FakeKeyring>());
    vault.install_key(key.clone());
    const auto plain = random_plaintext(3 * default_seal_chunk + 5);
    ASSERT_TRUE(vault.write("radios/0000abcd.vault", plain));
    const auto written = file_bytes(target);
    EXPECT_EQ(written, one_shot(key, std::span(written).subspan(4, nonce_size), plain));
    auto back = vault.read("radios/0000abcd.vault");
    ASSERT_TRUE(back && *back);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), (*back)->data(), (*back)->data() + (*back)->size()));
}

// An allocator that keeps what it gave, and checks that whatever comes back was wiped first.
struct TrackedAllocator {
    // Holds what was handed out and not yet given back, with its size, as `release` gets just a
    // pointer. The two lambdas capture `this`, so an object of this type has to stay where it was
    // made; a copy's functions would still change the original's map.
    std::map<std::byte*, std::size_t> live;
    bool released_unwiped = false;
    PlainAllocate allocate = [this](std::size_t n) -> Result<std::byte*> {
        auto* p = new std::byte[n];
        // The fill is non-zero so that a released buffer counts as wiped only when it was really
        // cleared, including bytes the reader never wrote.
        std::memset(p, 0x5a, n);
        live[p] = n;
        return p;
    };
    PlainRelease release = [this](std::byte* p) {
        const std::size_t n = live.at(p);
        released_unwiped |= std::any_of(p, p + n, [](std::byte b) { return b != std::byte{0}; });
        live.erase(p);
        delete[] p;
    };
    ~TrackedAllocator() {
        for (auto& [p, n] : live) delete[] p;
    }
};

Result<std::optional<PlainBuffer>> read_in_place(const fs::path& path, const SecretKey& key,
                                                 TrackedAllocator& memory, std::size_t piece) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    // The descriptor stays with the caller and is closed below whether or not the read succeeds. A
    // returned buffer belongs to `memory`, so that object must outlive the use of the result.
    auto r = read_sealed_file(fd, path, key, memory.allocate, memory.release, piece);
    ::close(fd);
    return r;
}

TEST_F(SealedFile, ReadsInPlaceWhatWasWrittenWhateverTheSize) {
    std::vector<std::pair<std::size_t, std::size_t>> cases;  // chunk, size
    for (std::size_t n : sizes) cases.emplace_back(chunk, n);
    cases.emplace_back(default_seal_chunk, 3 * default_seal_chunk + 5);
    for (auto [piece, n] : cases) {
        const auto plain = random_plaintext(n);
        ASSERT_TRUE(write_sealed_file(target, key, plain, piece)) << n;
        TrackedAllocator memory;
        auto back = read_in_place(target, key, memory, piece);
        ASSERT_TRUE(back && *back) << n;
        ASSERT_EQ((*back)->size, n);
        EXPECT_EQ(memory.live.size(), n ? 1u : 0u) << "one buffer of the plaintext's size, none when empty";
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), (*back)->data, (*back)->data + n)) << n;
    }
}

TEST_F(SealedFile, InPlaceReadOfABrokenContainerGivesNothingAndWipesWhatItDecrypted) {
    const auto plain = random_plaintext(5 * chunk + 3);
    ASSERT_TRUE(write_sealed_file(target, key, plain, chunk));
    const auto good = file_bytes(target);
    auto changed = [&](auto change) {
        auto bytes = good;
        change(bytes);
        return bytes;
    };
    const struct {
        const char* name;
        std::vector<std::byte> bytes;
        const SecretKey* key;
    } rows[] = {
        {"first ciphertext byte flipped", changed([](auto& b) { b[28] ^= std::byte{1}; }), &key},
        {"last tag byte flipped", changed([](auto& b) { b.back() ^= std::byte{1}; }), &key},
        {"one byte short", changed([](auto& b) { b.pop_back(); }), &key},
        {"one byte more", changed([](auto& b) { b.push_back(std::byte{0}); }), &key},
        {"header only", changed([](auto& b) { b.resize(28); }), &key},
        {"43 bytes", changed([](auto& b) { b.resize(43); }), &key},
        {"other magic", changed([](auto& b) { b[3] = std::byte{'2'}; }), &key},
        {"other key", good, nullptr},
    };
    const auto other = SecretKey::random();
    for (const auto& row : rows) {
        const fs::path broken = dir / "broken.vault";
        spit(broken, text_of(row.bytes));
        TrackedAllocator memory;
        auto back = read_in_place(broken, row.key ? *row.key : other, memory, chunk);
        // Damage is no error at this level: the result succeeds and holds no buffer. `Vault` turns
        // a flipped tag into an error, as the next test shows.
        ASSERT_TRUE(back) << row.name << ": " << back.error().message();
        EXPECT_FALSE(*back) << row.name;
        // A read that had already decrypted pieces before the tag failed must clear its buffer and
        // release it; a row refused before allocation passes both checks too.
        EXPECT_TRUE(memory.live.empty()) << row.name;
        EXPECT_FALSE(memory.released_unwiped) << row.name;
    }
}

TEST_F(SealedFile, VaultReadsInPlaceWithTheSameAnswersAsItsRead) {
    auto vault = std::make_shared<Vault>(dir.path(), Meta{}, std::make_shared<FakeKeyring>());
    vault->install_key(key.clone());
    ASSERT_TRUE(vault->write("radios/good.vault", as_bytes("kept")));
    auto flipped = file_bytes(dir / "radios/good.vault");
    flipped.back() ^= std::byte{1};
    spit(dir / "radios/flipped.vault", text_of(flipped));
    fs::create_directories(dir / "radios/dir.vault");
    TrackedAllocator memory;
    auto in_place = [&](const char* p) { return vault->read_in_place(p, memory.allocate, memory.release); };

    auto good = in_place("radios/good.vault");
    ASSERT_TRUE(good && *good);
    EXPECT_EQ(text_of(std::span((*good)->data, (*good)->size)), "kept");
    // The caller owns a returned buffer and gives it back here, else the last check of `live`
    // would fail. It still holds the plaintext, which sets `released_unwiped`; this test doesn't
    // look at that flag.
    memory.release((*good)->data);
    EXPECT_FALSE(*in_place("radios/missing.vault"));
    for (const char* p : {"radios/flipped.vault", "radios/dir.vault"}) {
        auto r = in_place(p);
        auto expected = vault->read(p);
        ASSERT_FALSE(r) << p;
        ASSERT_FALSE(expected) << p;
        EXPECT_EQ(r.error().message(), expected.error().message()) << p;
    }
    // Looking for the file has to come before asking for the key, or a missing one would be
    // reported as locked.
    vault->discard_key();
    EXPECT_FALSE(*in_place("radios/missing.vault")) << "a missing file is nothing, also while locked";
    auto locked = in_place("radios/good.vault");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "Storage is locked");
    EXPECT_TRUE(memory.live.empty());
}

}  // namespace
}  // namespace zorvi::vault::test
