/*
 * Checks the wipe_data command against real history files of two radios, one open in the mesh and
 * one only on disk. A request goes through the dispatcher, and the outcome is read in three
 * places: the counts in the answer, the rows left in the open store or in a file reopened with the
 * vault's key, and the notes that the mesh, surveys and positions publish. Together the tests pin
 * an order: a malformed request or a wrong passphrase is refused before anything happens, a
 * location wipe switches the sources off, and only then is stored data touched.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/wiring.hpp"
#include "app/page/position_json.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "simulated_radio.hpp"
#include "simulator.hpp"
#include "store/store.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/memory_keyring.hpp"
#include "support/store_access.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test_support::eventually;

constexpr std::uint32_t radio_a = 0xa1, radio_b = 0xb2;
constexpr const char* passphrase = "correct horse battery";

// Reads the raw sealed bytes, in binary so that they compare exactly. A file that can't be opened
// gives an empty string, so two missing files would look equal.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Both flags are spelled out because the request must have them. Members of more are merged in
// last and replace equal names.
json chat_only(json more = json::object()) {
    json req = {{"chat", true}, {"location", false}};
    req.update(more);
    return req;
}

// Runs a query whose first column is one number, such as COUNT(*). The statement is declared after
// the connection, so it is destroyed first.
std::int64_t count(store::Store& store, const std::string& sql) {
    auto connection = store::ConnectionAccess::of(store);
    auto statement = store::sql::Stmt::prepare(connection.db(), sql);
    EXPECT_TRUE(statement && *statement->step()) << sql;
    return *statement->int64(0);
}

// Two stored radios: A's history open, B's only on disk.
struct Wiping : ::testing::Test {
    test_support::TempDir dir;
    // Kept outside start(), like dir, so that a second start finds the same files and the same
    // secrets.
    std::shared_ptr<test_support::MemoryKeyring> keyring = std::make_shared<test_support::MemoryKeyring>();
    std::shared_ptr<testing::FakeApp> app;
    std::shared_ptr<Radio> radio = std::make_shared<Radio>(radio::RadioOptions{std::chrono::milliseconds(1)});
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Surveys> surveys;
    std::shared_ptr<Positions> positions;
    std::shared_ptr<Logbook> logbook;
    // Runs before a history is wiped, with its node number. It is looked up at each call, so a
    // test can set it after start().
    std::function<void(std::uint32_t)> hook;
    std::mutex mu;
    std::vector<std::pair<std::string, json>> notes;  // mesh notifications and position statuses

    Wiping() { start(); }

    // Builds the services over the stored files anew, in order of dependence: the mesh opens the
    // storage, surveys and logbook are made from the mesh, and the connections are wired once the
    // state is full. Called again, it plays a program restart over the same directory and keyring;
    // radio, hook and notes carry over.
    void start() {
        app = std::make_shared<testing::FakeApp>();
        app->data = dir.path();
        mesh::MeshStorageOptions o;
        o.keyring = keyring;
        o.vault.kdf = vault::KdfCost::cheap();
        o.before_history_wipe = [this](std::uint32_t node) {
            if (hook) hook(node);
        };
        auto sink = [this](std::string_view type, const json& data) {
            std::lock_guard lock(mu);
            notes.emplace_back(std::string(type), data);
        };
        mesh = std::make_shared<Mesh>(dir / "history", sink, std::move(o));
        mesh->open_storage();
        positions = std::make_shared<Positions>([this](const position::PositionStatus& status) {
            std::lock_guard lock(mu);
            notes.emplace_back("position", json::parse(page::position_status_json(status).dump()));
        });
        surveys = std::make_shared<Surveys>(mesh, positions, std::nullopt, sink);
        logbook = std::make_shared<Logbook>(mesh->storage_side());
        auto& s = app->state();
        s.put(mesh);
        s.put(radio);
        s.put(std::make_shared<Discovery>());
        s.put(logbook);
        s.put(surveys);
        s.put(positions);
        s.put(testing::idle_engine());
        EXPECT_TRUE(wire_connections(*app));
    }

    std::shared_ptr<vault::Vault> vault() { return *mesh->storage(); }
    fs::path file(std::uint32_t node) { return store::Store::file_for(dir / "history", node); }

    void fill(store::Store& store, int messages) {
        for (int i = 0; i < messages; ++i) {
            store::StoredMessage m;
            m.conv = "ch:0";
            m.packet_id = 1000 + i;
            m.from = 0x77;
            m.text = "message " + std::to_string(i);
            m.status = "received";
            ASSERT_TRUE(store.insert_message(m));
        }
        ASSERT_TRUE(store.insert_position(0x77, 51.5, -0.1, std::nullopt, 32));
        {
            auto conn = store::ConnectionAccess::of(store);
            ASSERT_TRUE(conn.db().exec("INSERT INTO surveys(kind, name, started, ended) VALUES ('wardrive', 'w', 1, 2)"));
        }
        // The survey row went in by raw SQL, past the store's own methods, so the store is told
        // that it has something to save.
        store.mark_dirty();
        ASSERT_TRUE(store.save());
    }
    // A with 2 messages, open; B with 3, saved and closed.
    void two_radios() {
        {
            auto b = store::Store::open(vault(), radio_b);
            ASSERT_TRUE(b);
            fill(**b, 3);
        }
        // B's store is closed by now. Totals over both radios are 2 + 3 = 5 messages, 1 + 1 = 2
        // positions and 2 surveys.
        auto a = mesh->open_history(radio_a);
        ASSERT_TRUE(a);
        fill(*a, 2);
    }
    // The file's history, opened on its own with the key in force.
    std::int64_t stored(std::uint32_t node, const std::string& sql) {
        auto s = store::Store::open(vault(), node);
        EXPECT_TRUE(s) << s.error().message();
        // A failed open gives -1, which can't be taken for an expected count of 0.
        return s ? count(**s, sql) : -1;
    }
    Result<json> wipe(json req) { return testing::call_command(*app, "wipe_data", {{"req", std::move(req)}}); }
    std::string error_of(const Result<json>& r) { return r ? "ok: " + r->dump() : r.error().message(); }
    std::vector<std::string> note_types() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& [type, data] : notes) out.push_back(type);
        return out;
    }
    // Puts the storage under a passphrase: wipe_data then asks for it, and the next start() comes
    // up locked.
    void harden() {
        ASSERT_TRUE(testing::call_command(*app, "storage_set_passphrase", {{"passphrase", passphrase}}));
    }
};

TEST_F(Wiping, ChatOnlySumsEveryRadioAndAnOldCopyNoLongerOpens) {
    two_radios();
    const std::string old_copy = bytes_of(file(radio_b));

    auto counts = wipe(chat_only());
    ASSERT_TRUE(counts) << counts.error().message();
    // The open history counts once: its two saved messages were not wiped again through its file.
    EXPECT_EQ(counts->dump(), R"({"messages":5,"positions":0,"surveys":0})");
    EXPECT_EQ(count(*mesh->history(), "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(count(*mesh->history(), "SELECT COUNT(*) FROM surveys"), 1);
    EXPECT_EQ(stored(radio_b, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(stored(radio_b, "SELECT COUNT(*) FROM positions"), 1);
    {
        std::lock_guard lock(mu);
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.back().first, "history");
        EXPECT_EQ(notes.back().second, json({{"node", radio_a}}));
    }

    // A copy the disk kept from before is sealed under the key that was replaced.
    std::ofstream(file(0xc3), std::ios::binary) << old_copy;
    // The refusal comes from the key and not from the changed file name: a history copied to
    // another radio's name does open while its key is in force, as OnlyHexHistoryFileNamesAreRead
    // shows.
    auto reopened = store::Store::open(vault(), 0xc3);
    EXPECT_FALSE(reopened);
}

// A stored file the key change couldn't read stops the wipe before anything is deleted.
TEST_F(Wiping, AFileThatDoesNotDecryptStopsItBeforeAnythingGoes) {
    two_radios();
    // Planted among the logs while just chat is asked for: the key change covers the logs too, so
    // one unreadable file there is enough to stop the wipe.
    const fs::path foreign = dir / "history" / "logs" / "1.vault";
    fs::create_directories(foreign.parent_path());
    std::ofstream(foreign, std::ios::binary) << "sealed under some other key";
    auto counts = wipe(chat_only());
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().message(), foreign.string() + " couldn't be decrypted, so nothing was changed");
    EXPECT_EQ(count(*mesh->history(), "SELECT COUNT(*) FROM messages"), 2);
    EXPECT_EQ(stored(radio_b, "SELECT COUNT(*) FROM messages"), 3);
}

TEST_F(Wiping, LocationCountsSurveysAndPositionsAndTurnsTheSourcesOff) {
    two_radios();
    positions->set_source_on(PositionSource::usb);
    ASSERT_TRUE(surveys->start(survey::SurveyKind::wardrive, "drive", std::nullopt));
    auto counts = wipe({{"chat", false}, {"location", true}});
    ASSERT_TRUE(counts) << counts.error().message();
    // Surveys are the two that fill() made plus the wardrive just started in A, so 3; positions
    // are one per radio, so 2.
    EXPECT_EQ((*counts)["surveys"], 3);
    EXPECT_EQ((*counts)["positions"], 2);
    EXPECT_EQ((*counts)["messages"], 0);
    EXPECT_EQ(stored(radio_b, "SELECT COUNT(*) FROM messages"), 3);
    EXPECT_EQ(surveys->running_survey(), std::nullopt);
    for (const auto& source : positions->snapshot().sources) EXPECT_FALSE(source.on);
    const auto types = note_types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.back(), "history");
    // The position status comes before the history note: the sources go off first, and the
    // histories are reported at the end.
    EXPECT_EQ(types.end()[-2], "position");
}

TEST_F(Wiping, NeitherKindStillRewritesEveryHistoryDeletesLogsAndChangesTheKey) {
    two_radios();
    ASSERT_TRUE(testing::call_command(*app, "logbook_set", {{"enabled", true}}));
    logbook->add("radio", "a console line");
    ASSERT_TRUE(logbook->flush());
    // Makes sure there is a chunk to delete, or the empty list at the end would prove nothing.
    ASSERT_FALSE(logbook->list_chunks()->empty());
    const std::string before = bytes_of(file(radio_b));

    auto counts = wipe({{"chat", false}, {"location", false}, {"logs", true}, {"passphrase", "ignored in keyring mode"}});
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->dump(), R"({"messages":0,"positions":0,"surveys":0})");
    // Different bytes with the same three messages: the file was sealed again, not emptied.
    EXPECT_NE(bytes_of(file(radio_b)), before);
    EXPECT_EQ(stored(radio_b, "SELECT COUNT(*) FROM messages"), 3);
    EXPECT_TRUE(logbook->list_chunks()->empty());
    EXPECT_FALSE(vault()->is_passphrase_mode());
    std::ofstream(file(0xc3), std::ios::binary) << before;
    EXPECT_FALSE(store::Store::open(vault(), 0xc3));
}

TEST_F(Wiping, OnlyHexHistoryFileNamesAreRead) {
    two_radios();
    const fs::path radios = dir / "history" / "radios";
    // Left-overs of a save or a re-keying: never read as histories.
    const fs::path junk[] = {radios / "000000c9.vault.tmp", radios / "000000c9.rekey", radios / "000000c9.vault~"};
    for (const auto& path : junk) std::ofstream(path) << "not a history";
    // Real histories under names that aren't a radio's number: not wiped (the new key still seals them).
    const fs::path odd[] = {radios / "notanode.vault", radios / "1ffffffff.vault", radios / "0xb2.vault"};
    // Each holds B's three messages. notanode isn't hexadecimal, 1ffffffff has nine digits and
    // exceeds 32 bits, and 0xb2 has a prefix where file names have bare digits.
    for (const auto& path : odd) fs::copy_file(file(radio_b), path);
    // The upper-case name is read as the radio's number, and that file is wiped where it lies.
    const fs::path upper = radios / "000000B2.vault";
    fs::rename(file(radio_b), upper);

    auto counts = wipe(chat_only());
    ASSERT_TRUE(counts) << counts.error().message();
    for (const auto& path : junk) EXPECT_EQ(bytes_of(path), "not a history") << path;
    for (const auto& path : odd) {
        // stored() finds a file by node number, so each one is copied to the name of 0xee, a radio
        // without a history. That it opens shows that the key change reached it, though the wipe
        // didn't.
        fs::copy_file(path, file(0xee), fs::copy_options::overwrite_existing);
        EXPECT_EQ(stored(0xee, "SELECT COUNT(*) FROM messages"), 3) << path;
    }
    fs::copy_file(upper, file(0xee), fs::copy_options::overwrite_existing);
    EXPECT_EQ(stored(0xee, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_FALSE(fs::exists(file(radio_b))) << "no empty history made under the lower-case name";
}

TEST_F(Wiping, AHistoryOpenedMeanwhileIsWipedThroughTheOpenStore) {
    two_radios();
    hook = [this](std::uint32_t node) {
        // A radio connects while the wipe runs: its history becomes the open one.
        if (node == radio_b) ASSERT_TRUE(mesh->open_history(radio_b));
    };
    auto counts = wipe(chat_only());
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ((*counts)["messages"], 5);
    ASSERT_EQ(mesh->history_node(), radio_b);
    EXPECT_EQ(count(*mesh->history(), "SELECT COUNT(*) FROM messages"), 0);
    mesh->storage_side()->take_history().reset();  // the final save writes what the open store holds
    // If the wipe had changed only the file, the save above would have brought the three messages
    // back.
    EXPECT_EQ(stored(radio_b, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(stored(radio_a, "SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Wiping, HardenedModeNeedsThePassphraseBeforeAnythingGoes) {
    two_radios();
    harden();
    ASSERT_TRUE(mesh->history()->save());
    positions->set_source_on(PositionSource::radio);
    const std::string before = bytes_of(file(radio_b));
    // null stands for leaving the passphrase out. Missing, wrong and empty passphrases get the
    // same answer.
    for (const json& given : {json(nullptr), json("wrong passphrase"), json("")}) {
        json req = {{"chat", true}, {"location", true}};
        if (!given.is_null()) req["passphrase"] = given;
        EXPECT_EQ(error_of(wipe(req)), "Wrong passphrase. Nothing was deleted.") << req.dump();
    }
    EXPECT_EQ(bytes_of(file(radio_b)), before);
    EXPECT_TRUE(positions->snapshot().of(PositionSource::radio).on) << "nothing stopped either";
    EXPECT_EQ(count(*mesh->history(), "SELECT COUNT(*) FROM messages"), 2);
    EXPECT_EQ(note_types(), std::vector<std::string>{});

    auto counts = wipe(chat_only({{"passphrase", passphrase}}));
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ((*counts)["messages"], 5);
    EXPECT_TRUE(vault()->check_passphrase(passphrase)) << "the new key is wrapped under the same passphrase";
}

TEST_F(Wiping, LockedStorageStopsTheSourcesThenAsksForTheUnlock) {
    two_radios();
    harden();
    mesh->storage_side()->take_history().reset();
    start();  // a new program start: hardened storage opens locked
    ASSERT_FALSE(vault()->status().unlocked);
    const std::string before = bytes_of(file(radio_b));
    positions->set_source_on(PositionSource::computer);
    {
        std::lock_guard lock(mu);
        notes.clear();
    }

    // Unlike a wrong passphrase in unlocked storage, locked storage is reported after the sources
    // are off. The right passphrase in the request doesn't unlock it.
    EXPECT_EQ(error_of(wipe({{"chat", true}, {"location", true}, {"passphrase", passphrase}})), "Unlock Zorvi first");
    EXPECT_EQ(surveys->running_survey(), std::nullopt);
    for (const auto& source : positions->snapshot().sources) EXPECT_FALSE(source.on);
    // The survey's end and the sources going off are published; no history event after a failure.
    const auto types = note_types();
    ASSERT_FALSE(types.empty());
    for (const auto& type : types) EXPECT_EQ(type, "position");
    EXPECT_EQ(bytes_of(file(radio_b)), before);
}

TEST_F(Wiping, MalformedRequestsChangeNothing) {
    two_radios();
    positions->set_source_on(PositionSource::radio);
    const std::string before = bytes_of(file(radio_b));
    const std::string prefix = "invalid args `req` for command `wipe_data`: ";
    struct Case {
        json payload;
        std::string error;
    };
    // Each payload has one defect, found before any side effect. The optional members logs,
    // radioNodes and passphrase may be left out but not mistyped: null is not taken for false, nor
    // 1 for true.
    const Case cases[] = {
        {json::object(), "invalid args `req` for command `wipe_data`: command wipe_data missing required key req"},
        {{{"req", "chat"}}, prefix + "invalid type: string \"chat\", expected struct WipeRequest"},
        {{{"req", {{"location", true}}}}, prefix + "missing field `chat`"},
        {{{"req", {{"chat", true}}}}, prefix + "missing field `location`"},
        {{{"req", {{"chat", 1}, {"location", true}}}}, prefix + "invalid type: integer `1`, expected a boolean"},
        {{{"req", {{"chat", true}, {"location", true}, {"logs", nullptr}}}}, prefix + "invalid type: null, expected a boolean"},
        {{{"req", {{"chat", true}, {"location", true}, {"radioNodes", "yes"}}}},
         prefix + "invalid type: string \"yes\", expected a boolean"},
        {{{"req", {{"chat", true}, {"location", true}, {"passphrase", 5}}}},
         prefix + "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(testing::call_command(*app, "wipe_data", c.payload)), c.error) << c.payload.dump();
    EXPECT_EQ(bytes_of(file(radio_b)), before);
    EXPECT_TRUE(positions->snapshot().of(PositionSource::radio).on);
    EXPECT_EQ(note_types(), std::vector<std::string>{});
    // Unknown members are ignored.
    EXPECT_TRUE(wipe(chat_only({{"colour", "red"}})));
}

TEST_F(Wiping, RadioNodesWithoutARadioSucceedsSilently) {
    two_radios();
    // Nothing is connected, so the request for the radio's nodes has no one to go to, and that
    // must not turn the wipe into an error.
    auto counts = wipe({{"chat", false}, {"location", true}, {"radioNodes", true}});
    EXPECT_TRUE(counts) << counts.error().message();
}

TEST_F(Wiping, RadioNodesMakesTheConnectedRadioForgetItsNodes) {
    sim::SimulatedRadio sim;
    const auto port = sim.listen_tcp();
    ASSERT_TRUE(testing::call_command(*app, "connect",
                                      {{"target", {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}}}}));
    // Connecting goes on after the command has answered, so wait for both the session that will
    // carry the reset and the radio's history.
    ASSERT_TRUE(eventually([&] { return radio->follow_session().current() != nullptr; }, std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([&] { return mesh->history() != nullptr; }, std::chrono::seconds(20)));
    auto counts = wipe({{"chat", false}, {"location", true}, {"radioNodes", true}});
    ASSERT_TRUE(counts) << counts.error().message();
    // The received frames are read again from the start at each try, since the reset may arrive
    // after the wipe has answered.
    EXPECT_TRUE(eventually([&] {
        for (const auto& frame : sim.simulator().received()) {
            auto to_radio = sim::parse_to_radio(frame.payload);
            if (!to_radio || !to_radio->has_packet() ||
                to_radio->packet().decoded().portnum() != ::meshtastic::ADMIN_APP)
                continue;
            ::meshtastic::AdminMessage admin;
            // The getter gives its default for an admin message of another kind, so those are
            // passed over.
            if (admin.ParseFromString(to_radio->packet().decoded().payload()) && admin.nodedb_reset()) return true;
        }
        return false;
    }));
}

}  // namespace
}  // namespace zorvi::app::dispatch
