#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/dispatch/handles.hpp"
#include "app/setup.hpp"
#include "fake_app.hpp"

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
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);

    auto app = std::make_shared<FakeApp>();
    app->app_config.windows.push_back({.label = "main", .url = "/index.html", .title = "Zorvi"});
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
    // Without a home directory both folders fall back to the temporary directory.
    EXPECT_EQ(s.get<Maps>()->folder, std::filesystem::path("/tmp/zorvi-mesh/maps"));
    EXPECT_EQ(s.get<Mesh>()->storage->folder, std::filesystem::path("/tmp/zorvi-mesh/history"));
    EXPECT_EQ(s.get<Logbook>()->storage, s.get<Mesh>()->storage);

    ASSERT_TRUE(app->policy);
    for (auto kind : {shell::Permission::geolocation, shell::Permission::media, shell::Permission::notifications,
                      shell::Permission::pointer_lock, shell::Permission::other})
        EXPECT_FALSE(app->policy(kind));
}

}  // namespace
}  // namespace zorvi::app
