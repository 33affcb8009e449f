/*
 * Runs the logbook, survey and panic-wipe commands on a real storage in a temporary folder, with a
 * keyring held in memory. The fixture opens the storage, registers the handles and then wires them
 * together; doing so again on the same folder and keyring acts as a restart. The wipe tests first
 * put data, keys and links in place, then check that disk, keyring and status answers look like
 * those of a new storage. Two tests talk to a simulated radio over TCP, and the last one uses the
 * desktop's own keyring.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/wiring.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "simulated_radio.hpp"
#include "simulator.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/memory_keyring.hpp"
#include "support/needs.hpp"
#include "support/store_access.hpp"
#include "support/temp_dir.hpp"
#include "vault/files.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test_support::eventually;

// Builds the inner arrays explicitly, because nlohmann would read a braced list of string pairs as
// an object and not as an array of arrays.
json pairs(std::initializer_list<std::pair<const char*, const char*>> lines) {
    json out = json::array();
    for (auto [source, text] : lines) out.push_back(json::array({source, text}));
    return out;
}

// Replies are compared as values: member order is the page's JSON, not the reply's text.
const json empty_logbook = json::parse(R"({"enabled":false,"chunks":[],"error":null})");
// What storage_status answers for a new storage with a working keyring: unlocked without a
// passphrase, no key file, and no history open. The wipe tests compare against it to show that
// nothing of the old state is left.
const json fresh_storage =
    json::parse(R"({"mode":"keyring","unlocked":true,"keyFile":false,"retentionDays":null,"error":null,"open":null})");

// A keyring that can be locked: then it refuses every call, as a locked desktop keyring does.
class LockableKeyring : public test_support::MemoryKeyring {
public:
    // Can be switched at any moment. The stored key isn't lost while this is true; it just can't
    // be reached.
    std::atomic<bool> locked{false};
    Status set_secret(std::span<const std::byte> s) override {
        if (locked) return fail("The keyring is locked");
        return MemoryKeyring::set_secret(s);
    }
    Result<vault::SecretBytes> get_secret() override {
        if (locked) return fail("The keyring is locked");
        return MemoryKeyring::get_secret();
    }
    Status delete_secret() override {
        if (locked) return fail("The keyring is locked");
        return MemoryKeyring::delete_secret();
    }
};

struct Keeping : ::testing::Test {
    test_support::TempDir dir;
    // Made once and kept outside start, so that a second start finds the key that the first one
    // stored.
    std::shared_ptr<vault::Keyring> keyring = std::make_shared<LockableKeyring>();
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<Radio> radio = std::make_shared<Radio>(radio::RadioOptions{std::chrono::milliseconds(1)});
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Surveys> surveys;

    Keeping() { start(); }

    // Builds a new mesh and surveys over the same folder and keyring and registers them in the
    // current app. To act out a restart, a test first puts a new app in place and then calls this
    // again.
    void start() {
        mesh::MeshStorageOptions o;
        o.keyring = keyring;
        // Keeps the key derivation cheap, so that the passphrase test doesn't spend its time
        // there.
        o.vault.kdf = vault::KdfCost::cheap();
        mesh = std::make_shared<Mesh>(dir / "history", nullptr, std::move(o));
        mesh->open_storage();
        surveys = std::make_shared<Surveys>(mesh, nullptr, std::nullopt, nullptr);
        app->data = dir.path();
        auto& s = app->state();
        s.put(mesh);
        s.put(radio);
        s.put(std::make_shared<Discovery>());
        s.put(std::make_shared<Logbook>(mesh->storage_side()));
        s.put(surveys);
        s.put(std::make_shared<Positions>());
        s.put(testing::idle_engine());
        // Comes last because it is given only the app: the handles it connects have to be in the
        // registry by then.
        EXPECT_TRUE(wire_connections(*app));
    }

    Result<json> call(const std::string& name, json payload = json::object()) {
        return testing::call_command(*app, name, std::move(payload));
    }
    std::string answer(const std::string& name, json payload = json::object()) {
        auto r = call(name, std::move(payload));
        return r ? r->dump() : "error: " + r.error().message();
    }
    // Uses one fixed node number, so that the helpers below and the tests all work on the same
    // history.
    std::shared_ptr<store::Store> history() { return mesh->open_history(0x1234); }
    // Writes straight to the database, past the store's own methods. A test that wants such rows
    // on disk has to call mark_dirty before saving.
    void exec(const std::string& sql) {
        auto conn = store::ConnectionAccess::of(*history());
        ASSERT_TRUE(conn.db().exec(sql.c_str())) << sql;
    }
    std::string survey_name(std::int64_t id) {
        auto s = history()->survey(id);
        // A failed lookup and a survey that doesn't exist both read "(none)".
        return s && *s ? (*s)->name : "(none)";
    }
    // Everything that is still stored under the data directory, as relative paths.
    std::vector<std::string> stored_files() {
        std::vector<std::string> out;
        // Only files with this extension are counted; key files, maps and other files have to be
        // checked by name.
        for (const auto& f : vault::files_with_extension(dir.path(), "vault"))
            out.push_back(fs::relative(f, dir.path()).string());
        return out;
    }
};

TEST_F(Keeping, LogbookCommands) {
    EXPECT_EQ(*call("logbook_status"), empty_logbook);
    // While the logbook is off, lines are dropped without an error. The chunk read further down
    // holds only the two lines added after switching it on.
    EXPECT_EQ(answer("logbook_add", {{"lines", pairs({{"app", "dropped: off"}})}}), "null");
    EXPECT_EQ(*call("logbook_set", {{"enabled", true}}), json::parse(R"({"enabled":true,"chunks":[],"error":null})"));
    EXPECT_EQ(answer("logbook_add", {{"lines", pairs({{"app", "one"}, {"flash", "two"}})}}), "null");
    // A pair needs both strings. The error gives the position in the list, here 0, and the two
    // good lines from before are unaffected.
    EXPECT_EQ(answer("logbook_add", {{"lines", json::array({json::array({"app"})})}}),
              "error: invalid args `lines` for command `logbook_add`: element 0 is not a [source, text] pair of strings");
    auto status = *call("logbook_set", {{"enabled", false}});
    ASSERT_EQ(status["chunks"].size(), 1u) << "switching off flushes first";
    const auto id = status["chunks"][0]["id"].get<std::int64_t>();
    // A chunk's id is its start time, so either one can be used to find it.
    EXPECT_EQ(status["chunks"][0]["start"], id);
    auto lines = *call("logbook_read", {{"id", id}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["source"], "flash");
    EXPECT_EQ(lines[1]["text"], "two");
    // An unknown id reads as an empty list, not as an error.
    EXPECT_EQ(answer("logbook_read", {{"id", 7}}), "[]");
    // A null id deletes every chunk, where a number would delete just one.
    EXPECT_EQ(*call("logbook_delete", {{"id", nullptr}}), empty_logbook);
}

TEST_F(Keeping, TheRadiosConsoleLinesAreKeptAsRadioLines) {
    ASSERT_TRUE(call("logbook_set", {{"enabled", true}}));
    sim::SimulatedRadio sim;
    const auto port = sim.listen_tcp();
    ASSERT_TRUE(call("connect", {{"target", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}}}}));
    // The connect command answers before the session exists, so the console line has to wait until
    // there is one to carry it.
    ASSERT_TRUE(eventually([&] { return radio->follow_session().current() != nullptr; }, std::chrono::seconds(20)));
    sim.inject_console("console says hello\n");
    auto logbook = app->state().get<Logbook>();
    ASSERT_TRUE(eventually(
        [&] {
            // The chunks are listed before the flush, so a chunk that this flush writes is only
            // seen in the next round. That is fine here, because the whole check is repeated until
            // it holds or 20 seconds pass.
            auto chunks = logbook->list_chunks();
            if (!logbook->flush() || !chunks || chunks->empty()) return false;
            auto lines = logbook->read(chunks->front().id);
            return lines && !lines->empty() && lines->back().source == "radio" &&
                   lines->back().text.find("console says hello") != std::string::npos;
        },
        std::chrono::seconds(20)));
    // The simulator is a local and goes away before the fixture's radio does, so the connection is
    // ended while both still exist.
    ASSERT_TRUE(call("disconnect"));
}

TEST_F(Keeping, SurveyRenameAndDelete) {
    exec("INSERT INTO surveys(id, kind, name, started) VALUES (1, 'rangeTest', 'a', 1)");
    // The row inserted above already has id 1, so the survey started here gets 2 and is the one
    // that is running.
    ASSERT_EQ(surveys->start(survey::SurveyKind::range_test, "b", std::nullopt)->id, 2);
    exec("INSERT INTO survey_samples(survey, time, from_node) VALUES (1, 5, 7), (2, 6, 7)");
    // Trimming covers more than plain blanks: the ideographic space, the no-break space and the
    // tab at the ends all go, while the space inside the name stays.
    EXPECT_EQ(answer("survey_rename", {{"id", 1}, {"name", "\u3000 Hill top\u00A0\t"}}), "null");
    EXPECT_EQ(survey_name(1), "Hill top");
    // Renaming a survey that doesn't exist changes nothing and is no error. Deleting one behaves
    // the same way further down.
    EXPECT_EQ(answer("survey_rename", {{"id", 9}, {"name", "x"}}), "null");

    // Deleting the running survey ends it first; deleting another one leaves it running.
    EXPECT_EQ(answer("survey_delete", {{"id", 1}}), "null");
    EXPECT_EQ(surveys->running_survey(), 2);
    EXPECT_EQ(survey_name(1), "(none)");
    EXPECT_EQ(answer("survey_delete", {{"id", 2}}), "null");
    EXPECT_EQ(surveys->running_survey(), std::nullopt);
    EXPECT_TRUE(history()->list_surveys()->empty());
    EXPECT_FALSE(history()->dirty()) << "saved at once";
    EXPECT_EQ(answer("survey_delete", {{"id", 42}}), "null");

    // Takes the open history away, after which both commands have nothing to work on and say so.
    mesh->storage_side()->take_history();
    EXPECT_EQ(answer("survey_rename", {{"id", 1}, {"name", "x"}}), "error: Connect a radio to see its surveys");
    EXPECT_EQ(answer("survey_delete", {{"id", 1}}), "error: Connect a radio to see its surveys");
}

TEST_F(Keeping, ARunningSurveyIsEndedEvenWhenNoHistoryIsOpenToDeleteItFrom) {
    // Held from before the history is taken away, so that the survey's end can still be read at
    // the bottom.
    auto store = history();
    ASSERT_EQ(surveys->start(survey::SurveyKind::range_test, "live", std::nullopt)->id, 1);
    mesh->storage_side()->take_history();
    // The command fails as a whole, yet the survey has been ended: that step must come before the
    // search for an open history, or the survey would go on running.
    EXPECT_EQ(answer("survey_delete", {{"id", 1}}), "error: Connect a radio to see its surveys");
    EXPECT_EQ(surveys->running_survey(), std::nullopt);
    EXPECT_TRUE((*store->survey(1))->ended.has_value());
}

TEST_F(Keeping, PanicWipeWithoutARadioErasesEverything) {
    ASSERT_TRUE(call("logbook_set", {{"enabled", true}}));
    ASSERT_TRUE(call("logbook_add", {{"lines", pairs({{"app", "x"}})}}));
    ASSERT_TRUE(call("logbook_status"));
    // Lines wait in memory until a flush. Without this there would be no logbook file for the wipe
    // to remove.
    app->state().get<Logbook>()->flush();
    exec("INSERT INTO surveys(kind, name, started) VALUES ('wardrive', 's', 1)");
    // The row was inserted past the store, which therefore has to be told that there is something
    // to save.
    history()->mark_dirty();
    ASSERT_TRUE(history()->save());
    // One file from the logbook and one from the history. Without this check, finding no files
    // after the wipe would prove nothing.
    ASSERT_EQ(stored_files().size(), 2u);
    fs::create_directories(dir / "known-boards.json");  // a folder where a file belongs
    std::ofstream(dir / "known-boards.json" / "inside") << "x";
    test_support::TempDir outside;
    std::ofstream(outside / "keep.mbtiles") << "x";
    fs::create_directory_symlink(outside.path(), dir / "maps");
    // A copy of the key from before the wipe, to compare with the one the keyring holds
    // afterwards.
    const auto old_key = *keyring->get_secret();

    // The missing radio is reported as a problem in the answer and doesn't stop the rest of the
    // wipe.
    EXPECT_EQ(answer("panic_wipe", {{"resetRadio", true}}), R"(["No radio was connected, so none was reset"])");
    EXPECT_TRUE(stored_files().empty());
    EXPECT_FALSE(fs::exists(dir / "known-boards.json"));
    // symlink_status looks at the link itself. A plain exists would follow it and tell about the
    // folder behind it instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "maps")));
    EXPECT_TRUE(fs::exists(outside / "keep.mbtiles")) << "the link went, not what it pointed at";
    EXPECT_EQ(*call("storage_status"), fresh_storage);
    EXPECT_EQ(*call("logbook_status"), empty_logbook);
    // The sizes are compared first because std::equal is given no end for the second key; with a
    // shorter one it would read past the end.
    EXPECT_FALSE(keyring->get_secret()->bytes().size() == old_key.size() &&
                 std::equal(old_key.bytes().begin(), old_key.bytes().end(), keyring->get_secret()->bytes().begin()))
        << "a new key";
    EXPECT_EQ(answer("panic_wipe", {{"resetRadio", false}}), "[]") << "nothing there is no problem";
}

TEST_F(Keeping, PanicWipeOfALockedPassphraseStorage) {
    ASSERT_TRUE((*mesh->storage())->set_passphrase("eight or more words", std::nullopt));
    exec("INSERT INTO surveys(kind, name, started) VALUES ('wardrive', 's', 1)");
    history()->mark_dirty();
    ASSERT_TRUE(history()->save());
    // Lets go of the open history before the restart, so that the new mesh starts from what is on
    // disk.
    mesh->storage_side()->take_history();
    app = std::make_shared<testing::FakeApp>();
    start();
    // The keyring alone can't open this storage any more, so after the restart it stays locked
    // until the passphrase is given.
    ASSERT_FALSE((*mesh->storage())->status().unlocked);
    // The wipe doesn't need the passphrase, and what follows it is a storage in keyring mode that
    // is unlocked again.
    EXPECT_EQ(answer("panic_wipe", {{"resetRadio", false}}), "[]");
    EXPECT_TRUE(stored_files().empty());
    EXPECT_EQ(*call("storage_status"), fresh_storage);
}

TEST_F(Keeping, PanicWipeSaysWhatALockedKeyringKept) {
    // Locked only after the fixture has started, so the storage key is already in the keyring and
    // the wipe can't remove it.
    static_cast<LockableKeyring&>(*keyring).locked = true;
    auto problems = *call("panic_wipe", {{"resetRadio", false}});
    EXPECT_EQ(problems, json::array({"The system keyring kept the storage key: The keyring is locked"}));
    // The fresh storage could not use the keyring either: its key went to storage.key.
    auto status = *call("storage_status");
    EXPECT_EQ(status["unlocked"], true);
    EXPECT_EQ(status["keyFile"], true);
}

TEST_F(Keeping, PanicWipeResetsTheRadioBeforeItDisconnects) {
    sim::SimulatedRadio sim;
    const auto port = sim.listen_tcp();
    ASSERT_TRUE(call("connect", {{"target", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}}}}));
    ASSERT_TRUE(eventually([&] { return radio->follow_session().current() != nullptr; }, std::chrono::seconds(20)));
    EXPECT_EQ(answer("panic_wipe", {{"resetRadio", true}}), "[]");
    // Positions in the list of received messages. Each is set once, so the first reset and the
    // first disconnect count, however often the list is read again.
    std::optional<std::size_t> reset_at, disconnect_at;
    // The messages arrive on their own time, so the whole list is read again until both have
    // turned up.
    ASSERT_TRUE(eventually([&] {
        auto received = sim.simulator().received();
        for (std::size_t i = 0; i < received.size(); ++i) {
            auto to_radio = sim::parse_to_radio(received[i].payload);
            if (!to_radio) continue;
            if (to_radio->disconnect() && !disconnect_at) disconnect_at = i;
            // The reset travels as an admin message inside a packet, while the disconnect is a
            // message of its own. Packets for other ports are passed over.
            if (to_radio->has_packet() && to_radio->packet().decoded().portnum() == ::meshtastic::ADMIN_APP) {
                ::meshtastic::AdminMessage admin;
                if (admin.ParseFromString(to_radio->packet().decoded().payload()) &&
                    admin.factory_reset_device() == 1 && !reset_at)
                    reset_at = i;
            }
        }
        return reset_at && disconnect_at;
    }));
    // A lower position means that it arrived earlier. Had the disconnect gone first, the reset
    // could no longer have reached the radio.
    EXPECT_LT(*reset_at, *disconnect_at);
}

// The keyring the desktop really has, on the test session's private bus.
TEST(PanicWipeOnTheDesktopKeyring, LeavesANewKeyAndNoOldFile) {
    if (!test_support::test_keyring_started()) ZORVI_MISSING(test_support::no_test_keyring);
    test_support::TempDir dir;
    // The process id in the name keeps test processes that run at the same time from sharing, and
    // wiping, one key.
    auto keyring = vault::system_keyring(vault::keyring_service, "panic-wipe-" + std::to_string(::getpid()));
    mesh::MeshStorageOptions o;
    o.keyring = keyring;
    auto mesh = std::make_shared<Mesh>(dir / "history", nullptr, std::move(o));
    ASSERT_TRUE(mesh->storage()) << mesh->storage().error().message();
    // If the key had gone to a file, the test would say nothing about the desktop's keyring, so it
    // stops here.
    ASSERT_FALSE((*mesh->storage())->status().key_file) << "the keyring keeps the key";
    auto store = mesh->open_history(7);
    store->mark_dirty();
    ASSERT_TRUE(store->save());
    // Drops the test's own hold on the history, so that the wipe doesn't run while the test still
    // keeps the store alive.
    store.reset();
    auto app = std::make_shared<testing::FakeApp>();
    app->data = dir.path();
    app->state().put(mesh);
    app->state().put(std::make_shared<Radio>(radio::RadioOptions{std::chrono::milliseconds(1)}));
    app->state().put(std::make_shared<Logbook>(mesh->storage_side()));
    // Read through the same keyring object that the storage uses, before the wipe replaces the
    // key.
    const auto old_key = *keyring->get_secret();

    auto problems = testing::call_command(*app, "panic_wipe", {{"resetRadio", false}});
    ASSERT_TRUE(problems) << problems.error().message();
    EXPECT_EQ(*problems, json::array());
    auto new_key = keyring->get_secret();
    ASSERT_TRUE(new_key) << "the keyring holds the fresh storage's key";
    EXPECT_FALSE(old_key.size() == new_key->size() &&
                 std::equal(old_key.bytes().begin(), old_key.bytes().end(), new_key->bytes().begin()));
    EXPECT_TRUE(vault::files_with_extension(dir.path(), "vault").empty());
    auto status = testing::call_command(*app, "storage_status");
    EXPECT_EQ(*status, fresh_storage);
    EXPECT_EQ(*testing::call_command(*app, "logbook_status"), empty_logbook);
    (void)keyring->delete_secret();
}

}  // namespace
}  // namespace zorvi::app::dispatch
