#include <signal.h>

#include <cstdlib>

#include "support.hpp"
#include "vault/vault.hpp"

namespace zorvi::vault::test {
namespace {

// A session bus of this process's own with no secret service on it and none it could start.
class BusWithoutKeyring : public ::testing::Environment {
public:
    void SetUp() override {
        const fs::path conf = dir / "bus.conf";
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
        char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                        const_cast<char*>("--print-address"), nullptr};
        ASSERT_EQ(posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string address;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

private:
    TempDir dir;
    pid_t pid = -1;
};

[[maybe_unused]] auto* const bus = ::testing::AddGlobalTestEnvironment(new BusWithoutKeyring);

TEST(NoKeyring, TheKeyringAnswersWithAnErrorAtOnce) {
    auto keyring = system_keyring();
    auto secret = keyring->get_secret();
    ASSERT_FALSE(secret);
    EXPECT_FALSE(secret.error().message().empty());
    EXPECT_FALSE(keyring->set_secret(as_bytes("x")));
}

TEST(NoKeyring, FirstRunKeepsTheKeyInAPrivateFileAndTheStatusSaysSo) {
    TempDir dir;
    auto vault = open_storage(dir / "history", system_keyring());
    ASSERT_TRUE(vault) << vault.error().message();
    EXPECT_TRUE((*vault)->status().key_file);
    EXPECT_EQ(slurp(dir / "history/storage.key").size(), 44u);
    EXPECT_EQ(mode_of(dir / "history/storage.key"), 0600u);
    EXPECT_EQ(mode_of(dir / "history"), 0700u);
    ASSERT_TRUE((*vault)->write("scripts.vault", as_bytes("kept")));

    auto again = open_storage(dir / "history", system_keyring());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(text_of((*(*again)->read("scripts.vault"))->bytes()), "kept");

    (*again)->forget_stored_key();  // the keyring part fails quietly; the file goes
    EXPECT_FALSE(fs::exists(dir / "history/storage.key"));
}

TEST(NoKeyring, KeyringModeCannotOpenAndSaysWhy) {
    TempDir dir;
    spit(dir / "storage.json", R"({"version": 1, "mode": "keyring", "keyFile": false})");
    auto vault = open_storage(dir.path(), system_keyring());
    ASSERT_FALSE(vault);
    EXPECT_TRUE(vault.error().message().starts_with(
        "Zorvi's storage key isn't in the system keyring (is the keyring unlocked?): "))
        << vault.error().message();
}

}  // namespace
}  // namespace zorvi::vault::test
