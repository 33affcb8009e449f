/*
 * Keeps files as a four-byte mark, a random nonce and the ciphertext with its tag, all under a key
 * that lives only in the vault object. A write seals the plaintext and hands it to the atomic file
 * writer; a read checks the mark and length before decrypting with the same key and associated
 * data. Tests steer it through the lock flag and the retention value, and can count writes. The
 * temporary directory class supplies a root to work in.
 */
#pragma once

// A stand-in for the storage vault in store tests: the same sealed container (XChaCha20-Poly1305
// through libsodium) and the same atomic write, with the lock state and retention set directly.

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "store/vault_files.hpp"
#include "util/atomic_file.hpp"

namespace zorvi::store::testing {

class SealedTestVault : public VaultFiles {
public:
    explicit SealedTestVault(std::filesystem::path root) : root_(std::move(root)) {
        // sodium_init returns 1 when the library is already set up, so only a negative value is a
        // failure.
        if (sodium_init() < 0) std::abort();
        // Each object draws its own key, so a second vault over the same directory can't read
        // files written by the first.
        randombytes_buf(key_.data(), key_.size());
    }

    std::filesystem::path root() const override { return root_; }

    Result<std::optional<SecretBytes>> read(const std::filesystem::path& path) override {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            // A missing file is an empty result and not an error. This comes before the lock
            // check, so a locked vault still reports that nothing is there.
            if (errno == ENOENT) return std::optional<SecretBytes>();
            return fail(errno_text(errno));
        }
        std::vector<unsigned char> sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (locked) return fail("Storage is locked");
        // The sum is 4 + 24 + 16 = 44 bytes, so a 100-byte file holds 56 bytes of plaintext.
        const std::size_t overhead = 4 + nonce_size + tag_size;
        const char* damaged = "Stored data couldn't be decrypted (wrong key, or the file is damaged)";
        // The length test must come first: it keeps memcmp inside the buffer and the subtraction
        // below from wrapping around.
        if (sealed.size() < overhead || std::memcmp(sealed.data(), "ZOV1", 4) != 0) return fail(damaged);
        SecretBytes plain(sealed.size() - overhead);
        unsigned long long n = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr,
                                                       sealed.data() + 4 + nonce_size, sealed.size() - 4 - nonce_size,
                                                       ad(), ad_size, sealed.data() + 4, key_.data()) != 0)
            return fail(damaged);
        return std::optional<SecretBytes>(std::move(plain));
    }

    Status write(const std::filesystem::path& path, std::span<const std::byte> plaintext) override {
        if (locked) return fail("Storage is locked");
        // Counted after the lock check but before the file is written, so refused calls don't
        // count and failed disk writes do.
        ++writes;
        std::vector<unsigned char> sealed(4 + nonce_size + plaintext.size() + tag_size);
        std::memcpy(sealed.data(), "ZOV1", 4);
        // The nonce must be new for each write, since the key stays the same for the life of the
        // object.
        randombytes_buf(sealed.data() + 4, nonce_size);
        unsigned long long n = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + 4 + nonce_size, &n,
                                                   reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                   plaintext.size(), ad(), ad_size, nullptr, sealed.data() + 4,
                                                   key_.data());
        return write_file_atomic(path, std::as_bytes(std::span(sealed)));
    }

    std::optional<std::uint32_t> retention_days() const override {
        std::lock_guard lock(mu_);
        return retention_;
    }
    void set_retention(std::optional<std::uint32_t> days) {
        std::lock_guard lock(mu_);
        retention_ = days;
    }

    std::atomic<bool> locked{false};
    std::atomic<int> writes{0};

private:
    static constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    static constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // Exactly the 18 characters of the string below, without its terminating zero. Both directions
    // must use the same bytes or decryption fails.
    static constexpr std::size_t ad_size = 18;
    static const unsigned char* ad() { return reinterpret_cast<const unsigned char*>("zorvi test vault!!"); }

    std::filesystem::path root_;
    std::array<unsigned char, 32> key_{};
    // Guards retention_ alone; mutable because the const getter locks it too.
    mutable std::mutex mu_;
    std::optional<std::uint32_t> retention_;
};

// A fresh private directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp needs the six trailing X characters and overwrites them in place, hence a
        // writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zorvi-store-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zorvi::store::testing
