/*
 * Runs the desktop commands, the tray icon and the window-close handler against a FakeApp, then
 * checks what that fake recorded. Command answers are flattened to one string, so successes and
 * failures are compared in the same way. The tray and close tests share a builder that puts a real
 * script engine with started scripts into the app's state, and whether one of those scripts is a
 * background one decides what happens to the icon and the window. The save tests write real files
 * in a temporary folder and look at content, mode and links afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/dispatch/desktop.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "support/command_call.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::app {
namespace {

using nlohmann::json;
using testing::FakeApp;

// A success becomes its JSON text, so a command with no result reads "null" and a boolean reads
// "true"; a failure becomes its message behind "error: ".
std::string answer(FakeApp& app, const std::string& name, json payload) {
    auto r = testing::call_command(app, name, std::move(payload));
    return r ? r->dump() : "error: " + r.error().message();
}

// With false, the engine holds `chat` (marked not background) and `unsure` (not marked), so
// nothing counts as background. With true, `watch` joins them and is the one script that does.
std::shared_ptr<FakeApp> desktop(bool background_script) {
    auto app = std::make_shared<FakeApp>();
    app->windows.push_back("main");
    auto engine = testing::idle_engine();
    std::vector<script::ScriptDef> scripts{testing::script_def("chat", "when message\n  log hi", false)};
    if (background_script)
        scripts.push_back(testing::script_def("watch", "every 5m\n  log still here", true));
    // Not asked either way counts as not in the background.
    scripts.push_back(testing::script_def("unsure", "when connected\n  log up"));
    // The scripts are really started here, so the engine must have its list before the app gets
    // it. The ASSERT inside listen_to returns from that function only; after a failed start this
    // one still goes on and returns an app.
    testing::listen_to(*engine, scripts);
    app->state().put(engine);
    return app;
}

// A file that can't be opened reads as an empty string, so comparing with non-empty text also
// shows that the file exists.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole answer is compared as text. nlohmann's json keeps object keys sorted, which gives
// backupsDir, dataDir, os, version, and the backups folder is the data folder with /backups added.
TEST(AppInfo, ReportsVersionSystemAndFoldersInByteOrder) {
    auto app = std::make_shared<FakeApp>();
    app->data = "/home/u/.local/share/org.zorvi-mesh.app";
    EXPECT_EQ(answer(*app, "app_info", json::object()),
              R"({"backupsDir":"/home/u/.local/share/org.zorvi-mesh.app/backups",)"
              R"("dataDir":"/home/u/.local/share/org.zorvi-mesh.app","os":"linux","version":"0.1.0"})");
}

TEST(SaveText, WritesExactlyTruncatesAndReportsTheSystemsError) {
    test_support::TempDir dir;
    auto app = std::make_shared<FakeApp>();
    const auto file = dir / "log.txt";
    // The text holds a line feed and a character of three UTF-8 bytes, so a changed line end or a
    // second encoding would show in the comparison below.
    EXPECT_EQ(answer(*app, "save_text", {{"path", file.string()}, {"text", "first\nline ✓"}}), "null");
    EXPECT_EQ(read_file(file), "first\nline ✓");

    // An empty text is a valid save and must cut the file to zero bytes, not leave the earlier
    // lines in place.
    EXPECT_EQ(answer(*app, "save_text", {{"path", file.string()}, {"text", ""}}), "null");
    EXPECT_EQ(std::filesystem::file_size(file), 0u);

    const auto missing = dir / "no-such-folder" / "log.txt";
    // Only the system's own words are looked for, so the rest of the message may change. The save
    // must not create the missing folder either, which the check after this one covers.
    EXPECT_NE(answer(*app, "save_text", {{"path", missing.string()}, {"text", "x"}}).find("No such file or directory"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST(SaveText, KeepsTheFilesModeAndAFailedSaveLeavesTheOlderFileWhole) {
    test_support::TempDir dir;
    auto app = std::make_shared<FakeApp>();
    const auto file = dir / "walk.gpx";
    ASSERT_EQ(answer(*app, "save_text", {{"path", file.string()}, {"text", "old"}}), "null");
    // 0640 differs from the 0644 a new file would get under the common umask 022, so a save that
    // replaced the file without carrying its mode over would be caught.
    std::filesystem::permissions(file, std::filesystem::perms(0640));
    ASSERT_EQ(answer(*app, "save_text", {{"path", file.string()}, {"text", "new"}}), "null");
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
    // The sibling cannot be made: the save fails and the file keeps what it had.
    std::filesystem::create_directory(dir / ".walk.gpx.saving");
    // rfind with start position 0 can match only at the very beginning, so this checks the prefix
    // and leaves the wording of the error open.
    EXPECT_EQ(answer(*app, "save_text", {{"path", file.string()}, {"text", "lost"}}).rfind("error: ", 0), 0u);
    EXPECT_EQ(read_file(file), "new");
}

TEST(SaveText, WritesThroughLinksAndGivesNewFilesThePlainMode) {
    test_support::TempDir dir;
    auto app = std::make_shared<FakeApp>();
    std::ofstream(dir / "real.txt") << "old";
    // The target is relative, so a save has to resolve it from the link's own folder and not from
    // the directory the test runs in.
    std::filesystem::create_symlink("real.txt", dir / "link.txt");
    // A link to a link: the save has to follow two steps to reach real.txt, and both links must
    // still be links afterwards.
    std::filesystem::create_symlink(dir / "link.txt", dir / "link-to-link.txt");
    // made.txt doesn't exist yet. Saving through this link has to create it and not put a plain
    // file in the link's place.
    std::filesystem::create_symlink("made.txt", dir / "dangling.txt");
    // Each round saves the link's own name as the text, so the second round can't pass on what the
    // first one left in real.txt.
    for (const char* name : {"link.txt", "link-to-link.txt"}) {
        EXPECT_EQ(answer(*app, "save_text", {{"path", (dir / name).string()}, {"text", name}}), "null");
        EXPECT_TRUE(std::filesystem::is_symlink(dir / name)) << name;
        EXPECT_EQ(read_file(dir / "real.txt"), name);
    }
    EXPECT_EQ(answer(*app, "save_text", {{"path", (dir / "dangling.txt").string()}, {"text", "new"}}), "null");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.txt"));
    EXPECT_EQ(read_file(dir / "made.txt"), "new");

    // A new file gets 0666 less the umask, which the save never changes.
    const mode_t before = ::umask(027);
    EXPECT_EQ(answer(*app, "save_text", {{"path", (dir / "fresh.txt").string()}, {"text", "x"}}), "null");
    // The umask can be read only by setting it, so putting the old one back also returns the value
    // that was in force after the save. It is process-wide, so it has to be restored for later
    // tests.
    const mode_t during = ::umask(before);
    EXPECT_EQ(during, 027u);
    // 0666 without the bits of 027 is 0640: the group loses write and others lose everything.
    EXPECT_EQ(std::filesystem::status(dir / "fresh.txt").permissions(), std::filesystem::perms(0640));
}

TEST(TraySet, MakesOneIconAndKeepsItWhileABackgroundScriptRuns) {
    auto app = desktop(false);
    EXPECT_EQ(answer(*app, "tray_set", {{"on", true}}), "true");
    EXPECT_EQ(answer(*app, "tray_set", {{"on", true}}), "true");
    // The fake counts an icon only when its id is new, so two requests that end with a count of 1
    // made a single icon.
    EXPECT_EQ(app->trays_made, 1);
    ASSERT_TRUE(app->has_tray("zorvi"));
    const auto& icon = app->trays.at("zorvi");
    EXPECT_EQ(icon.tooltip, "Zorvi");
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(icon.menu, (Entries{{"show", "Show Zorvi"}, {"quit", "Quit Zorvi"}}));
    EXPECT_EQ(answer(*app, "tray_set", {{"on", false}}), "false");
    EXPECT_FALSE(app->has_tray("zorvi"));

    auto busy = desktop(true);
    EXPECT_EQ(answer(*busy, "tray_set", {{"on", true}}), "true");
    // The answer is "false" here as well as in the case without a background script, so it doesn't
    // tell that the icon stayed. The has_tray check below does.
    EXPECT_EQ(answer(*busy, "tray_set", {{"on", false}}), "false");
    EXPECT_TRUE(busy->has_tray("zorvi"));

    auto bare = desktop(false);
    // ensure_tray now fails in the fake. The command turns that into the answer "false" instead of
    // an error.
    bare->tray_supported = false;
    EXPECT_EQ(answer(*bare, "tray_set", {{"on", true}}), "false");
}

TEST(TrayIcon, ShowsOnActivateAndShowAndQuitsAfterStoppingTheScripts) {
    auto app = desktop(true);
    ASSERT_TRUE(build_tray(*app));
    // This is a copy, so its callbacks can be called whatever happens to the entry in the map.
    auto icon = app->trays.at("zorvi");
    icon.on_activate();
    icon.on_menu("show");
    // An entry id that the menu doesn't have is ignored: the list below still holds just the two
    // shows, one from the activation and one from "show".
    icon.on_menu("about");
    EXPECT_EQ(app->window_actions, (std::vector<std::string>{"show main", "show main"}));
    // -1 is the fake's starting value and means that exit has not been called yet.
    EXPECT_EQ(app->exit_code, -1);
    // The fake's exit only stores the code and returns, so the engine can still be inspected after
    // quitting. All three scripts must have stopped, not just the background one.
    icon.on_menu("quit");
    auto engine = app->state().get<Engine>();
    for (const char* id : {"chat", "watch", "unsure"}) {
        EXPECT_FALSE(engine->is_running(id)) << id;
        EXPECT_EQ(engine->logs(id).back().text, "Stopped") << id;
    }
    EXPECT_FALSE(engine->background_script_running());
    EXPECT_EQ(app->exit_code, 0);
}

// Without a background script the close goes ahead and nothing is recorded. With one the window is
// kept: hidden if the tray or the control socket can bring it back, minimised if neither can. For
// example, no tray but a served socket gives "hide main", and no tray with the socket elsewhere
// gives "minimize main".
TEST(MainWindowClose, ClosesHidesOrMinimises) {
    struct Case {
        const char* name;
        bool background;
        bool tray;
        bool socket_served;
        bool kept_open;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"foreground scripts only", false, true, true, false, {}},
        {"background script, tray", true, true, true, true, {"hide main"}},
        {"background script, tray, socket elsewhere", true, true, false, true, {"hide main"}},
        // A second start still shows the window through the control socket.
        {"background script, no tray", true, false, true, true, {"hide main"}},
        // Nothing could bring a hidden window back.
        {"background script, no tray, socket elsewhere", true, false, false, true, {"minimize main"}},
    };
    for (const auto& c : cases) {
        // Each row gets a new app, because window actions, icons and notifications pile up in the
        // fake.
        auto app = desktop(c.background);
        app->tray_supported = c.tray;
        EXPECT_EQ(on_main_window_close(*app, "main", c.socket_served), c.kept_open) << c.name;
        EXPECT_EQ(app->window_actions, c.actions) << c.name;
        // Nothing here asked for an icon beforehand, so the close handler itself has to make it,
        // and only when a background script runs and a tray is supported.
        EXPECT_EQ(app->has_tray("zorvi"), c.background && c.tray) << c.name;
        using Shown = std::vector<std::pair<std::string, std::string>>;
        // The notification depends on the background script alone: it is sent for the minimised
        // window as well as for a hidden one.
        const Shown expected = c.background ? Shown{{"Zorvi is still running",
                                                     "Your scripts keep running. Open Zorvi again, or use its tray "
                                                     "icon, to see it or quit."}}
                                            : Shown{};
        EXPECT_EQ(app->notifications, expected) << c.name;
    }
}

}  // namespace
}  // namespace zorvi::app
