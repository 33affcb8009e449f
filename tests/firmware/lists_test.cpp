/*
 * Checks three lists fetched as JSON: boards, firmware releases and the targets of one release.
 * The readers are tested directly on text first, then the fetching functions run against the
 * loopback host while its reply, the cached copy and the address are changed in turn. A valid
 * answer is used and its copy kept; a faulty or unreachable one falls back to that copy. The order
 * of steps within a test matters, because later steps rely on the cache and the log lines left by
 * earlier ones.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/page/firmware_json.hpp"
#include "firmware/cached_json.hpp"
#include "firmware/lists.hpp"
#include "harness.hpp"

namespace zorvi::firmware {
namespace {

using testing::Harness;
using testing::run;
using testing::slurp;
using testing::spit;

const char* hardware_path = "/resource/deviceHardware";
const char* releases_path = "/github/firmware/list";

// Gives an element with just the five members that must be present. Doubled braces are fmt's
// escape for literal ones. The extra text goes in unchanged before the closing brace, so it has to
// begin with a comma.
std::string board(std::string_view extra = "", std::string_view name = "Heltec V3") {
    return fmt::format(R"({{"hwModel":43,"hwModelSlug":"HELTEC_V3","platformioTarget":"heltec-v3",)"
                       R"("architecture":"esp32-s3","displayName":"{}"{}}})",
                       name, extra);
}

std::string list_of(std::initializer_list<std::string> boards) {
    std::string out = "[";
    // The text is one character long only while it holds just the bracket, so the first board gets
    // no comma and each later one does.
    for (const auto& b : boards) out += (out.size() > 1 ? "," : "") + b;
    return out + "]";
}

TEST(HardwareList, ReadsEveryMemberAndFillsTheAbsentOnes) {
    // The second element is written out by hand to give hwModel a negative value, and it has none
    // of the optional members.
    auto list = read_hardware_list(list_of({board(R"(,"supportLevel":3,"tags":["a"],"hasMui":true,"unknown":1)"),
                                            R"({"hwModel":-1,"hwModelSlug":"HELTEC_V3","platformioTarget":"heltec-v3","architecture":"esp32-s3","displayName":"Heltec V3"})"}));
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].support_level, 3);
    EXPECT_EQ((*list)[0].has_mui, true);
    EXPECT_EQ((*list)[0].tags, std::vector<std::string>{"a"});
    EXPECT_EQ((*list)[1].hw_model, -1);
    // Absent members take defaults: false for activelySupported and an empty list for tags. The
    // others stay unset and appear as null in the JSON below.
    EXPECT_FALSE((*list)[1].actively_supported);
    EXPECT_TRUE((*list)[1].tags.empty());

    const auto json = page::hardware_list_json(*list);
    // The whole text is compared, so the order of members is fixed as well, and members without a
    // value are written as null instead of being dropped.
    EXPECT_EQ(json[1].dump(),
              R"({"hwModel":-1,"hwModelSlug":"HELTEC_V3","platformioTarget":"heltec-v3","architecture":"esp32-s3",)"
              R"("displayName":"Heltec V3","activelySupported":false,"supportLevel":null,"requiresDfu":null,)"
              R"("partitionScheme":null,"hasMui":null,"hasInkHud":null,"tags":[]})");
}

TEST(HardwareList, OneFaultyElementMakesTheWholeDocumentInvalid) {
    const std::string good = board();
    // The good board comes before the faulty one in some rows and after it in another, so neither
    // position may rescue the list. 4294967295 fits an unsigned 32-bit number but not a signed
    // one, and hwModel is signed, as the -1 accepted above shows. Null is refused for tags and
    // activelySupported although leaving them out is allowed. The duplicate row gets displayName
    // once from board and once from its extra text.
    const std::pair<const char*, std::string> cases[] = {
        {"no displayName", list_of({good, R"({"hwModel":1,"hwModelSlug":"X","platformioTarget":"x","architecture":"esp32"})"})},
        {"tags null", list_of({good, board(R"(,"tags":null)")})},
        {"supportLevel 2.5", list_of({board(R"(,"supportLevel":2.5)"), good})},
        {"hwModel past 32 bits", list_of({R"({"hwModel":4294967295,"hwModelSlug":"X","platformioTarget":"x","architecture":"esp32","displayName":"X"})"})},
        {"activelySupported null", list_of({board(R"(,"activelySupported":null)")})},
        {"a member twice", list_of({board(R"(,"displayName":"again")")})},
        {"an object, not a list", good},
    };
    for (const auto& [what, text] : cases) EXPECT_FALSE(read_hardware_list(text)) << what;
}

TEST(HardwareList, FallsBackToTheCacheThenTheBuiltInListThenNothing) {
    Harness h;
    // The display names differ between the sources, so the name in a result tells which one
    // answered.
    const auto built_in = h.dir.path() / "resources" / "device-hardware.json";
    spit(built_in, list_of({board("", "Built in")}));

    // The host answers a valid list: it is the answer and its bytes are kept.
    const std::string answer = list_of({board(R"(,"extra":"kept")", "From the API")});
    // The reader ignores extra, yet it must be in the cached file: the copy holds the bytes as
    // received, not a rewritten list.
    h.host.put(hardware_path, answer);
    auto got = run(hardware_list(h.context, built_in));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].display_name, "From the API");
    EXPECT_EQ(slurp(h.cache() / "hardware.json"), answer);

    // A list with one element lacking its name is refused whole: the cache answers, unchanged.
    h.host.put(hardware_path, list_of({board(), R"({"hwModel":1,"hwModelSlug":"X","platformioTarget":"x","architecture":"esp32"})"}));
    got = run(hardware_list(h.context, built_in));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].display_name, "From the API");
    EXPECT_EQ(slurp(h.cache() / "hardware.json"), answer);

    // Without a cache the built-in list answers; without that, nothing.
    std::filesystem::remove(h.cache() / "hardware.json");
    got = run(hardware_list(h.context, built_in));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].display_name, "Built in");
    // No host of the test listens at this address, so the request itself fails. An unreadable
    // built-in file and an absent path then both give an empty list, not an error.
    h.context.hosts.api = "http://127.0.0.1:1";
    EXPECT_TRUE(run(hardware_list(h.context, h.dir.path() / "missing.json")).empty());
    EXPECT_TRUE(run(hardware_list(h.context, std::nullopt)).empty());
}

TEST(HardwareList, TheShippedListIsValidAndHoldsTheSimulatedBoard) {
    auto path = built_in_hardware_path();
    ASSERT_TRUE(path);
    // Reads at most 1 MiB (1 << 20 bytes), so a shipped list that outgrows this limit needs the
    // number raised here.
    auto text = read_file_limited(*path, 1 << 20);
    ASSERT_TRUE(text);
    auto list = read_hardware_list(*text);
    ASSERT_TRUE(list) << list.error().message();
    // Searches by platformio_target, the third argument being the member compared with the text.
    auto heltec = std::ranges::find(*list, std::string("heltec-v3"), &Hardware::platformio_target);
    ASSERT_NE(heltec, list->end());
    EXPECT_EQ(heltec->hw_model_slug, "HELTEC_V3");
}

// The default supplies the alpha channel with its leading comma; passing an empty text leaves the
// member out altogether, which makes the list invalid.
std::string release_list(std::string_view alpha = R"(,"alpha":[{"id":"v2.8.0","title":"Alpha","releaseNotes":null}])") {
    return fmt::format(R"({{"releases":{{"stable":[{{"id":"v2.7.15","title":"Stable","pageUrl":"https://x","releaseNotes":"n"}}]{}}}}})",
                       alpha);
}

TEST(ReleaseList, ReadsBothChannelsAndTheCacheAnswersWhenOffline) {
    Harness h;
    h.host.put(releases_path, release_list());
    auto got = run(firmware_releases(h.context));
    ASSERT_TRUE(got) << got.error().message();
    // The alpha entry has no pageUrl while its releaseNotes is null; both come out as null.
    EXPECT_EQ(page::release_list_json(*got).dump(),
              R"({"stable":[{"id":"v2.7.15","title":"Stable","pageUrl":"https://x","releaseNotes":"n"}],)"
              R"("alpha":[{"id":"v2.8.0","title":"Alpha","pageUrl":null,"releaseNotes":null}]})");

    // A list without "alpha" is invalid as a whole; the copy of the last good one answers.
    h.host.put(releases_path, release_list(""));
    got = run(firmware_releases(h.context));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->alpha.size(), 1u);
    // Log lines add up over the life of the harness, so this count is 1 here and 2 after the next
    // fallback.
    EXPECT_EQ(h.log_count("using cached copy"), 1);

    h.context.hosts.api = "http://127.0.0.1:1";
    got = run(firmware_releases(h.context));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stable.at(0).id, "v2.7.15");
    EXPECT_EQ(h.log_count("using cached copy"), 2);

    // Releases have no built-in list behind the cache, so without a copy the result is an error,
    // where the hardware list would be empty.
    std::filesystem::remove(h.cache() / "releases.json");
    EXPECT_FALSE(run(firmware_releases(h.context)));
}

TEST(ReleaseTargets, OneAddressForEveryLeadingVAndTheManifestsTargetsInOrder) {
    Harness h;
    // Neither the folder nor the file name has a leading v, so every spelling tried below must be
    // stripped to 2.7.15 to be answered.
    const char* path = "/2.7.15/firmware-2.7.15.json";
    h.host.put(path, R"({"version":"2.7.15","targets":[{"board":"heltec-v3","platform":"esp32s3"},)"
                     R"({"board":"t-deck-tft","platform":"esp32s3"}]})");
    for (const char* version : {"2.7.15", "v2.7.15", "vv2.7.15"}) {
        auto got = run(release_targets(h.context, version));
        ASSERT_TRUE(got) << version << ": " << got.error().message();
        ASSERT_EQ(got->size(), 2u);
        EXPECT_EQ((*got)[1].board, "t-deck-tft");
    }
    // Three requests show that the host is asked each time, even though a copy exists after the
    // first call. The copy is kept under the stripped version.
    EXPECT_EQ(h.host.requests_for(path), 3u);
    EXPECT_TRUE(std::filesystem::exists(h.cache() / "release-2.7.15.json"));

    const std::pair<const char*, std::string> cases[] = {
        {"empty targets", R"({"version":"2.0.0","targets":[]})"},
        {"no platform", R"({"version":"2.0.0","targets":[{"board":"x"}]})"},
    };
    // The first row goes through the host and shows that a release without targets is a valid,
    // empty answer. The second goes straight to the reader, where a target lacking its platform is
    // refused.
    h.host.put("/2.0.0/firmware-2.0.0.json", cases[0].second);
    auto empty = run(release_targets(h.context, "v2.0.0"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(page::release_targets_json(*empty).dump(), "[]");
    EXPECT_FALSE(read_release_manifest(cases[1].second));

    // An empty version asks for the empty text and fails without a copy; a "/" keeps no copy.
    EXPECT_FALSE(run(release_targets(h.context, "vv")));
    EXPECT_EQ(h.host.requests_for("//firmware-.json"), 1u);
    // The version becomes part of the cache file's name, so one containing a slash would point
    // into another folder.
    EXPECT_FALSE(run(release_targets(h.context, "../x")));
    EXPECT_FALSE(std::filesystem::exists(h.cache() / "release-../x.json"));

    // Offline, the copy answers with one warning.
    h.context.hosts.release = "http://127.0.0.1:1";
    auto offline = run(release_targets(h.context, "v2.7.15"));
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->size(), 2u);
    // One is the total for the whole test: the failures above had no copy to fall back on and so
    // logged no such line.
    EXPECT_EQ(h.log_count("using cached copy"), 1);
}

}  // namespace
}  // namespace zorvi::firmware
