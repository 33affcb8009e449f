/*
 * Kills a first start at each named step and checks that later starts still open the storage and
 * read what was written. A forked child runs open_storage and raises SIGKILL on itself when the
 * chosen step comes up; steps are reported both by the first-run hook and by a keyring backed by a
 * file. The parent then opens the same directory twice with that same keyring entry. A separate
 * test covers starting afresh over leftovers.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support.hpp"
#include "util/atomic_file.hpp"
#include "vault/files.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault::test {
namespace {

// A keyring whose one entry lives in a file, so that it outlives a killed process as the
// desktop's does, and that tells a hook just before and after each change.
class FileKeyring final : public Keyring {
public:
    // Without a hook the steps pass silently. When works is false, storing and fetching both fail,
    // as on a desktop without a secret service.
    FileKeyring(fs::path file, bool works, std::function<void(std::string_view)> at = {})
        : file_(std::move(file)), works_(works), at_(std::move(at)) {}

    Status set_secret(std::span<const std::byte> s) override {
        // Reported even when the keyring doesn't work, so the key file mode passes this step too.
        step("before set");
        if (!works_) return fail("The name org.freedesktop.secrets was not provided");
        if (auto w = write_file_atomic(file_, s); !w) return w;
        step("after set");
        return {};
    }
    Result<SecretBytes> get_secret() override {
        if (!works_) return fail("The name org.freedesktop.secrets was not provided");
        auto bytes = read_file(file_);
        if (!bytes || !*bytes) return fail("No matching entry found in the keyring");
        // Reached only when an entry exists, and on a first start only set_secret can have made
        // one, so this step falls after "after set".
        step("after get");
        return SecretBytes::copy_of(**bytes);
    }
    Status delete_secret() override {
        ::unlink(file_.c_str());
        return {};
    }

private:
    void step(std::string_view name) {
        if (at_) at_(name);
    }
    fs::path file_;
    bool works_;
    std::function<void(std::string_view)> at_;
};

const char* step_name(FirstRunStep step) {
    switch (step) {
        case FirstRunStep::key_chosen: return "key chosen";
        case FirstRunStep::key_stored: return "key stored";
        case FirstRunStep::settings_written: return "settings written";
    }
    return "";
}

// Runs a first start in a child process that SIGKILLs itself on reaching `point`; true when it did.
bool first_start_killed_at(const fs::path& root, const fs::path& entry, bool keyring_works, std::string_view point) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto die_at = [point](std::string_view name) {
            // SIGKILL can't be caught: no destructor runs and no cleanup happens, as in a real
            // crash.
            if (name == point) ::raise(SIGKILL);
        };
        VaultOptions options = cheap();
        // Both sources of steps feed the same function, so a point may name a keyring step or a
        // first-run step.
        options.first_run_hook = [die_at](FirstRunStep step) { die_at(step_name(step)); };
        (void)open_storage(root, std::make_shared<FileKeyring>(entry, keyring_works, die_at), options);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that finishes without meeting the point exits with status 0, which gives false here.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(FirstRun, KilledAtAnyStepLeavesStorageThatEveryLaterStartOpens) {
    struct Mode {
        const char* name;
        bool keyring_works;
        std::vector<const char*> points;  // every step this mode passes, in order
    };
    const Mode modes[] = {
        {"keyring", true, {"key chosen", "before set", "after set", "after get", "key stored", "settings written"}},
        {"key file", false, {"key chosen", "before set", "key stored", "settings written"}},
    };
    for (const auto& mode : modes) {
        for (const char* point : mode.points) {
            SCOPED_TRACE(std::string(mode.name) + ", killed at " + point);
            TempDir dir;
            const fs::path root = dir / "history";
            const fs::path entry = dir / "keyring-entry";
            ASSERT_TRUE(first_start_killed_at(root, entry, mode.keyring_works, point)) << "the step was never reached";

            // No hook this time, so nothing kills the parent. The entry file may or may not exist
            // by now, depending on the step.
            auto keyring = std::make_shared<FileKeyring>(entry, mode.keyring_works);
            auto second = open_storage(root, keyring, cheap());
            ASSERT_TRUE(second) << second.error().message();
            EXPECT_TRUE((*second)->status().unlocked);
            EXPECT_EQ((*second)->status().key_file, !mode.keyring_works);
            ASSERT_TRUE((*second)->write("scripts.vault", as_bytes("history")));
            // Opens again from what was stored: a second start that had made up a key without
            // keeping it would pass until here.
            auto third = open_storage(root, keyring, cheap());
            ASSERT_TRUE(third) << third.error().message();
            auto read = (*third)->read("scripts.vault");
            ASSERT_TRUE(read && *read) << "the key that wrote the history opens it again";
            EXPECT_EQ(text_of((*read)->bytes()), "history");
        }
    }
}

}  // namespace
}  // namespace zorvi::vault::test

namespace zorvi::vault::test {
namespace {

// After a wipe: a key the keyring still holds is not taken up, and files that stayed do not stop it.
TEST(StartAfresh, MakesANewKeyWhateverStayed) {
    TempDir dir;
    const fs::path root = dir / "history";
    auto keyring = std::make_shared<FakeKeyring>();
    const std::vector<std::byte> old_key(32, std::byte{7});
    keyring->secret = old_key;
    fs::create_directories(root / "radios");
    ASSERT_TRUE(write_file_atomic(root / "radios" / "00000001.vault", std::string_view("left over")));
    // The keyring has a key and a vault file exists, but there is no storage.json.
    ASSERT_FALSE(open_storage(root, keyring, cheap())) << "an ordinary start refuses";

    auto fresh = start_afresh(root, keyring, cheap());
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_TRUE((*fresh)->status().unlocked);
    ASSERT_TRUE(keyring->secret);
    // Taking up the key already held would leave it unchanged in the keyring.
    EXPECT_NE(*keyring->secret, old_key);
    EXPECT_TRUE(fs::exists(root / "storage.json"));
    EXPECT_TRUE(open_storage(root, keyring, cheap())) << "the next start opens the fresh storage";
}

}  // namespace
}  // namespace zorvi::vault::test
