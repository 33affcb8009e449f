/*
 * Runs the keyring and the vault against a real D-Bus session bus, private to this process, to see
 * what happens when no Secret Service answers. A global environment starts dbus-daemon before the
 * first test and publishes its address in DBUS_SESSION_BUS_ADDRESS, where the keyring code and the
 * silent service both find it. Three tests leave org.freedesktop.secrets without an owner and
 * expect an error; the other two have the silent service own it, so calls end only at their time
 * limit. The vault tests then check whether the storage key sits in the keyring or in storage.key,
 * and whether stored data still opens.
 */
#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "support.hpp"
#include "vault/files.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault::test {
namespace {

// A session bus of this process's own with no secret service on it and none it could start.
class BusWithoutKeyring : public ::testing::Environment {
public:
    // A fatal failure here makes GoogleTest skip the tests, so none of them runs against the
    // user's real session bus and keyring.
    void SetUp() override {
        const fs::path conf = dir / "bus.conf";
        // The config names no service directory, so the daemon has nothing to start on demand. The
        // open policy lets a test own org.freedesktop.secrets later.
        spit(conf, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=" + dir.path().string() +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                       "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string config_arg = "--config-file=" + conf.string();
        // With --nofork the spawned pid is the daemon itself, which TearDown needs to signal and
        // reap it. With --print-address the daemon writes its address to stdout, here the pipe.
        char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                        const_cast<char*>("--print-address"), nullptr};
        ASSERT_EQ(posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's write end is closed by now, so a daemon that dies early makes read return 0
        // and leaves the address empty; otherwise the loop would block for ever.
        std::string address;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        // Before a spawn pid is -1, and kill with -1 would signal every process this user may
        // signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

private:
    // Holds the config and the daemon's socket, so it has to last as long as the daemon runs.
    TempDir dir;
    pid_t pid = -1;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership and
// deletes the environment, so nothing here does.
[[maybe_unused]] auto* const bus = ::testing::AddGlobalTestEnvironment(new BusWithoutKeyring);

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// A time limit no test may reach: whatever ends a call here, it isn't the limit.
const SecretServiceOptions ten_minutes{.limit = 10min};

TEST(NoKeyring, TheKeyringAnswersWithAnErrorAtOnce) {
    auto keyring = system_keyring(keyring_service, keyring_user, ten_minutes);
    const auto start = steady_clock::now();
    auto secret = keyring->get_secret();
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message(), "No Secret Service is running on the session bus, and none can be started");
    EXPECT_FALSE(keyring->set_secret(as_bytes("x")));
    EXPECT_FALSE(keyring->delete_secret());
    // One minute for all three calls is a tenth of what a single one may take, so none of them can
    // have waited for its limit.
    EXPECT_LT(steady_clock::now() - start, 1min);
}

TEST(NoKeyring, FirstRunKeepsTheKeyInAPrivateFileAndTheStatusSaysSo) {
    TempDir dir;
    const auto start = steady_clock::now();
    auto vault = open_storage(dir / "history", system_keyring(keyring_service, keyring_user, ten_minutes));
    EXPECT_LT(steady_clock::now() - start, 1min);
    ASSERT_TRUE(vault) << vault.error().message();
    EXPECT_TRUE((*vault)->status().key_file);
    // A 32-byte key in base64: 11 groups of 4 characters make 44, which leaves no room for a
    // trailing newline.
    EXPECT_EQ(slurp(dir / "history/storage.key").size(), 44u);
    EXPECT_EQ(mode_of(dir / "history/storage.key"), 0600u);
    EXPECT_EQ(mode_of(dir / "history"), 0700u);
    ASSERT_TRUE((*vault)->write("scripts.vault", as_bytes("kept")));

    // There is still no keyring, so this second start can get the key only from storage.key.
    auto again = open_storage(dir / "history", system_keyring());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(text_of((*(*again)->read("scripts.vault"))->bytes()), "kept");

    (*again)->forget_stored_key();  // the keyring part fails quietly; the file goes
    EXPECT_FALSE(fs::exists(dir / "history/storage.key"));
}

TEST(NoKeyring, KeyringModeCannotOpenAndSaysWhy) {
    TempDir dir;
    // The metadata says that a key was already given to the keyring. Falling back to a new key, as
    // on a first run, would leave the existing data unreadable, so opening has to fail.
    spit(dir / "storage.json", R"({"version": 1, "mode": "keyring", "keyFile": false})");
    auto vault = open_storage(dir.path(), system_keyring());
    ASSERT_FALSE(vault);
    // Only the beginning is compared, because the keyring's own reason follows the colon.
    EXPECT_TRUE(vault.error().message().starts_with(
        "Zorvi's storage key isn't in the system keyring (is the keyring unlocked?): "))
        << vault.error().message();
}

// Owns org.freedesktop.secrets on the test's bus and holds every call made to it unanswered: a
// Secret Service that is there but far too slow.
class SilentSecretService {
public:
    // ASSERT macros can't be used in a constructor, so a failure is recorded and the constructor
    // returns early.
    SilentSecretService() {
        GError* error = nullptr;
        // A connection of its own rather than GIO's shared one: the filter sees just this
        // connection's messages, and closing it disturbs no other user of the bus.
        conn_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!conn_) {
            ADD_FAILURE() << "the stand-in service couldn't reach the test bus: " << error->message;
            g_error_free(error);
            return;
        }
        // Installed before the name is requested, since calls may arrive as soon as the name is
        // owned.
        g_dbus_connection_add_filter(conn_, &SilentSecretService::hold, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << "the stand-in service couldn't take its name: " << error->message;
            g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // Reply 1 means primary owner. If another connection held the name, the do-not-queue flag
        // would give 3 instead.
        EXPECT_EQ(result, 1u) << "the stand-in service isn't the name's owner";
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;
    ~SilentSecretService() {
        if (!conn_) return;
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);  // the name goes with the connection
        g_object_unref(conn_);
    }

    int calls() const { return calls_.load(); }

private:
    // GDBus runs filters on its worker thread. Returning the message passes it on, and that has to
    // happen for everything but incoming calls, or the reply to RequestName would be lost too.
    static GDBusMessage* hold(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        ++static_cast<SilentSecretService*>(self)->calls_;
        // A filter owns the message it is given, so dropping one means releasing it here.
        g_object_unref(message);  // dropped: no answer ever goes back
        return nullptr;
    }

    GDBusConnection* conn_ = nullptr;
    // Raised on the GDBus worker thread and read on the test's thread.
    std::atomic<int> calls_{0};
};

// The look-up doesn't skip a service that is there: each call waits for it until the limit.
TEST(NoKeyring, ASlowSecretServiceStillGetsTheTimeLimit) {
    SilentSecretService service;
    constexpr auto limit = 300ms;
    auto keyring = system_keyring(keyring_service, keyring_user, SecretServiceOptions{.limit = limit});

    auto start = steady_clock::now();
    auto secret = keyring->get_secret();
    const auto waited = steady_clock::now() - start;
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message(), "The Secret Service didn't answer in time");
    // The lower bound shows that the call waited instead of failing at once. The upper one stays
    // below GDBus's default call timeout of 25 seconds, so it tells the two limits apart.
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, 20s) << "ended by the bus's own call limit, not by the one given";
    EXPECT_GT(service.calls(), 0) << "the stand-in service was never asked";

