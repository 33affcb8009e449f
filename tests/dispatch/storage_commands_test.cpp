/*
 * Drives the storage commands over a history folder in a temporary directory, with a test keyring
 * and a fake radio session. Most checks change the mode or unlock through a command, then compare
 * the reply, the status and the storage.json left on disk. A restart is played by calling start()
 * again: the app and its Mesh are new, while the folder, the keyring and the radio handle stay, so
 * a storage in passphrase mode comes up locked. Two tests stand apart, one with a folder that
 * cannot be made and one that only decodes arguments.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "app/dispatch/dispatcher.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "support/fake_session.hpp"
#include "support/memory_keyring.hpp"
#include "test_keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/command_call.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using test_support::MemoryKeyring;

using testing::test_keyring;

// A connected radio that has reported its node number, or not yet.
std::shared_ptr<test_support::FakeSession> one_radio_session(std::optional<std::uint32_t> node) {
    auto session = std::make_shared<test_support::FakeSession>();
    // Without a number my_info stays empty, as it is before a radio has said who it is.
    if (node) session->state.my_info.emplace().my_node_num = *node;
    return session;
}

// The folder, keyring and radio belong to the fixture and outlast each app, so a test can look at
// what one start leaves for the next.
struct StorageCommands : ::testing::Test {
    test_support::TempDir dir;
    std::shared_ptr<vault::Keyring> keyring = test_keyring();
    std::shared_ptr<testing::FakeApp> app;
    std::shared_ptr<Radio> radio = std::make_shared<Radio>();

    StorageCommands() { start(); }
    // Leaves no key behind for a later test. The result is dropped because in passphrase mode the
    // keyring has nothing to delete.
    ~StorageCommands() override { (void)keyring->delete_secret(); }

    // A fresh program start over the same data directory.
    void start() {
        // The old app goes here, along with its hold on the old Mesh, before a new Mesh opens the
        // same folder.
        app = std::make_shared<testing::FakeApp>();
        mesh::MeshStorageOptions o;
        o.keyring = keyring;
        // Tests derive keys from passphrases many times, so the cheap cost keeps them quick.
        o.vault.kdf = vault::KdfCost::cheap();
        auto mesh = std::make_shared<Mesh>(dir / "history", nullptr, std::move(o));
        mesh->open_storage();
        app->state().put(mesh);
        app->state().put(radio);
        app->state().put(testing::idle_engine());
    }

    Result<json> call(const std::string& name, json payload = json::object()) {
        return testing::call_command(*app, name, std::move(payload));
    }
    std::string error_of(const Result<json>& r) { return r ? "ok: " + r->dump() : r.error().message(); }

    // Dereferenced unchecked, as this command gives a reply even when storage is locked or not
    // available.
    json status() { return *call("storage_status"); }
    // Reads the file itself, which is what the next start will find, whatever the running Mesh
    // holds in memory.
    json stored_meta() {
        std::ifstream in(dir / "history" / "storage.json");
        return json::parse(in);
    }
    // The address is only a label here; the session is a fake and nothing is dialled.
    void connect(std::optional<std::uint32_t> node) {
        radio->set_connection({radio::TcpTarget{"127.0.0.1", 4403}, one_radio_session(node),
                               std::make_shared<std::atomic<bool>>(false)});
    }
};

TEST_F(StorageCommands, PassphraseLengthCountsCharacters) {
    EXPECT_EQ(status(), json::parse(R"({"mode":"keyring","unlocked":true,"keyFile":false,"retentionDays":null,
                                        "error":null,"open":null})"));
    // Seven times a letter that takes two bytes in UTF-8: 14 bytes but 7 characters, so a check
    // that counted bytes would wrongly accept it. One more letter below makes 8 and passes.
    const std::string seven_two_byte = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    for (const std::string& text : {std::string(), std::string("1234567"), seven_two_byte}) {
        EXPECT_EQ(error_of(call("storage_set_passphrase", {{"passphrase", text}})), "Use at least 8 characters")
            << text;
        EXPECT_EQ(stored_meta()["mode"], "keyring");
    }
    ASSERT_EQ(error_of(call("storage_set_passphrase", {{"passphrase", seven_two_byte + "\xc3\xa9"}})), "ok: null");
    EXPECT_EQ(stored_meta()["mode"], "passphrase");
    EXPECT_TRUE(stored_meta()["salt"].is_string());
    EXPECT_FALSE(keyring->get_secret()) << "Hardened mode keeps no copy in the keyring";
    auto s = status();
    EXPECT_EQ(s["mode"], "passphrase");
    EXPECT_EQ(s["unlocked"], true);
}

TEST_F(StorageCommands, TurningHardenedModeOffOrChangingItNeedsTheCurrentPassphrase) {
    // Null while already in keyring mode: the key is stored in the keyring once more.
    ASSERT_TRUE(keyring->delete_secret());
    ASSERT_EQ(error_of(call("storage_set_passphrase", {{"passphrase", nullptr}})), "ok: null");
    EXPECT_EQ(stored_meta()["mode"], "keyring");
    // The secret deleted above is back, so the call did store the key and did not just return
    // early.
    ASSERT_TRUE(keyring->get_secret());

    ASSERT_TRUE(call("storage_set_passphrase", {{"passphrase", "first pass"}}));
    const std::string refused = "Wrong passphrase. Hardened mode wasn't changed.";
    // Turning off without the current passphrase, changing without it, and turning off with a
    // wrong one: all three get the same sentence and leave the mode alone.
    for (const json& args : {json{{"passphrase", nullptr}}, json{{"passphrase", "second pass"}},
                             json{{"passphrase", nullptr}, {"current", "wrong pass"}}}) {
        EXPECT_EQ(error_of(call("storage_set_passphrase", args)), refused) << args.dump();
        EXPECT_EQ(stored_meta()["mode"], "passphrase") << args.dump();
    }
    ASSERT_EQ(error_of(call("storage_set_passphrase", {{"passphrase", "second pass"}, {"current", "first pass"}})),
              "ok: null");
    // The change above took effect, so "second pass" is now the current passphrase.
    ASSERT_EQ(error_of(call("storage_set_passphrase", {{"passphrase", nullptr}, {"current", "second pass"}})),
              "ok: null");
    EXPECT_EQ(stored_meta()["mode"], "keyring");
    // The salt belongs to the passphrase and goes with it.
    EXPECT_TRUE(stored_meta()["salt"].is_null());
    start();
    EXPECT_EQ(status()["unlocked"], true) << "back in keyring mode storage opens unlocked";
}

TEST_F(StorageCommands, UnlockingAfterARestart) {
    EXPECT_EQ(error_of(call("storage_unlock", {{"passphrase", "anything at all"}})), "No passphrase is set");
    ASSERT_TRUE(call("storage_set_passphrase", {{"passphrase", "correct horse"}}));
    start();
    EXPECT_EQ(status()["unlocked"], false);
    // A locked storage is reported as such, before the missing current passphrase comes into
    // question.
    EXPECT_EQ(error_of(call("storage_set_passphrase", {{"passphrase", "another one"}})), "Storage is locked");

    // Kept to show that a failed unlock writes nothing to the file.
    const auto before = stored_meta();
    EXPECT_EQ(error_of(call("storage_unlock", {{"passphrase", "wrong horse"}})), "Wrong passphrase");
    EXPECT_EQ(status()["unlocked"], false);
    EXPECT_EQ(stored_meta(), before);

    // No radio connected: unlocked, nothing opened; a second unlock succeeds too.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(error_of(call("storage_unlock", {{"passphrase", "correct horse"}})), "ok: null");
        EXPECT_EQ(status()["unlocked"], true);
        EXPECT_EQ(status()["open"], nullptr);
    }
}

TEST_F(StorageCommands, UnlockingOpensTheConnectedRadiosHistory) {
    ASSERT_TRUE(call("storage_set_passphrase", {{"passphrase", "correct horse"}}));

    // Connected, but the radio hasn't said who it is yet: nothing to open.
    start();
    connect(std::nullopt);
    ASSERT_EQ(error_of(call("storage_unlock", {{"passphrase", "correct horse"}})), "ok: null");
    EXPECT_EQ(status()["open"], nullptr);

    // The unlock above left storage open to use, so another start is needed to get it locked
    // again. This time the number is known and the unlock itself has to open the history.
    start();
    connect(0x0a1b2c3d);
    ASSERT_EQ(error_of(call("storage_unlock", {{"passphrase", "correct horse"}})), "ok: null");
    auto s = status();
    EXPECT_EQ(s["open"], 0x0a1b2c3d);
    EXPECT_EQ(s["error"], nullptr);
}

TEST(StorageCommandsUnavailable, AnswerWithTheStorageError) {
    auto app = std::make_shared<testing::FakeApp>();
    // No folder can be created under /proc, not even by root, so storage fails on any Linux
    // machine.
    app->state().put(std::make_shared<Mesh>("/proc/zorvi-none/history", nullptr));
    app->state().put(std::make_shared<Radio>());
    app->state().put(testing::idle_engine());
    auto status = [&](const std::string& name, json args) { return testing::call_command(*app, name, std::move(args)); };
    auto reply = status("storage_status", json::object());
    ASSERT_TRUE(reply);
    ASSERT_TRUE((*reply)["error"].is_string());
    // The sentence is taken from the status reply and not written out, so the test asks only that
    // the other commands give the same one.
    const std::string sentence = (*reply)["error"];
    EXPECT_EQ(reply->size(), 2u) << "only error and open while storage isn't available";
    for (auto [name, args] : {std::pair{"storage_set_passphrase", json{{"passphrase", "long enough"}}},
                              std::pair{"storage_unlock", json{{"passphrase", "long enough"}}}}) {
        auto r = status(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), sentence) << name;
    }
}

// A passphrase lives in a wiping buffer once decoded: the payload's copy is zeroed, whether the
// call decodes or fails on a later argument.
TEST_F(StorageCommands, PassphrasesAreWipedOutOfThePayloadOnceDecoded) {
    // The payload holds the arguments as the page would send them; decodes tells whether all of
    // them can be read.
    struct Case {
        std::string command;
        json payload;
        bool decodes;
    };
    // In the last case the passphrase reads well and the number 5 after it does not, so the call
    // fails with a secret already decoded.
    const std::vector<Case> cases{
        {"storage_unlock", {{"passphrase", "correct horse"}}, true},
        {"storage_set_passphrase", {{"passphrase", "new words here"}, {"current", "old words here"}}, true},
        {"delete_conversation", {{"conv", "!0000abcd"}, {"passphrase", "battery staple"}}, true},
        {"storage_set_passphrase", {{"passphrase", "new words here"}, {"current", 5}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.payload.dump());
        const CommandSpec* spec = find_command(c.command);
        ASSERT_NE(spec, nullptr);
        // Decoding zeroes the payload in place, so it works on a copy and the case keeps the
        // original for comparison.
        json payload = c.payload;
        auto call = decode_call(*spec, *app, payload);
        ASSERT_EQ(call.has_value(), c.decodes);
        // Goes by the command's own argument list. A case therefore has to give every argument,
        // since a const json may not be indexed with a missing key.
        for (std::size_t i = 0; i < spec->args.count; ++i) {
            const ArgSpec& arg = spec->args.view()[i];
            const json& given = c.payload[std::string(arg.key)];
            const json& left = payload[std::string(arg.key)];
            // Arguments that are not secret, such as the conversation id, must come through
            // unchanged.
            if (arg.kind != ArgKind::secret) {
                EXPECT_EQ(left, given) << arg.key;
                continue;
            }
            // The number given as a passphrase has no text to wipe.
            if (!given.is_string()) continue;
            const auto& text = given.get_ref<const std::string&>();
            // The text is overwritten, not shortened: "correct horse" leaves 13 zero bytes.
            EXPECT_EQ(left, std::string(text.size(), '\0')) << arg.key;
            // The decoded call has its own copy, which must survive the wiping of the payload.
            if (call) EXPECT_EQ(shell::secret_text(call->secret(i)), text) << arg.key;
        }
    }
}

}  // namespace
}  // namespace zorvi::app::dispatch
