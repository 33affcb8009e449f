/*
 * Downloads firmware files from a loopback host through download_firmware_file and checks the
 * bytes, the cached copy, the progress reports and the number of requests. The fixture's fetch
 * runs one download to its end and keeps only that download's reports. Tests plant files in the
 * cache or change the host's reply to steer which source answers. Two further tests cover the
 * helpers for address escaping and MD5 without the fixture.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>

#include "firmware/download.hpp"
#include "harness.hpp"
#include "support/child_process.hpp"
#include "support/needs.hpp"

namespace zorvi::firmware {
namespace {

using testing::bytes_of;
using testing::Harness;
using testing::run;
using testing::slurp;
using testing::spit;

struct Download : ::testing::Test {
    Harness h;
    // Pairs of bytes received and total, from the latest fetch only.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;

    // The coroutine is run to its end before this returns, so capturing this in the callback is
    // sound. The default version has a leading v, while the host and cache paths used below have
    // none: the download must strip it.
    Result<std::vector<std::uint8_t>> fetch(const ManifestFile& file, std::string version = "v2.5.0") {
        reports.clear();
        return run(download_firmware_file(h.context, version, file, [this](std::uint64_t got, std::uint64_t total) {
            reports.emplace_back(got, total);
        }));
    }
};

// 5001 bytes in all, the figure behind the sizes expected below.
const std::string image = "\xE9" + std::string(5000, 'a');

TEST_F(Download, ASecondFetchComesFromTheCache) {
    h.host.put("/2.5.0/fw.bin", image);
    const ManifestFile file{"fw.bin", md5_hex(bytes_of(image)), image.size(), "app0"};
    ASSERT_EQ(fetch(file), bytes_of(image));
    using Report = std::pair<std::uint64_t, std::uint64_t>;
    // Only the last report is checked, since how many come before it depends on how the body is
    // split on arrival.
    EXPECT_EQ(reports.back(), Report(image.size(), image.size()));
    EXPECT_EQ(slurp(h.cache() / "2.5.0" / "fw.bin"), image);

    // Both spellings of the version share one cache folder. A cached answer gives exactly one
    // report, already complete at 5001 of 5001, and the request count stays at 1.
    ASSERT_EQ(fetch(file, "2.5.0"), bytes_of(image));
    EXPECT_EQ(reports, std::vector<Report>{Report(image.size(), image.size())});
    EXPECT_EQ(h.host.requests_for("/2.5.0/fw.bin"), 1u);

    // Without an MD5 the copy is taken unchecked.
    spit(h.cache() / "2.5.0" / "any.bin", "whatever is there");
    // The host was never given any.bin, so success here can only come from the planted copy.
    ASSERT_EQ(fetch({"any.bin", std::nullopt, std::nullopt, std::nullopt}), bytes_of("whatever is there"));
    EXPECT_EQ(h.host.requests_for("/2.5.0/any.bin"), 0u);
}

TEST_F(Download, ACopyWithTheWrongMd5OrSizeIsFetchedAgain) {
    h.host.put("/2.5.0/fw.bin", image);
    // Upper-case digits must match the computed sum, or the freshly downloaded image would be
    // refused as well.
    std::string upper = md5_hex(bytes_of(image));
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const ManifestFile by_md5{"fw.bin", upper, std::nullopt, std::nullopt};
    const ManifestFile by_size{"fw.bin", std::nullopt, image.size(), std::nullopt};
    int requests = 0;
    // The first stale copy is cut to 100 bytes and fails the MD5; the second has 5005 bytes and
    // fails the size. Each pass must make one new request, so the count goes 1, then 2, and the
    // stale copy must be replaced.
    for (const auto& [file, stale] : {std::pair{by_md5, image.substr(0, 100)}, std::pair{by_size, image + "tail"}}) {
        spit(h.cache() / "2.5.0" / "fw.bin", stale);
        ASSERT_EQ(fetch(file), bytes_of(image));
        EXPECT_EQ(h.host.requests_for("/2.5.0/fw.bin"), static_cast<std::size_t>(++requests));
        EXPECT_EQ(slurp(h.cache() / "2.5.0" / "fw.bin"), image);
    }
}

TEST_F(Download, ADownloadThatDiffersFromTheManifestIsRefusedAndNotKept) {
    h.host.put("/2.5.0/fw.bin", image);
    // This text does not match the listed sum either, so the fetch goes on to the host. It also
    // serves as a marker: if a refused download were stored, these bytes would be overwritten.
    spit(h.cache() / "2.5.0" / "fw.bin", "earlier copy");
    auto bad_md5 = fetch({"fw.bin", std::string(32, '0'), std::nullopt, std::nullopt});
    ASSERT_FALSE(bad_md5);
    EXPECT_EQ(bad_md5.error().message(),
              "fw.bin failed its checksum. The download was corrupted or tampered with; nothing was flashed.");
    EXPECT_EQ(slurp(h.cache() / "2.5.0" / "fw.bin"), "earlier copy");

    // The manifest lists 5002 bytes and 5001 arrive, so one byte of difference is enough to refuse
    // the file.
    auto bad_size = fetch({"fw.bin", std::nullopt, image.size() + 1, std::nullopt});
    ASSERT_FALSE(bad_size);
    EXPECT_EQ(bad_size.error().message(),
              fmt::format("fw.bin arrived with {} bytes instead of the {} the release lists; nothing was flashed.",
                          image.size(), image.size() + 1));
    EXPECT_EQ(slurp(h.cache() / "2.5.0" / "fw.bin"), "earlier copy");
}

TEST_F(Download, TheTotalComesFromTheServerElseTheManifestElseIsZero) {
    // The reply states no length, which leaves the size in the manifest as the only source for the
    // total.
    h.host.put("/2.5.0/fw.bin", test_support::ReleaseHost::Reply{.body = image, .no_length = true});
    ASSERT_TRUE(fetch({"fw.bin", std::nullopt, image.size(), std::nullopt}));
    for (const auto& r : reports) EXPECT_EQ(r.second, image.size());
    // The first fetch left a copy behind. Without this removal the second, having no MD5 or size
    // to check, would be answered from the cache and would not show the unknown total.
    std::filesystem::remove(h.cache() / "2.5.0" / "fw.bin");
    ASSERT_TRUE(fetch({"fw.bin", std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_FALSE(reports.empty());
    for (const auto& r : reports) EXPECT_EQ(r.second, 0u);
    EXPECT_EQ(reports.back().first, image.size());
}

TEST_F(Download, OutsideLengthsOverTheFirmwareLimitAreRefusedFirst) {
    // The body is only 5001 bytes, so a refusal must come from the length stated and not from
    // counting what arrives. One byte over the limit is enough.
    h.host.put("/2.5.0/huge.bin", test_support::ReleaseHost::Reply{.body = image, .stated_length = firmware_limit + 1});
    h.host.put("/2.5.0/listed.bin", test_support::ReleaseHost::Reply{.body = image, .no_length = true});
    const std::string sentence = "{} is larger than the 64 MiB a firmware file can be";
    auto stated = fetch({"huge.bin", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(stated);
    // fmt checks format strings at compile time; sentence is a run-time string, so it needs the
    // runtime wrapper.
    EXPECT_EQ(stated.error().message(), fmt::format(fmt::runtime(sentence), "huge.bin"));
    auto listed = fetch({"listed.bin", std::nullopt, firmware_limit * 4, std::nullopt});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), fmt::format(fmt::runtime(sentence), "listed.bin"));
    // fetch clears the reports first, so this speaks for listed.bin: it is refused before a single
    // byte is reported.
    EXPECT_TRUE(reports.empty());
}

TEST_F(Download, NamesThatAreNoSinglePathComponentSkipTheCache) {
    h.host.put("/2.5.0/x/fw.bin", image);
    // The slash in the version stays a separator in the address, so the file is found, but such a
    // version is not used as a cache folder name.
    ASSERT_TRUE(fetch({"fw.bin", std::nullopt, std::nullopt, std::nullopt}, "2.5.0/x"));
    auto dotted = fetch({"..", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_FALSE(dotted);  // the host has no such file, and nothing was written
    // The error code makes the walk end at once, without throwing, if the cache folder does not
    // exist. Either way the list of files must be empty after both fetches.
    EXPECT_EQ(std::vector<std::string>{}, [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(h.cache(), ec))
            if (e.is_regular_file()) names.push_back(e.path().string());
        return names;
    }());
}

TEST_F(Download, AManifestsNameStaysOneSegmentOfTheAddress) {
    // The host sees the path decoded: a name asks for itself, never for a query, a fragment or a
    // file further up.
    h.host.put("/2.5.0/fw?x.bin", image);
    h.host.put("/2.5.0/a#b.bin", image);
    // The two evil.bin files sit where a wrongly handled name would lead: at the root if the dots
    // climb a level, beside the firmware if the name were cut to its last component. Both fetches
    // below must miss them.
    h.host.put("/evil.bin", image);
    h.host.put("/2.5.0/evil.bin", image);
    EXPECT_TRUE(fetch({"fw?x.bin", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(fetch({"a#b.bin", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(fetch({"../evil.bin", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(fetch({"evil.bin", std::nullopt, std::nullopt, std::nullopt}, "v2.5.0/.."));
    // Unescaped, the question mark would start a query and the hash a fragment, and the host would
    // be asked for these shortened paths.
    EXPECT_EQ(h.host.requests_for("/2.5.0/fw"), 0u);
    EXPECT_EQ(h.host.requests_for("/2.5.0/a"), 0u);
    EXPECT_EQ(h.host.requests_for("/evil.bin"), 0u);
}

TEST(UrlSegment, EscapesAllButUnreservedCharactersAndDotSegments) {
    // Dots are escaped only when they make up the whole segment, as in "." and "..". In "../evil"
    // the escaped slash already keeps the text in one segment, and three dots have no special
    // meaning. A percent sign is escaped too, and text outside ASCII goes byte by byte, so a
    // two-byte character gives two escapes.
    const std::pair<const char*, const char*> rows[] = {
        {"firmware-tbeam-2.5.0.bin", "firmware-tbeam-2.5.0.bin"},
        {"A-z_0~9", "A-z_0~9"},
        {"fw?x.bin", "fw%3Fx.bin"},
        {"a#b", "a%23b"},
        {"../evil", "..%2Fevil"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},
        {"sp ace%", "sp%20ace%25"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(url_segment(text), expected) << text;
}

TEST(Md5Hex, AgreesWithMd5sum) {
    test_support::TempDir dir;
    // MD5 pads each message with at least one byte and an eight-byte length to a multiple of 64.
    // So 55 bytes is the most that fits one block (55 + 1 + 8 = 64), and 64 bytes needs a second
    // block for padding alone.
    for (std::size_t size : {0u, 1u, 55u, 64u, 100000u}) {
        std::string data;
        // The cast keeps the low byte, so the data runs through all 256 byte values, zero
        // included, before it repeats.
        for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(i * 7 + 3));
        spit(dir / "data", data);
        std::string cmd = "md5sum " + (dir / "data").string();
        std::FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char out[64] = {};
        // md5sum prints the 32 digits first and the file name after them, so reading exactly 32
        // bytes leaves the name out.
        ASSERT_EQ(std::fread(out, 1, 32, p), 32u);
        ::pclose(p);
        EXPECT_EQ(md5_hex(bytes_of(data)), std::string(out, 32)) << size;
    }
}

}  // namespace
}  // namespace zorvi::firmware
