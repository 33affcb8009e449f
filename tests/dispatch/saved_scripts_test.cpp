// The saved scripts and their commands on a real vault in a temporary folder, in keyring mode and
// in passphrase mode.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "app/dispatch/dispatcher.hpp"
#include "fake_app.hpp"
#include "script/engine/saved_scripts.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/stress.hpp"
#include "support/temp_dir.hpp"
#include "test_keyring.hpp"

namespace zorvi::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test below runs once per mode. In passphrase mode every boot starts with the storage
// locked, so the scripts can only load after storage_unlock.
enum class Mode { keyring, passphrase };
constexpr const char* passphrase = "correct horse";
// Fixed clock reading handed to the engine, so that a saved script's `updated` stamp can be
// compared exactly.
constexpr std::int64_t now = 1'700'000'000'000;

// Plays successive program starts over one folder. dir, keyring, radio and options outlive a boot,
// while app, mesh and engine are replaced by it. Since dir is declared first it is destroyed last,
// after everything that holds files in it. A change to options reaches only an engine made by a
// later boot().
struct SavedScripts : ::testing::TestWithParam<Mode> {
    test_support::TempDir dir;
    std::shared_ptr<vault::Keyring> keyring = testing::test_keyring("saved-scripts");
    std::shared_ptr<testing::FakeApp> app;
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Radio> radio = std::make_shared<Radio>();
    script::EngineOptions options;

    // The clock has to be in options before boot() hands them to the engine. Setting the
    // passphrase once here is what makes all later boots in that mode start locked.
    SavedScripts() {
        options.wall_ms = [] { return now; };
        boot();
        if (GetParam() == Mode::passphrase) {
            EXPECT_TRUE(call("storage_set_passphrase", {{"passphrase", passphrase}}));
        }
    }
    ~SavedScripts() override {
        if (engine) engine->stop_all_scripts();
        (void)keyring->delete_secret();
    }

    // A program start over the same folder, with nothing loaded yet.
    void boot() {
        // Stops the previous start's scripts before its objects are replaced, so that they don't
        // run beside the new engine's. On the first boot there is no engine yet.
        if (engine) engine->stop_all_scripts();
        app = std::make_shared<testing::FakeApp>();
        mesh::MeshStorageOptions o;
        o.keyring = keyring;
        o.vault.kdf = vault::KdfCost::cheap();
        // The same folder and keyring every time, which is what lets a new start read what the
        // last one saved.
        mesh = std::make_shared<Mesh>(dir / "history", nullptr, std::move(o));
        mesh->open_storage();
        engine = Engine::make(mesh, radio->follow_session(), nullptr, options);
        app->state().put(mesh);
        app->state().put(radio);
        app->state().put(engine);
    }
    // As the set-up does, and in passphrase mode the unlock after it.
    void restart() {
        // Leaves the scripts loaded in both modes. With a passphrase the first load has to fail,
        // and the unlock then loads the scripts by itself, so no second load_scripts() is needed.
        boot();
        auto first = engine->load_scripts();
        if (GetParam() == Mode::passphrase) {
            EXPECT_EQ(error_of(first), "Storage is locked");
            EXPECT_EQ(error_of(call("storage_unlock", {{"passphrase", passphrase}})), "ok: null");
        } else {
            EXPECT_TRUE(first) << first.error().message();
        }
    }

    // Runs a command by name through the dispatcher, against whichever app the latest boot() made.
    Result<json> call(const std::string& name, json payload = json::object()) {
        return testing::call_command(*app, name, std::move(payload));
    }
    // Folds success and failure into one string, so that one comparison checks both. A command
    // without a result gives "ok: null" and an empty list gives "ok: []".
    static std::string error_of(const Result<json>& r) { return r ? "ok: " + r->dump() : r.error().message(); }
    static std::string error_of(const Status& r) { return r ? "ok" : r.error().message(); }

