#pragma once

// The keyring of the storage tests: the session's real one under ZORVI_TEST_KEYRING=1 when it
// answers, else one in memory.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "support/memory_keyring.hpp"
#include "vault/keyring.hpp"

namespace zorvi::app::testing {

inline std::shared_ptr<vault::Keyring> test_keyring(std::string_view user = "storage-commands") {
    static std::atomic<int> n{0};
    const char* v = std::getenv("ZORVI_TEST_KEYRING");
    if (v && std::string_view(v) == "1") {
        auto real = vault::system_keyring(vault::keyring_service, std::string(user) + "-" + std::to_string(::getpid()) +
                                                                      "-" + std::to_string(++n));
        // A keyring daemon that isn't answering yet would turn every test into a key-file test.
        const std::byte probe[1] = {std::byte{1}};
        if (real->set_secret(probe) && real->delete_secret()) return real;
    }
    return std::make_shared<test_support::MemoryKeyring>();
}

}  // namespace zorvi::app::testing
