/*
 * Runs the firmware commands with the network out of reach and no radio attached, and checks which
 * still answer, which fail, and what a failed flash sends to the page. Each test makes its Offline
 * object first, because the commands must not run before the hosts and the cache folder are
 * redirected.
 */
#include <gtest/gtest.h>

#include "app/dispatch/dispatcher.hpp"
#include "fake_app.hpp"
#include "support/command_call.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
using testing::FakeApp;

// The commands' web requests go to a loopback port that nothing listens on, and the cache to a
// folder of the test's own.
struct Offline {
    // Declared before the environment, so it is destroyed after it: the folder still exists for as
    // long as the variables that name it are held.
    test_support::TempDir cache;
    test_support::ScopedEnv env;
    Offline() {
        env.without_proxies().set("ZORVI_AUTOMATION", "1").set("ZORVI_TEST_API_HOST", "http://127.0.0.1:9");
        env.set("ZORVI_TEST_RELEASE_HOST", "http://127.0.0.1:9").set("XDG_CACHE_HOME", cache.path().string());
    }
};

std::shared_ptr<FakeApp> app_with_radio() {
    auto app = std::make_shared<FakeApp>();
    app->app_config.identifier = "org.zorvi.test";
    app->state().put(std::make_shared<Discovery>());
    app->state().put(std::make_shared<Radio>());
    return app;
}

TEST(FirmwareCommands, OfflineTheHardwareListIsTheBuiltInOneAndTheReleaseListsFail) {
    Offline offline;
    auto app = app_with_radio();
    auto list = testing::call_command(*app, "hardware_list", json::object());
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_TRUE(list->is_array());
    ASSERT_FALSE(list->empty());
    for (const auto& board : *list) EXPECT_EQ(board.size(), 12u) << board.dump();
    // Unlike the hardware list, the two release commands have nothing built in to fall back on, so
    // they fail without a network.
    EXPECT_FALSE(testing::call_command(*app, "firmware_releases", json::object()));
    EXPECT_FALSE(testing::call_command(*app, "release_targets", json{{"version", "v2.7.15"}}));
}

TEST(FirmwareCommands, AFlashRefusedByItsRequestSendsNothingAndAFailedOneEndsWithOneError) {
    Offline offline;
    auto app = app_with_radio();
    // The request lacks the device and the source, so it is refused before a flash begins, and the
    // page gets no event at all.
    auto refused = testing::call_command(*app, "flash_start", json{{"req", {{"mode", "update"}}}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(app->events.empty());

    // This request is complete, but its device is not one that Discovery knows, so the flash
    // starts and then fails.
    json req = {{"deviceKey", "serial:/dev/ttyNONE"}, {"source", {{"kind", "file"}, {"path", "/tmp/x.bin"}}},
                {"mode", "update"}, {"backup", true}};
    auto failed = testing::call_command(*app, "flash_start", json{{"req", req}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "That radio is no longer connected. Plug it back in and try again.");
    // The page must hear of the failure exactly once, in addition to the error that the command
    // itself returns.
    ASSERT_EQ(app->texts.size(), 1u);
    EXPECT_EQ(app->texts[0].first, "flash");
    // Compared as text, because the order of members counts here: stage, message, percent,
    // instructions. The parsed copy in `events` would have them sorted.
    EXPECT_EQ(app->texts[0].second,
              R"({"stage":"error","message":"That radio is no longer connected. Plug it back in and try again.",)"
              R"("percent":null,"instructions":null})");
    // A failed flash must not leave probing paused, or plugged-in devices would go unprobed
    // afterwards.
    EXPECT_FALSE(app->state().get<Discovery>()->probing_paused());
}

}  // namespace
}  // namespace zorvi::app::dispatch