    // Writes the text through the vault, so that a later load opens the file normally and fails on
    // the JSON inside it. A failed ASSERT here leaves only this helper, not the test that called
    // it.
    void store_plain(const std::string& text) {
        auto vault = mesh->storage();
        ASSERT_TRUE(vault);
        ASSERT_TRUE((*vault)->write("scripts.vault", std::as_bytes(std::span(text.data(), text.size()))));
    }
    // Reads the file from disk, past the vault, to tell whether it was touched at all. A missing
    // file reads as empty.
    std::string file_bytes() {
        std::ifstream in(dir / "history" / "scripts.vault", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Returns the script as it was stored, with its id, clamped interval and stamp, which can
    // differ from what was passed in. A failed save marks the test and returns null.
    json save(json script) {
        auto saved = call("script_save", {{"script", std::move(script)}});
        EXPECT_TRUE(saved) << saved.error().message();
        return saved ? *saved : json();
    }
    // Drops the time and script id of each line, leaving "level: text" to compare.
    std::vector<std::string> log_texts(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& l : engine->logs(id)) out.push_back(l.level + ": " + l.text);
        return out;
    }
};

// Gives only the three required members, so the others take their defaults. The default source
// waits for an event, which keeps a started script running, and an empty id asks script_save to
// draw one.
json script(std::string id, std::string source = "when connected\n  log up") {
    return {{"id", std::move(id)}, {"name", "A script"}, {"source", std::move(source)}};
}

TEST_P(SavedScripts, AFileThatDoesNotReadLoadsNothingAndIsNeverOverwritten) {
    const std::string good = R"({"id":"a","name":"n","source":"log hi"})";
    // The rows that begin with the good script show that one bad entry turns the whole list away.
    // In the last row the list itself is fine and the text after it is what fails.
    const struct {
        std::string file;
        std::string error;  // a part of the reader's message
    } rows[] = {
        {"[" + good + R"(,{"name":"n","source":"s"}])", "missing field `id`"},
        {"[" + good + R"(,{"id":"b","name":"n"}])", "missing field `source`"},
        {R"([{"id":"a","name":"n","source":"s","perms":{"settings":true}}])", "missing field `danger`"},
        {R"([{"id":"a","name":"n","source":"s","perms":null}])", "expected struct Perms"},
        {R"([{"id":"a","id":"b","name":"n","source":"s"}])", "duplicate field `id`"},
        {"[" + good + "," + good + "]", "list the id \"a\" twice"},
        {R"([{"id":"a","name":"n","source":"s","sendIntervalSecs":30.0}])", "expected u32"},
        {R"([{"id":"a","name":"n","source":"s","sendIntervalSecs":-1}])", "expected u32"},
        {R"([{"id":"a","name":"n","source":"s","updated":1e3}])", "expected i64"},
        {R"([{"id":"a","name":"n","source":"s","background":"yes"}])", "expected a boolean"},
        {R"([{"id":7,"name":"n","source":"s"}])", "expected a string"},
        {R"({"id":"a"})", "expected a sequence"},
        {"[" + good + "] x", "parse error"},
    };
    for (const auto& row : rows) {
        // The first start is only there to plant the file, which needs an unlocked vault. The
        // second meets the file with an engine that has loaded nothing.
        boot();
        if (GetParam() == Mode::passphrase) ASSERT_TRUE(call("storage_unlock", {{"passphrase", passphrase}}));
        store_plain(row.file);
        boot();
        // The unlock still succeeds although the scripts behind it can't be read; the reader's
        // message comes from scripts_list below.
        if (GetParam() == Mode::passphrase) ASSERT_TRUE(call("storage_unlock", {{"passphrase", passphrase}}));
        const auto before = file_bytes();
        auto listed = call("scripts_list");
        ASSERT_FALSE(listed) << row.file;
        EXPECT_NE(listed.error().message().find(row.error), std::string::npos)
            << row.file << " gave " << listed.error().message();
        EXPECT_FALSE(engine->scripts_loaded());
        // Save and delete would write the list in memory, which never received the file's scripts,
        // so they refuse. Start finds no script in that empty list, and stop has nothing to do and
        // succeeds.
        EXPECT_EQ(error_of(call("script_save", {{"script", script("")}})), "Scripts aren't loaded (is storage locked?)");
        EXPECT_EQ(error_of(call("script_delete", {{"id", "a"}})), "Scripts aren't loaded (is storage locked?)");
        EXPECT_EQ(error_of(call("script_start", {{"id", "a"}, {"enabled", true}})), "No such script");
        EXPECT_EQ(error_of(call("script_stop", {{"id", "a"}})), "ok: null");
        EXPECT_EQ(error_of(call("scripts_status")), "ok: []");
        EXPECT_EQ(file_bytes(), before) << row.file;
    }
}

TEST_P(SavedScripts, SavesClampStampAndKeepTheirPlace) {
    restart();
    EXPECT_EQ(error_of(call("scripts_list")), "ok: []") << "no file yet is an empty list";
    EXPECT_FALSE(std::filesystem::exists(dir / "history" / "scripts.vault"));

    // The interval is held to 5 through 3600 seconds: 4 is raised to 5, 3600 stays, 86400 drops to
    // 3600. All five saves use one id, so they leave a single entry.
    const std::pair<std::uint32_t, std::uint32_t> clamps[] = {{0, 5}, {4, 5}, {5, 5}, {3600, 3600}, {86400, 3600}};
    for (auto [given, stored] : clamps) {
        auto s = script("clamp");
        s["sendIntervalSecs"] = given;
        EXPECT_EQ(save(s)["sendIntervalSecs"], stored) << given;
    }
    // Unknown keys are skipped; the rest defaulted and written back in full.
    auto plain = script("plain");
    plain["colour"] = {{"nested", true}};
    // A caller's own stamp is not kept: the 5 is replaced by the clock's 1700000000000.
    plain["updated"] = 5;
    EXPECT_EQ(save(plain), json::parse(R"({"id":"plain","name":"A script","source":"when connected\n  log up",
        "enabled":false,"background":null,"perms":{"settings":false,"danger":false},"sendIntervalSecs":30,
        "updated":1700000000000})"));

    auto fresh = save(script(""));
    const auto id = fresh["id"].get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("s[0-9a-f]{8}"))) << id;
    // Saving under an id already listed replaces that entry, so the nine saves in this test leave
    // four scripts.
    auto renamed = script(id);
    renamed["name"] = "Renamed";
    save(renamed);
    save(script("last"));

    auto list = *call("scripts_list");
    std::vector<std::string> order;
    for (auto& s : list) order.push_back(s["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"clamp", "plain", id, "last"}));
    EXPECT_EQ(list[2]["name"], "Renamed");

    // The file holds the same list, compact, keys in order.
    restart();
    EXPECT_EQ(*call("scripts_list"), list);
    auto vault = mesh->storage();
    auto bytes = (*vault)->read("scripts.vault");
    // Two checks: the read itself worked, and there was a file to read.
    ASSERT_TRUE(bytes && *bytes);
    const std::string text(reinterpret_cast<const char*>((**bytes).data()), (**bytes).size());
    EXPECT_EQ(text.substr(0, 2), "[{");
    // Compares text, since comparing parsed objects would not notice a change in the order of the
    // keys.
    EXPECT_NE(text.find(R"({"id":"plain","name":"A script","source":"when connected\n  log up","enabled":false,)"
                        R"("background":null,"perms":{"settings":false,"danger":false},"sendIntervalSecs":30,)"
                        R"("updated":1700000000000})"),
              std::string::npos)
        << text;
}

TEST_P(SavedScripts, EnabledScriptsResumeOnceAtTheNextStart) {
    restart();
    auto good = script("good");
    good["enabled"] = true;
    auto broken = script("broken", "# broken\nwhen pigs fly\n  log x");
    broken["enabled"] = true;
    auto idle = script("idle");
    save(good);
    save(broken);
    save(idle);

    boot();
    if (GetParam() == Mode::passphrase) {
        // A load refused by the lock must not count as the one load of this start, or the unlock
        // below would resume nothing.
        EXPECT_EQ(error_of(engine->load_scripts()), "Storage is locked");
        EXPECT_EQ(error_of(call("scripts_list")), "Storage is locked");
        EXPECT_EQ(error_of(call("script_save", {{"script", script("")}})), "Scripts aren't loaded (is storage locked?)");
        ASSERT_EQ(error_of(call("storage_unlock", {{"passphrase", passphrase}})), "ok: null");
    } else {
        // In keyring mode nothing has called load_scripts() yet, so listing the scripts is what
        // loads and resumes them.
        ASSERT_TRUE(call("scripts_list"));
    }
    EXPECT_TRUE(engine->is_running("good"));
    EXPECT_FALSE(engine->is_running("broken"));
    EXPECT_FALSE(engine->is_running("idle"));
    auto lines = log_texts("good");
    // Guards the two indexed reads that follow.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info: Resuming now that Zorvi has started (startup lines aren't run again)");
    EXPECT_EQ(lines[1], "info: Listening: when a radio connects");
    auto bad = log_texts("broken");
    // The resuming line comes first and the error second, so a failed resume is explained in the
    // script's own log.
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_TRUE(bad[1].starts_with("error: Couldn't resume: Line 2")) << bad[1];
    EXPECT_TRUE(log_texts("idle").empty());

    // Loaded once per process: a later load resumes nothing.
    ASSERT_TRUE(engine->load_scripts());
    EXPECT_EQ(log_texts("good").size(), lines.size());
    // The broken one stays enabled.
    auto listed = call("scripts_list");
    ASSERT_TRUE(listed);
    for (auto& s : *listed)
        if (s["id"] == "broken") EXPECT_EQ(s["enabled"], true);
}

// put_loaded_scripts() counts as the load, so the later scripts_list must not fetch "saved" from
// the file. Plain boot() is used, so in passphrase mode the storage stays locked throughout and
// the list still has to answer.
TEST_P(SavedScripts, AListPutAsLoadedIsNotReadOverByTheSavedOne) {
    restart();
    save(script("saved"));

    boot();
    script::ScriptDef background;
    background.id = "background";
    background.source = "when connected\n  log up";
    background.background = true;
    engine->put_loaded_scripts({background});
    ASSERT_TRUE(engine->start_script("background", false));
    auto listed = call("scripts_list");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)[0]["id"], "background");
    EXPECT_TRUE(engine->background_script_running());
}

