/*
 * Gives the vault tests their shared tools: byte and hex conversions, file helpers, a tree
 * snapshot, an in-memory keyring with selectable failures, and a way to run a child process. The
 * pieces stack up: nacl() writes its arguments as hex, sends them through python() to run(), and
 * trims the hex printed in reply, which unhex() can turn back into bytes. FakeKeyring keeps its
 * state in public fields, so a test can switch its behaviour or inspect the stored secret between
 * calls.
 */
#pragma once

#include "support/temp_dir.hpp"
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vault/container.hpp"
#include "vault/keyring.hpp"
#include "vault/vault.hpp"
#include "vault/secret.hpp"

namespace zorvi::vault::test {

namespace fs = std::filesystem;

// The span borrows the characters of `s`, so the string must outlive it; a temporary string lasts
// only to the end of the full expression.
inline std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline std::string text_of(std::span<const std::byte> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline std::string hex(std::span<const std::byte> b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::byte c : b) {
        // High half first: the byte 0x3c gives digits[3] and then digits[12], so "3c".
        out += digits[std::to_integer<unsigned>(c) >> 4];
        out += digits[std::to_integer<unsigned>(c) & 15];
    }
    return out;
}

inline std::vector<std::byte> unhex(std::string_view h) {
    std::vector<std::byte> out;
    // Takes the lower-case digits that hex() writes: 'c' gives 12, so "3c" becomes 3 * 16 + 12 =
    // 60.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    // Testing i + 1 keeps h[i + 1] in range: empty input gives no bytes, and an odd last digit is
    // dropped.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::byte>(nibble(h[i]) * 16 + nibble(h[i + 1])));
    return out;
}

// A file that can't be opened gives an empty string, just as an empty file does, so a test that
// cares must check existence separately.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // A failed stat gives 0, which differs from any mode a test would expect of a readable file.
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Every file under a folder with its content: a whole-tree picture to prove nothing changed.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    // Only regular files are recorded, so a folder that appears or goes without files in it leaves
    // two snapshots equal.
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
    return out;
}

using zorvi::test_support::TempDir;

// A keyring kept in memory that outlives the vaults using it, like the desktop's across restarts.
class FakeKeyring final : public Keyring {
public:
    // `unavailable` and `locked` fail all three calls, `refuses_writes` fails only set_secret, and
    // `gives_back_other` stores normally but alters what is read.
    enum class Behaviour { works, unavailable, gives_back_other, refuses_writes, locked };
    Behaviour behaviour = Behaviour::works;
    std::optional<std::vector<std::byte>> secret;
    // Counts the writes that succeeded; refused ones return before the increment.
    int sets = 0;

    Status set_secret(std::span<const std::byte> s) override {
        if (behaviour == Behaviour::unavailable) return fail("The name org.freedesktop.secrets was not provided");
        if (behaviour == Behaviour::refuses_writes || behaviour == Behaviour::locked)
            return fail("Cannot create an item in a locked collection");
        ++sets;
        secret.emplace(s.begin(), s.end());
        return {};
    }
    Result<SecretBytes> get_secret() override {
        if (behaviour == Behaviour::unavailable) return fail("The name org.freedesktop.secrets was not provided");
        if (behaviour == Behaviour::locked) return fail("The collection is locked");
        if (!secret) return fail("No matching entry found in the keyring");
        auto out = SecretBytes::copy_of(*secret);
        // Flips one bit, so the length stays right and only the content differs: a first byte of
        // 0x41 comes back as 0x40.
        if (behaviour == Behaviour::gives_back_other && !out.empty()) out.data()[0] ^= std::byte{1};
        return out;
    }
    Status delete_secret() override {
        if (behaviour == Behaviour::unavailable) return fail("The name org.freedesktop.secrets was not provided");
        if (behaviour == Behaviour::locked) return fail("The collection is locked");
        // Deleting an absent secret is an error, so a second delete in a row fails.
        if (!secret) return fail("No matching entry found in the keyring");
        secret.reset();
        return {};
    }
};

// Tests not about the derivation itself use a cheap one.
inline VaultOptions cheap() {
    VaultOptions o;
    o.kdf = KdfCost::cheap();
    return o;
}

struct Output {
    // Stays -1 when the pipes or the spawn fail, and is -1 as well when a signal ends the program.
    int status = -1;
    std::string out;
};

// Runs a program with `input` on its standard input and returns its exit status and output.
inline Output run(const std::vector<std::string>& argv, std::string_view input = {}) {
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // The child must not keep the write end of its own input, or it would never see end of file
    // there.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end in a null pointer; the other entries point into `argv`, which
    // outlives the spawn.
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    Output result;
    // posix_spawnp returns the error number itself, so nonzero means there is no child to feed or
    // wait for.
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return result;
    }
    std::size_t done = 0;
    // A pipe may accept part of the data, so each round continues from `done`; an error ends the
    // writing early.
    while (done < input.size()) {
        ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
    // The output is drained before waitpid, because a child blocked on a full pipe could not exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Debian's interpreter, where python3-nacl and python3-argon2 live.
inline Output python(const std::string& script, std::string_view input = {}) {
    // The script travels as an argument, which leaves standard input free for `input`.
    return run({"/usr/bin/python3", "-c", script}, input);
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// PyNaCl's own XChaCha20-Poly1305 under the same associated data: an outside implementation.
inline const char* nacl_script = R"(
import sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as enc, crypto_aead_xchacha20poly1305_ietf_decrypt as dec
op, key, ad, data = sys.stdin.read().split()
key, ad, data = bytes.fromhex(key), bytes.fromhex(ad), bytes.fromhex(data)
if op == 'open':
    assert data[:4] == b'ZOV1'
    print(dec(data[28:], ad, data[4:28], key).hex())
else:
    nonce = bytes(range(24))
    print((b'ZOV1' + nonce + enc(data, ad, nonce, key)).hex())
)";

// Sends four words separated by spaces, as the script's split() expects. For "open" the data is a
// whole container; any other `op` seals it under a fixed nonce, so equal inputs give equal output.
inline std::string nacl(const std::string& op, const SecretKey& key, std::span<const std::byte> data) {
    auto r = python(nacl_script, op + " " + hex(key.bytes()) + " " + hex(as_bytes(associated_data)) + " " +
                                     (data.empty() ? std::string("-") : hex(data)));
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value; the caller still gets whatever was printed.
    EXPECT_EQ(r.status, 0) << "python3-nacl failed";
    return trim(r.out);
}

}  // namespace zorvi::vault::test
