#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/app_config.hpp"
#include "app/dispatch/handles.hpp"
#include "app/dispatch/wiring.hpp"
#include "app/setup.hpp"
#include "app/tiles.hpp"
#include "runtime/runtime.hpp"
#include "fake_app.hpp"
#include "maps/map_fixture.hpp"
#include "support/scoped_env.hpp"

namespace zorvi::app {
namespace {

using testing::FakeApp;

TEST(Setup, NoWindowFailsBeforeAnyHandle) {
    auto app = std::make_shared<FakeApp>();
    auto result = setup_app(*app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "The application configuration file defines no window");
    EXPECT_TRUE(app->windows.empty());
    EXPECT_EQ(app->state().get<Maps>(), nullptr);
    EXPECT_EQ(app->state().get<Radio>(), nullptr);
}

TEST(Setup, RegistersEveryHandleAndDeniesPermissions) {
    // The control socket goes under a private data home.
    auto home = std::filesystem::temp_directory_path() / ("zorvi-setup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    // Storage opens with its key file, off any real keyring; later tests of the binary get theirs back.
    test_support::ScopedEnv env;
    env.set("XDG_DATA_HOME", home.string()).set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");

    auto app = std::make_shared<FakeApp>();
    app->data = home / "org.zorvi-mesh.app";
    app->app_config.windows.push_back({.label = "main", .url = "/index.html", .title = "Zorvi"});
    // A map already in the folder is served from the start.
    maps::testing::write_map(*app->data / "maps" / "ridge.mbtiles", {}, {{1, 1, 1, "tile"}});
    ASSERT_TRUE(setup_app(*app));
    EXPECT_EQ(app->windows, std::vector<std::string>{"main"});

    auto& s = app->state();
    EXPECT_NE(s.get<Maps>(), nullptr);
    EXPECT_NE(s.get<MapBuildCache>(), nullptr);
    EXPECT_NE(s.get<Discovery>(), nullptr);
    EXPECT_NE(s.get<Radio>(), nullptr);
    EXPECT_NE(s.get<Logbook>(), nullptr);
    EXPECT_NE(s.get<SerialMonitor>(), nullptr);
    EXPECT_NE(s.get<Positions>(), nullptr);
    EXPECT_NE(s.get<Mesh>(), nullptr);
    EXPECT_NE(s.get<Surveys>(), nullptr);
    EXPECT_NE(s.get<Engine>(), nullptr);
    EXPECT_NE(s.get<ConnectionWiring>(), nullptr);
    EXPECT_EQ(s.get<Maps>()->folder(), *app->data / "maps");
    auto tile = maps::read_tile(*s.get<Maps>(), maps::TileLayer::vector, 1, 1, 1);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->bytes, "tile");
    EXPECT_EQ(s.get<Mesh>()->storage_side()->root(), *app->data / "history");
    EXPECT_EQ(s.get<Logbook>()->storage(), s.get<Mesh>()->storage_side());
    // Storage opens in the background; a user of it waits for that opening.
    ASSERT_TRUE(s.get<Mesh>()->storage()) << s.get<Mesh>()->storage().error().message();
    auto perms = std::filesystem::status(*app->data / "history").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    // Mesh notifications reach the page; "heard" does not.
    s.get<Mesh>()->notify("heard", {{"from", 1}});
    s.get<Mesh>()->notify("node", {{"num", 5}});
    ASSERT_EQ(app->events.size(), 1u);
    EXPECT_EQ(app->events[0].first, "mesh");
    EXPECT_EQ(app->events[0].second, (nlohmann::json{{"type", "node"}, {"data", {{"num", 5}}}}));

    ASSERT_TRUE(app->policy);
    for (auto kind : {shell::Permission::geolocation, shell::Permission::media, shell::Permission::notifications,
                      shell::Permission::pointer_lock, shell::Permission::other})
        EXPECT_FALSE(app->policy(kind));
    std::filesystem::remove_all(home);
}

// Every source the policy names is one the program serves (its own scheme, the tiles scheme) or
// holds in the page (data:, blob:); a name of something else could reach a local web server.
TEST(ContentSecurityPolicy, ListsOnlyServedOrigins) {
    const std::set<std::string> served = {"'self'", "'unsafe-inline'", "data:", "blob:", "tiles:"};
    std::istringstream directives(generated_context().content_security_policy);
    std::string directive;
    std::set<std::string> named;
    while (std::getline(directives, directive, ';')) {
        std::istringstream words(directive);
        std::string word;
        words >> word;  // the directive's name
        while (words >> word) named.insert(word);
    }
    for (const auto& source : named) EXPECT_TRUE(served.count(source)) << source;
    EXPECT_TRUE(named.count("tiles:"));
}

TEST(Tiles, EachAnsweredOffTheWebViewsThread) {
    constexpr int requests = 200;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::future<int>> answers;
    FakeApp app;
    app.state().put(std::make_shared<Maps>("/nonexistent/maps"));
    for (int i = 0; i < requests; ++i) {
        auto promise = std::make_shared<std::promise<int>>();
        answers.push_back(promise->get_future());
        tiles_handler(app, "/v/1/2/3", shell::SchemeResponder([&, promise](shell::SchemeResponse r) {
                          {
                              std::lock_guard lock(mutex);
                              threads.insert(std::this_thread::get_id());
                          }
                          promise->set_value(r.status);
                      }));
    }
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(answer.get(), 204);
    }
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

}  // namespace
}  // namespace zorvi::app