TEST_P(SavedScripts, OverlappingLoadsResumeEachScriptOnce) {
    restart();
    auto good = script("good");
    good["enabled"] = true;
    save(good);

    // The hook runs just before the engine reads the file. It counts the reads and holds the first
    // one open, so that the second load arrives while the first is still under way.
    std::atomic<int> reads{0};
    std::atomic<bool> second_started{false};
    options.before_scripts_read = [&] {
        ++reads;
        // Hold the first read until the other load has been asked for.
        test_support::eventually([&] { return second_started.load(); }, 10s);
    };
    // The hook was set after restart(), so only the engine made here calls it.
    boot();
    std::thread first;
    if (GetParam() == Mode::passphrase)
        first = std::thread([&] { EXPECT_TRUE(call("storage_unlock", {{"passphrase", passphrase}})); });
    else
        first = std::thread([&] { EXPECT_TRUE(engine->load_scripts()); });
    ASSERT_TRUE(test_support::eventually([&] { return reads.load() == 1; }, 10s));
    // The flag is raised just before the call, so the held read may go on slightly before or after
    // scripts_list gets in. Either way there must be one read and one resume.
    std::thread second([&] {
        second_started = true;
        EXPECT_TRUE(call("scripts_list"));
    });
    first.join();
    second.join();
    EXPECT_EQ(reads.load(), 1);
    int resumed = 0;
    for (auto& line : log_texts("good")) resumed += line.find("Resuming") != std::string::npos;
    EXPECT_EQ(resumed, 1);
}

