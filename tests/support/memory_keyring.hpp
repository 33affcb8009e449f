#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "util/error.hpp"
#include "vault/keyring.hpp"
#include "vault/secret.hpp"

namespace zorvi::test_support {

// A keyring that keeps the key in memory, for tests that are not about where the key lives.
// Locked because storage may ask for the key from the blocking pool.
class MemoryKeyring : public vault::Keyring {
public:
    Status set_secret(std::span<const std::byte> s) override {
        std::lock_guard lock(mu_);
        stored_.assign(s.begin(), s.end());
        return {};
    }
    Result<vault::SecretBytes> get_secret() override {
        std::lock_guard lock(mu_);
        if (stored_.empty()) return fail("No matching entry found in secure storage");
        return vault::SecretBytes::copy_of(stored_);
    }
    Status delete_secret() override {
        std::lock_guard lock(mu_);
        stored_.clear();
        return {};
    }

private:
    std::mutex mu_;
    std::vector<std::byte> stored_;
};

}  // namespace zorvi::test_support
