/*
 * Fetches board manifests from a release host through a cache folder and checks which of the two
 * answers. Each test builds its own Harness, whose host, log and cache folder are the state it
 * sets up and inspects. The host is asked first; a valid body is returned and written to the cache
 * unchanged, while a failed request or an invalid body falls back to the cached copy if that one
 * parses. The board manifest tests go through fetch_board_manifest, the later ones pass URL, cache
 * name and reader to fetch_cached_json themselves.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "firmware/cached_json.hpp"
#include "firmware/manifest.hpp"
#include "firmware/strict_json.hpp"
#include "harness.hpp"

namespace zorvi::firmware {
namespace {

using testing::Harness;
using testing::run;
using testing::slurp;
using testing::spit;

// Doubled braces are fmt's escape for literal ones. The defaults give a document naming
// firmware-tbeam-2.5.0.bin, with no partition table: enough to parse, not enough to place images.
std::string manifest_text(std::string_view version = "2.5.0", std::string_view mcu = "esp32") {
    return fmt::format(R"({{"version":"{}","mcu":"{}","files":[{{"name":"firmware-tbeam-{}.bin","part_name":"app0"}}]}})",
                       version, mcu, version);
}

// The version is both folder and part of the file name, without its leading v. The cache name is
// shorter: tbeam-2.5.0.mt.json.
const char* manifest_path = "/2.5.0/firmware-tbeam-2.5.0.mt.json";

TEST(BoardManifestFetch, VersionsWithAndWithoutLeadingVShareAddressAndCache) {
    Harness h;
    h.host.put(manifest_path, manifest_text());
    for (const char* version : {"v2.5.0", "vv2.5.0", "2.5.0"}) {
        auto got = run(fetch_board_manifest(h.context, version, "tbeam"));
        ASSERT_TRUE(got) << version << ": " << got.error().message();
        EXPECT_EQ(got->files.at(0).name, "firmware-tbeam-2.5.0.bin");
    }
    // One request per fetch: the copy stored by the first round doesn't spare the later rounds
    // their request.
    EXPECT_EQ(h.host.requests_for(manifest_path), 3u);
    EXPECT_EQ(slurp(h.cache() / "tbeam-2.5.0.mt.json"), manifest_text());
}

TEST(BoardManifestFetch, ACachedCopyStandsInForAFailingHostAndStaysUnchanged) {
    Harness h;
    const auto cached = h.cache() / "tbeam-2.5.0.mt.json";
    // The spacing and the unknown field would be lost if the copy were written again from the
    // parsed manifest, so the byte comparisons below would notice.
    const std::string kept = "{ \"version\": \"2.5.0\", \"mcu\": \"esp32\", \"files\": [], \"old\": true }";
    spit(cached, kept);

    auto got = run(fetch_board_manifest(h.context, "v2.5.0", "tbeam"));  // the host answers 404
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->mcu, "esp32");
    EXPECT_EQ(h.log_count("using cached copy"), 1);
    EXPECT_EQ(h.log_count(fmt::format("{}{} unavailable (", h.host.base(), manifest_path)), 1);
    EXPECT_EQ(slurp(cached), kept);

    // A 200 whose body is no manifest leaves the copy as it was and uses it.
    h.host.put(manifest_path, R"({"version":"2.5.0","files":[]})");
    ASSERT_TRUE(run(fetch_board_manifest(h.context, "2.5.0", "tbeam")));
    EXPECT_EQ(slurp(cached), kept);
    EXPECT_EQ(h.log_count("missing field `mcu`); using cached copy"), 1);
}

TEST(BoardManifestFetch, WithoutNetworkOrCacheTheFailureIsNamedAndNoFileAppears) {
    Harness h;
    // An unreachable address fails at the connection, a different path from the 404 an empty host
    // gives.
    h.context.hosts.release = "http://127.0.0.1:1";
    auto got = run(fetch_board_manifest(h.context, "v2.5.0", "tbeam"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("No tbeam build in firmware 2.5.0 (Couldn't fetch "))
        << got.error().message();
    // A leftover file would be taken for a cached copy by a later fetch.
    EXPECT_FALSE(std::filesystem::exists(h.cache() / "tbeam-2.5.0.mt.json"));

    // A cache file that is no manifest adds nothing to the network's failure, and stays.
    spit(h.cache() / "tbeam-2.5.0.mt.json", "not json");
    auto again = run(fetch_board_manifest(h.context, "2.5.0", "tbeam"));
    ASSERT_FALSE(again);
    // The same network failure (its text carries a time, so only its start is compared).
    EXPECT_TRUE(again.error().message().starts_with("No tbeam build in firmware 2.5.0 (Couldn't fetch "))
        << again.error().message();
    EXPECT_EQ(slurp(h.cache() / "tbeam-2.5.0.mt.json"), "not json");
}

TEST(BoardManifestFetch, ABoardWithASlashIsFetchedWithoutACache) {
    Harness h;
    h.host.put("/2.5.0/firmware-a/b-2.5.0.mt.json", manifest_text());
    // The slash goes into the URL as it is; in a cache name it would mean a subfolder.
    ASSERT_TRUE(run(fetch_board_manifest(h.context, "2.5.0", "a/b")));
    EXPECT_TRUE(!std::filesystem::exists(h.cache()) || std::filesystem::is_empty(h.cache()));
}

TEST(CachedDocuments, AValidBodyIsKeptByteForByteAndAnInvalidOneNever) {
    Harness h;
    const std::string body = "{\n  \"version\" :\"2.5.0\",\"mcu\":\"esp32s3\",\n\"files\":[], \"unknown\": [1, 2]\n}\n";
    h.host.put("/doc.json", body);
    // The reader passed last decides what counts as valid; its error becomes the fetch's error
    // when no copy exists.
    auto got = run(fetch_cached_json<BoardManifest>(h.context, h.host.base() + "/doc.json", "doc.json",
                                                     read_board_manifest));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(slurp(h.cache() / "doc.json"), body);
    EXPECT_EQ(h.log_count("using cached copy"), 0);

    // Fresh bodies that are no document: the error names the fault, and no copy appears.
    const std::pair<const char*, const char*> invalid[] = {
        {R"({"version":"1","version":"2","mcu":"esp32","files":[]})", "duplicate field `version`"},
        {R"({"version":"1","files":[]})", "missing field `mcu`"},
        {R"({"version":1,"mcu":"esp32","files":[]})", "invalid type: integer `1`, expected a string"},
        {R"({"version":"1","mcu":"esp32","files":[{"name":"a","bytes":-1}]})", "invalid value: integer `-1`, expected u64"},
        {"[1,", "the document isn't valid JSON: parse error at line 1, column 4"},
    };
    for (const auto& [text, why] : invalid) {
        // The cases share one URL and one cache name, so a copy kept from an earlier case would
        // make a later one succeed.
        h.host.put("/bad.json", text);
        auto bad = run(fetch_cached_json<BoardManifest>(h.context, h.host.base() + "/bad.json", "bad.json",
                                                         read_board_manifest));
        ASSERT_FALSE(bad) << text;
        EXPECT_TRUE(bad.error().message().starts_with(why)) << text << ": " << bad.error().message();
        EXPECT_FALSE(std::filesystem::exists(h.cache() / "bad.json")) << text;
    }
}

TEST(CachedDocuments, ABodyOverTheLimitIsRefused) {
    Harness h;
    // The body is two bytes long, so the refusal can only come from the stated length, one past
    // the limit.
    h.host.put("/huge.json", test_support::ReleaseHost::Reply{.body = "{}", .stated_length = strict::document_limit + 1});
    auto got = run(fetch_cached_json<BoardManifest>(h.context, h.host.base() + "/huge.json", "huge.json",
                                                     read_board_manifest));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              fmt::format("{}/huge.json is larger than the {} bytes Zorvi accepts", h.host.base(), strict::document_limit));
}

}  // namespace
}  // namespace zorvi::firmware