TEST_P(SavedScripts, AFreshIdAlreadyTakenIsDrawnAgain) {
    // The first save takes 1. The second draws 1 again, finds s00000001 taken and draws 2, which
    // uses up the three values.
    std::uint32_t draws[] = {0x1, 0x1, 0x2};
    std::size_t next = 0;
    options.random_id = [&] { return draws[next++]; };
    restart();
    EXPECT_EQ(save(script(""))["id"], "s00000001");
    EXPECT_EQ(save(script(""))["id"], "s00000002");
    EXPECT_EQ(call("scripts_list")->size(), 2u);
}

// Twenty changes at once, half through the commands and half straight on the engine: whatever
// order they ran in, the file ends as the list in memory and still opens.
TEST_P(SavedScripts, ChangesAtOnceLeaveTheFileAsTheLastState) {
    restart();
    const int rounds = test_support::stress_rounds(3, 40);
    for (int round = 0; round < rounds; ++round) {
        // Puts back the five scripts that the previous round deleted.
        for (int i = 0; i < 5; ++i) save(script(fmt::format("old{}", i)));
        save(script("shared"));
        std::vector<std::thread> threads;
        for (int i = 0; i < 20; ++i) {
            // Threads 0 to 4 add scripts of their own, 5 to 9 all edit "shared", 10 to 14 each
            // delete one old script and 15 to 19 list. Among those making changes, even numbers
            // use the command and odd ones the engine.
            threads.emplace_back([&, i] {
                const bool command = i % 2 == 0;
                if (i < 10) {
                    auto def = script(i < 5 ? fmt::format("new{}-{}", round, i) : "shared");
                    def["name"] = fmt::format("edit {}", i);
                    if (command) {
                        EXPECT_TRUE(call("script_save", {{"script", def}}));
                    } else {
                        EXPECT_TRUE(engine->update_scripts(*script::read_script_def(def)));
                    }
                } else if (i < 15) {
                    const auto id = fmt::format("old{}", i - 10);
                    if (command)
                        EXPECT_TRUE(call("script_delete", {{"id", id}}));
                    else
                        EXPECT_TRUE(engine->delete_script(id));
                } else {
                    EXPECT_TRUE(call("scripts_list"));
                }
            });
        }
        for (auto& t : threads) t.join();
        // Which edit of "shared" came last is left to chance, so the list in memory serves as the
        // expected value.
        const auto expected = *call("scripts_list");
        // One "shared" plus five new scripts per round so far, with the old ones gone: 6 after the
        // first round, 11 after the second.
        EXPECT_EQ(expected.size(), 1 + 5 * (round + 1u)) << expected.dump();
        restart();
        auto reread = call("scripts_list");
        ASSERT_TRUE(reread) << "scripts.vault must still open: " << reread.error().message();
        EXPECT_EQ(*reread, expected) << "round " << round;
    }
}