    // First run: the keyring times out and the key goes to storage.key.
    TempDir dir;
    start = steady_clock::now();
    auto vault = open_storage(dir.path(), keyring);
    ASSERT_TRUE(vault) << vault.error().message();
    // Opening has to sit out at least one full limit before it falls back to the file.
    EXPECT_GE(steady_clock::now() - start, limit);
    EXPECT_TRUE((*vault)->status().key_file);
    EXPECT_EQ(slurp(dir / "storage.key").size(), 44u);
}

// Holds the key like a keyring until it stops answering; from then on every call goes to the
// silent Secret Service on the test's bus, as a hung keyring or one showing its unlock prompt.
class KeyringThatStopsAnswering final : public Keyring {
public:
    explicit KeyringThatStopsAnswering(std::shared_ptr<Keyring> silent) : silent_(std::move(silent)) {}
    Status set_secret(std::span<const std::byte> s) override {
        if (!answering) return silent_->set_secret(s);
        kept.assign(s.begin(), s.end());
        return {};
    }
    Result<SecretBytes> get_secret() override {
        if (!answering) return silent_->get_secret();
        // Nothing kept counts as no entry, which lets the first open_storage treat this as a first
        // run and store a new key.
        if (kept.empty()) return fail("No matching entry found in the keyring");
        return SecretBytes::copy_of(kept);
    }
    Status delete_secret() override {
        if (!answering) return silent_->delete_secret();
        kept.clear();
        return {};
    }

