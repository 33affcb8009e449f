/*
 * Checks how the firmware context is derived from environment variables: which hosts are asked and
 * where downloads are cached. Variables come from a map behind an EnvLookup, so the results do not
 * depend on the machine's own settings. The cache test goes from pure path rules to a real
 * temporary folder, because firmware_cache_dir also creates the directory it returns.
 */
#include <gtest/gtest.h>

#include <map>

#include "firmware/context.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::firmware {
namespace {

// The returned function owns its map, so it stays valid after the temporary passed in is gone. A
// name missing from the map reads as unset, not as empty.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(FirmwareContext, TestHostsAreReadOnlyWithTheAutomationSwitch) {
    const Hosts real;
    EXPECT_TRUE(real.release.starts_with("https://"));
    EXPECT_TRUE(real.api.starts_with("https://"));
    // Only the release address ends in a slash; the last checks expect it without one.
    const std::map<std::string, std::string> test_hosts = {{"ZORVI_TEST_RELEASE_HOST", "http://127.0.0.1:9/"},
                                                           {"ZORVI_TEST_API_HOST", "http://127.0.0.1:8"}};
    auto without = hosts_from(env_of(test_hosts));
    EXPECT_EQ(without.release, real.release);
    EXPECT_EQ(without.api, real.api);
    auto other_value = test_hosts;
    // The switch needs the exact value 1; being set to something else is not enough.
    other_value["ZORVI_AUTOMATION"] = "yes";
    EXPECT_EQ(hosts_from(env_of(other_value)).release, real.release);

    auto with = test_hosts;
    with["ZORVI_AUTOMATION"] = "1";
    auto hosts = hosts_from(env_of(with));
    EXPECT_EQ(hosts.release, "http://127.0.0.1:9");
    EXPECT_EQ(hosts.api, "http://127.0.0.1:8");
}

TEST(FirmwareContext, TheCacheFollowsTheXdgRulesAndFallsBackToTheTemporaryFolder) {
    const std::string id = "org.zorvi-mesh.app";
    EXPECT_EQ(app_cache_dir(id, env_of({{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}})), "/x/cache/" + id);
    // A relative XDG_CACHE_HOME is ignored and HOME decides instead.
    EXPECT_EQ(app_cache_dir(id, env_of({{"XDG_CACHE_HOME", "relative"}, {"HOME", "/home/u"}})),
              "/home/u/.cache/" + id);
    EXPECT_EQ(app_cache_dir(id, env_of({})), std::nullopt);

    test_support::TempDir dir;
    // With neither XDG_CACHE_HOME nor HOME set, the folder comes from TMPDIR plus the extra
    // zorvi-mesh level. Once cache_dir is set, only firmware is appended to it.
    FirmwareContext context = context_from_env(id, nullptr, env_of({{"TMPDIR", dir.path().string()}}));
    EXPECT_EQ(firmware_cache_dir(context), dir / "zorvi-mesh" / "firmware");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "zorvi-mesh" / "firmware"));
    context.cache_dir = dir / "app";
    EXPECT_EQ(firmware_cache_dir(context), dir / "app" / "firmware");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "app" / "firmware"));
}

}  // namespace
}  // namespace zorvi::firmware