TEST_P(SavedScripts, StartStopAndDelete) {
    restart();
    auto s = script("s");
    s["background"] = true;
    save(s);
    save(script("broken", "# broken\nwhen pigs fly\n  log x"));

    // Starting an unknown id is an error, while stopping one succeeds, as it is already not
    // running.
    EXPECT_EQ(error_of(call("script_start", {{"id", "nope"}, {"enabled", true}})), "No such script");
    EXPECT_EQ(error_of(call("script_stop", {{"id", "nope"}})), "ok: null");

    // background absent keeps the stored one; enabled false still runs now.
    ASSERT_EQ(error_of(call("script_start", {{"id", "s"}, {"enabled", false}})), "ok: null");
    EXPECT_TRUE(engine->is_running("s"));
    auto stored = (*call("scripts_list"))[0];
    EXPECT_EQ(stored["background"], true);
    EXPECT_EQ(stored["enabled"], false);
    ASSERT_EQ(error_of(call("script_start", {{"id", "s"}, {"enabled", true}, {"background", false}})), "ok: null");
    stored = (*call("scripts_list"))[0];
    EXPECT_EQ(stored["background"], false);
    EXPECT_EQ(stored["enabled"], true);
    auto status = *call("scripts_status");
    // The status covers both saved scripts, although "broken" hasn't been started yet.
    ASSERT_EQ(status.size(), 2u);

    auto failed = call("script_start", {{"id", "broken"}, {"enabled", true}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("Line 2")) << failed.error().message();
    // The enabled flag is stored even though the start failed on the source.
    EXPECT_EQ((*call("scripts_list"))[1]["enabled"], true);

    ASSERT_EQ(error_of(call("script_stop", {{"id", "s"}})), "ok: null");
    EXPECT_FALSE(engine->is_running("s"));
    // Stopping also clears the enabled flag, so the script isn't resumed at the next start. Its
    // log stays readable until the script is deleted.
    EXPECT_EQ((*call("scripts_list"))[0]["enabled"], false);
    EXPECT_FALSE(call("script_logs", {{"id", "s"}})->empty());

    ASSERT_EQ(error_of(call("script_start", {{"id", "s"}, {"enabled", true}})), "ok: null");
    // Deleting a running script stops it and drops its log as well.
    ASSERT_EQ(error_of(call("script_delete", {{"id", "s"}})), "ok: null");
    EXPECT_FALSE(engine->is_running("s"));
    EXPECT_EQ(error_of(call("script_logs", {{"id", "s"}})), "ok: []");
    EXPECT_EQ(call("scripts_list")->size(), 1u);
    restart();
    EXPECT_EQ(call("scripts_list")->size(), 1u) << "the delete reached the file";
    EXPECT_EQ(error_of(call("script_delete", {{"id", "gone"}})), "ok: null");

    auto bad = call("script_save", {{"script", {{"id", "x"}, {"name", "n"}}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid args `script` for command `script_save`: missing field `source`");
}

// The lambda names the two runs, so a failure reads as Keyring or Passphrase and not as an index.
INSTANTIATE_TEST_SUITE_P(Modes, SavedScripts, ::testing::Values(Mode::keyring, Mode::passphrase),
                         [](const auto& info) { return info.param == Mode::keyring ? "Keyring" : "Passphrase"; });

}  // namespace
}  // namespace zorvi::app