    std::atomic<bool> answering{true};
    // Not touched while answering is false, so a test can compare it before and after a failed
    // re-keying.
    std::vector<std::byte> kept;

private:
    std::shared_ptr<Keyring> silent_;
};

// A re-keying whose keyring stops answering ends with the old key still in the keyring and says
// why; the key never moves into storage.key on its own.
TEST(NoKeyring, AKeyringThatStopsAnsweringKeepsTheKeyWhereItWas) {
    // Declared first, so it owns the name before the first call and outlives the keyring that
    // calls it.
    SilentSecretService service;
    auto keyring = std::make_shared<KeyringThatStopsAnswering>(
        system_keyring(keyring_service, keyring_user, SecretServiceOptions{.limit = 300ms}));
    TempDir dir;
    auto vault = open_storage(dir.path(), keyring);
    ASSERT_TRUE(vault) << vault.error().message();
    ASSERT_FALSE((*vault)->status().key_file);
    ASSERT_TRUE((*vault)->write("scripts.vault", as_bytes("kept")));
    const auto old_key = keyring->kept;

    keyring->answering = false;
    auto rekeyed = (*vault)->rekey(std::nullopt);
    ASSERT_FALSE(rekeyed);
    EXPECT_EQ(rekeyed.error().message(),
              "The system keyring didn't take the new storage key (The Secret Service didn't answer in time), so the "
              "old key stays in use there. Once the keyring answers (unlock it if it asks), the next deletion or wipe "
              "changes the key");
    EXPECT_FALSE(fs::exists(dir / "storage.key"));
    EXPECT_FALSE((*vault)->status().key_file);
    // The file and the status in memory must agree that the key is still in the keyring.
    EXPECT_NE(slurp(dir / "storage.json").find(R"("keyFile": false)"), std::string::npos);
    EXPECT_EQ(text_of((*(*vault)->read("scripts.vault"))->bytes()), "kept");
    EXPECT_GT(service.calls(), 0) << "the silent service was never asked";

    keyring->answering = true;
    // Together these show that the failed attempt left one consistent state: the old key is kept,
    // a fresh start reads the data with it, and no .rekey sibling remains.
    EXPECT_EQ(keyring->kept, old_key);
    auto again = open_storage(dir.path(), keyring);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(text_of((*(*again)->read("scripts.vault"))->bytes()), "kept");
    EXPECT_TRUE(files_with_extension(dir.path(), "rekey").empty());
    // Answering again, the keyring takes the next new key.
    ASSERT_TRUE((*again)->rekey(std::nullopt));
    EXPECT_NE(keyring->kept, old_key);
    EXPECT_FALSE(fs::exists(dir / "storage.key"));
}

}  // namespace
}  // namespace zorvi::vault::test
