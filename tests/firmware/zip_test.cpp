// Release zips made with Debian's zip command, read as the flash task reads a picked zip.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "firmware/source.hpp"
#include "firmware/zip_archive.hpp"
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

// The name is both the file's path under the temporary folder and the entry's name in the zip, so
// it may contain folders.
struct Entry {
    std::string name;
    std::string content;
};

// `zip` run in a fresh folder over the entries in order; `options` go before the archive's name.
std::vector<std::uint8_t> make_zip(const std::vector<Entry>& entries, const std::string& options = "-q -X") {
    test_support::TempDir dir;
    std::string names;
    for (const auto& e : entries) {
        spit(dir / e.name, e.content);
        // The order of the names sets the order of the entries, which decides between duplicate
        // base names later on. Single quotes protect the names from the shell, so a name may not
        // contain one itself.
        names += " '" + e.name + "'";
    }
    // Changing into the folder first keeps the temporary path out of the entry names.
    const auto cmd = fmt::format("cd '{}' && zip {} out.zip{} >/dev/null 2>&1", dir.path().string(), options, names);
    // A failed command gives an empty vector, which the tests check for where they would otherwise
    // blame the reader.
    if (std::system(cmd.c_str()) != 0) return {};
    return bytes_of(slurp(dir / "out.zip"));
}

// The {0} index lets one argument fill several places. No entry states an MD5 or a size, so these
// manifests set no condition on the content. Without the filesystem, the spiffs partition stays
// listed but no file goes into it.
std::string manifest(std::string_view board, bool with_filesystem = true) {
    std::string files = fmt::format(R"({{"name":"firmware-{0}-2.5.0.bin","part_name":"app0"}},
        {{"name":"firmware-{0}-2.5.0.factory.bin"}},{{"name":"bleota.bin","part_name":"app1"}})",
                                    board);
    if (with_filesystem) files += fmt::format(R"(,{{"name":"littlefs-{}-2.5.0.bin","part_name":"spiffs"}})", board);
    return fmt::format(R"({{"version":"2.5.0","mcu":"esp32","files":[{}],"part":[
        {{"name":"app0","type":"app","subtype":"ota_0","offset":"0x10000","size":"0x1"}},
        {{"name":"app1","type":"app","subtype":"ota_1","offset":"0x250000","size":"0x1"}},
        {{"name":"spiffs","type":"data","subtype":"spiffs","offset":"0x300000","size":"0x1"}}]}})",
                       files);
}

// The names are those manifest() lists. The folder needs its trailing slash, as it is simply put
// in front. Contents differ in length so that sizes identify them: for tbeam the app has 14 bytes
// (one for 0xE9, eight for " app of ", five for the board), the factory image 18, the loader 8 and
// the filesystem 10. The filesystem comes last, which a later test relies on to drop it.
std::vector<Entry> board_files(std::string_view board, std::string_view folder = "") {
    const std::string f(folder);
    return {
        {fmt::format("{}firmware-{}-2.5.0.bin", f, board), fmt::format("\xE9 app of {}", board)},
        {fmt::format("{}firmware-{}-2.5.0.factory.bin", f, board), fmt::format("\xE9 factory of {}", board)},
        {f + "bleota.bin", "\xE9 loader"},
        {fmt::format("{}littlefs-{}-2.5.0.bin", f, board), "filesystem"},
    };
}

// The path only fills the source field: the tests hand the archive's bytes to read_firmware_zip
// directly and create no file there.
FlashRequest request(std::optional<std::string> board, FlashMode mode = FlashMode::update) {
    return FlashRequest{"/dev/ttyUSB0", source::File{"/tmp/release.zip"}, mode, false, std::nullopt, std::move(board),
                        std::nullopt};
}

// (file name, offset) of each prepared image; the error sentence on failure.
std::string outcome(const Result<PreparedFirmware>& got) {
    if (!got) return got.error().message();
    std::string out;
    if (const auto* images = std::get_if<std::vector<FlashImage>>(&*got)) {
        // A space follows each image, so the expected strings end in one. The size stands in for
        // the content.
        for (const auto& i : *images) out += fmt::format("{}@{:#x}={} ", i.file.name, i.offset, i.data.size());
    } else {
        const auto& uf2 = std::get<Uf2Image>(*got);
        out = fmt::format("uf2 {}={}", uf2.name, uf2.data.size());
    }
    return out;
}

class ReleaseZips : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the program every make_zip call would return an empty vector, and the tests
        // would fail for a reason that has nothing to do with the reader.
        if (!test_support::program_exists("/usr/bin/zip")) ZORVI_MISSING("the zip command is not installed");
    }
    // The family is fixed to Esp32, so successful reads give images. The context is shared by all
    // reads of a test, and their progress adds up.
    std::string read(const std::vector<std::uint8_t>& zip, std::optional<std::string> board,
                     FlashMode mode = FlashMode::update) {
        return outcome(run(read_firmware_zip(zip, h.context, request(std::move(board), mode), radio::BoardFamily::Esp32)));
    }
    Harness h;
};

TEST_F(ReleaseZips, PicksTheManifestOfTheBoard) {
    auto entries = board_files("tbeam");
    // tbeam is the start of tbeam-s3, so a match by prefix would confuse the two. Both boards
    // bring a bleota.bin with the same content, written to the same path.
    for (auto& e : board_files("tbeam-s3")) entries.push_back(e);
    entries.push_back({"firmware-tbeam-2.5.0.mt.json", manifest("tbeam")});
    entries.push_back({"firmware-tbeam-s3-2.5.0.mt.json", manifest("tbeam-s3")});
    const auto zip = make_zip(entries);
    ASSERT_FALSE(zip.empty());

    EXPECT_EQ(read(zip, "tbeam"), "firmware-tbeam-2.5.0.bin@0x10000=14 bleota.bin@0x250000=8 ");
    EXPECT_EQ(read(zip, "tbeam-s3"), "firmware-tbeam-s3-2.5.0.bin@0x10000=17 bleota.bin@0x250000=8 ");
    // The letter t begins both board names and still matches neither.
    EXPECT_EQ(read(zip, "t"), "This zip has no build for t");
    EXPECT_EQ(read(zip, std::nullopt), "This zip has builds for several boards; choose which board yours is");
    EXPECT_EQ(read(zip, "tbeam", FlashMode::full),
              "firmware-tbeam-2.5.0.factory.bin@0x0=18 bleota.bin@0x250000=8 littlefs-tbeam-2.5.0.bin@0x300000=10 ");
    // Every image reported complete at once: i/n of the way for the i-th.
    std::vector<FlashProgress> downloads;
    for (const auto& p : h.progress())
        if (p.message.starts_with("Downloading")) downloads.push_back(p);
    // The earlier reads reported downloads too, so the count is only a lower bound. The full
    // install came last, which makes the final entry its third image of three, 100 percent.
    ASSERT_GE(downloads.size(), 3u);
    EXPECT_EQ(downloads.back().message, "Downloading filesystem (3/3)");
    EXPECT_FLOAT_EQ(*downloads.back().percent, 100.0f);
}

// A file whose manifest entry states no MD5 or size has only the zip's CRC to vouch for it: the
// user is told so for each such file taken.
TEST_F(ReleaseZips, FilesWithoutAChecksumAreSaidToBeCheckedByTheZipAlone) {
    // Each entry plays a part in a full install. The app-only file isn't taken, so its MD5 isn't
    // compared with anything. The factory image states 18 bytes, its true length, which is enough
    // to spare it the notice. The other two state nothing. The table has no app0 row, and the
    // factory image still goes to 0x0.
    const std::string listed = R"({"version":"2.5.0","mcu":"esp32","files":[
        {"name":"firmware-tbeam-2.5.0.bin","part_name":"app0","md5":"0123456789abcdef0123456789abcdef"},
        {"name":"firmware-tbeam-2.5.0.factory.bin","bytes":18},{"name":"bleota.bin","part_name":"app1"},
        {"name":"littlefs-tbeam-2.5.0.bin","part_name":"spiffs"}],"part":[
        {"name":"app1","type":"app","subtype":"ota_1","offset":"0x250000","size":"0x1"},
        {"name":"spiffs","type":"data","subtype":"spiffs","offset":"0x300000","size":"0x1"}]})";
    auto entries = board_files("tbeam");
    entries.push_back({"firmware-tbeam-2.5.0.mt.json", listed});
    const auto zip = make_zip(entries);
    ASSERT_FALSE(zip.empty());
    // It reads the progress at the moment of the call, so it must run after the read. The check
    // inside has to be an EXPECT, because an ASSERT can't be used in a lambda that returns a
    // value.
    const auto said = [&] {
        std::vector<std::string> out;
        for (const auto& p : h.progress())
            if (p.message.find("only the zip archive's own checksum") != std::string::npos) {
                EXPECT_EQ(p.stage, FlashStage::prepare);
                out.push_back(p.message);
            }
        return out;
    };
    const auto line = [](const char* name) {
        return fmt::format("{}: the manifest gives no MD5 or size, so only the zip archive's own checksum was checked.",
                           name);
    };

    EXPECT_EQ(read(zip, "tbeam", FlashMode::full),
              "firmware-tbeam-2.5.0.factory.bin@0x0=18 bleota.bin@0x250000=8 littlefs-tbeam-2.5.0.bin@0x300000=10 ");
    // Two notices for three images, in the order the images are prepared.
    EXPECT_EQ(said(), (std::vector<std::string>{line("bleota.bin"), line("littlefs-tbeam-2.5.0.bin")}));
}

TEST_F(ReleaseZips, ASingleManifestIsUsedWhateverTheBoard) {
    auto entries = board_files("tbeam");
    entries.push_back({"firmware-tbeam-2.5.0.mt.json", manifest("tbeam")});
    const auto zip = make_zip(entries);
    // A board the zip doesn't name and no board at all give the same build: the choice matters
    // only between several manifests.
    for (std::optional<std::string> board : {std::optional<std::string>("heltec-v3"), std::optional<std::string>()})
        EXPECT_EQ(read(zip, board), "firmware-tbeam-2.5.0.bin@0x10000=14 bleota.bin@0x250000=8 ");
}

TEST_F(ReleaseZips, FoldersAndDuplicateBaseNamesGoByBaseNameInEntryOrder) {
    // The loader in first/ has 14 bytes and the one in images/ has 8, so the size in the result
    // shows that the earlier entry was taken.
    std::vector<Entry> entries = {{"release/firmware-tbeam-2.5.0.mt.json", manifest("tbeam")},
                                  {"first/bleota.bin", "\xE9 first loader"}};
    for (auto& e : board_files("tbeam", "images/")) entries.push_back(e);
    const auto zip = make_zip(entries);
    EXPECT_EQ(read(zip, "tbeam"), "firmware-tbeam-2.5.0.bin@0x10000=14 bleota.bin@0x250000=14 ");
}

TEST_F(ReleaseZips, WithoutManifestsTheSentenceDependsOnTheBoard) {
    const auto zip = make_zip(board_files("tbeam"));
    EXPECT_EQ(read(zip, std::nullopt),
              "This zip has no firmware manifests (.mt.json); choose the .bin or .uf2 file inside it instead");
    // With a board named, a zip without manifests is answered just like one that has manifests for
    // other boards only.
    EXPECT_EQ(read(zip, "tbeam"), "This zip has no build for tbeam");
}

TEST_F(ReleaseZips, AMissingFileFailsOnlyWhenItIsNeeded) {
    auto entries = board_files("tbeam");
    entries.pop_back();  // no filesystem image
    entries.push_back({"firmware-tbeam-2.5.0.mt.json", manifest("tbeam")});
    const auto zip = make_zip(entries);
    // An update takes the app and the loader, so the absent filesystem image goes unnoticed until
    // a full install asks for it.
    EXPECT_EQ(read(zip, "tbeam"), "firmware-tbeam-2.5.0.bin@0x10000=14 bleota.bin@0x250000=8 ");
    EXPECT_EQ(read(zip, "tbeam", FlashMode::full), "littlefs-tbeam-2.5.0.bin missing from zip");
}

TEST_F(ReleaseZips, BadManifestsAndArchivesAreRefusedWithTheirFault) {
    auto broken = board_files("tbeam");
    broken.push_back({"firmware-tbeam-2.5.0.mt.json", R"({"version":"2.5.0","files":[]})"});
    // The manifest reader's own sentence comes through unchanged.
    EXPECT_EQ(read(make_zip(broken), "tbeam"), "missing field `mcu`");
    // The bytes start with PK but hold no zip structure. Only the start of the sentence is
    // compared, as the reason follows it.
    EXPECT_TRUE(read(bytes_of("PK not really a zip"), "tbeam").starts_with("This isn't a readable zip file: "));
}

TEST_F(ReleaseZips, Zip64EncryptedEntriesAndBadChecksums) {
    auto entries = board_files("tbeam");
    entries.push_back({"firmware-tbeam-2.5.0.mt.json", manifest("tbeam")});
    // The -fz option forces Zip64 fields even on entries this small, so the format is covered
    // without an archive of several gigabytes.
    const auto zip64 = make_zip(entries, "-q -X -fz");
    ASSERT_FALSE(zip64.empty());
    EXPECT_EQ(read(zip64, "tbeam"), "firmware-tbeam-2.5.0.bin@0x10000=14 bleota.bin@0x250000=8 ");

    // zip encrypts every entry with -P; the manifest can't be read without the password.
    const auto locked = make_zip(entries, "-q -X -P secret");
    // This encryption leaves entry names readable, so the manifest is found by name and the error
    // can say which entry failed.
    const auto locked_read = read(locked, "tbeam");
    EXPECT_TRUE(locked_read.starts_with("firmware-tbeam-2.5.0.mt.json can't be read from the zip: ")) << locked_read;

    // A stored entry with one byte changed fails its CRC.
    auto damaged = make_zip(entries, "-q -X -0");
    // With -0 the entries are stored uncompressed, so the app's text can be found in the archive
    // as plain bytes.
    const auto needle = bytes_of("\xE9 app of tbeam");
    auto at = std::search(damaged.begin(), damaged.end(), needle.begin(), needle.end());
    ASSERT_NE(at, damaged.end());
    // Index 3 is the first p of "app"; flipping bit 0x20 makes it a capital P. The length stays
    // the same, so the checksum is what gives it away.
    at[3] ^= 0x20;
    const auto damaged_read = read(damaged, "tbeam");
    EXPECT_EQ(damaged_read, "firmware-tbeam-2.5.0.bin missing from zip");
    // The release reader reports the damaged app as missing, so the entry is read directly to see
    // the underlying CRC error.
    auto archive = ZipArchive::open(damaged, 100, zip_inflated_limit);
    ASSERT_TRUE(archive) << archive.error().message();
    auto crc = read_zip_entry(*archive, "firmware-tbeam-2.5.0.bin", firmware_limit);
    ASSERT_FALSE(crc);
    EXPECT_NE(crc.error().message().find("CRC"), std::string::npos) << crc.error().message();
}

TEST_F(ReleaseZips, EntryCountsAndInflatedSizesAreBounded) {
    // Inflated sizes of 1000, 3000 and 1 byte, chosen to fall on either side of the limits below.
    const auto zip = make_zip({{"a.bin", std::string(1000, 'a')}, {"b.bin", std::string(3000, 'b')}, {"c.bin", "c"}});
    auto too_many = ZipArchive::open(zip, 2, zip_inflated_limit);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "This zip has 3 entries, more than the 2 Zorvi opens");

    // Three entries pass a limit of three, so the limit is inclusive. The 3500 bytes are a budget
    // shared by all reads from this archive.
    auto archive = ZipArchive::open(zip, 3, 3500);
    ASSERT_TRUE(archive);
    // The per-entry limit of 2000 refuses the 3000 bytes. The messages give limits in whole MiB,
    // so small test limits show as 0.
    auto big = read_zip_entry(*archive, "b.bin", 2000);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "b.bin in the zip is larger than the 0 MiB Zorvi takes from a zip");
    // The refused read used up none of the budget, so 3000 of 3500 bytes still fit. The 1000 bytes
    // of a.bin then make 4000, over the budget though well under their own limit of 4000.
    ASSERT_TRUE(read_zip_entry(*archive, "b.bin", 4000));
    auto over_budget = read_zip_entry(*archive, "a.bin", 4000);
    ASSERT_FALSE(over_budget);
    EXPECT_EQ(over_budget.error().message(), "The files Zorvi needs from this zip inflate to more than 0 MiB");

    // An entry whose headers understate what it inflates to is stopped at the stated size.
    auto lying = make_zip({{"bomb.bin", std::string(40000, 'b')}});
    // It overwrites a four-byte little-endian field with 100, counted from the first match of the
    // signature; with one entry there is only one header of each kind. A failed ASSERT leaves just
    // the lambda, not the test.
    auto patch = [&](std::string_view signature, std::size_t field) {
        auto at = std::search(lying.begin(), lying.end(), signature.begin(), signature.end());
        ASSERT_NE(at, lying.end());
        const std::uint8_t small[4] = {100, 0, 0, 0};
        std::copy(small, small + 4, at + static_cast<std::ptrdiff_t>(field));
    };
    patch(std::string_view("PK\x03\x04", 4), 22);  // local header: uncompressed size
    patch(std::string_view("PK\x01\x02", 4), 24);  // central directory: uncompressed size
    auto bomb = ZipArchive::open(lying, 10, zip_inflated_limit);
    ASSERT_TRUE(bomb) << bomb.error().message();
    // The true 40000 bytes are far below firmware_limit, so only the stated 100 can stop the read.
    auto inflated = read_zip_entry(*bomb, "bomb.bin", firmware_limit);
    ASSERT_FALSE(inflated);
    EXPECT_EQ(inflated.error().message(), "bomb.bin in the zip inflates to more than its stated size");
}

TEST_F(ReleaseZips, EntryNamesNeverBecomePaths) {
    test_support::TempDir dir;
    // Python's zipfile takes an entry's name as plain text, apart from any file on disk, which
    // make_zip can't do. It encodes text as UTF-8, where \xe9 becomes two bytes: " climbing" adds
    // nine for 11, and " loader" seven for 9.
    const auto script = fmt::format(
        "import zipfile\n"
        "z = zipfile.ZipFile('{}', 'w')\n"
        "z.writestr('../../firmware-tbeam-2.5.0.mt.json', open('{}').read())\n"
        "z.writestr('../../firmware-tbeam-2.5.0.bin', '\\xe9 climbing')\n"
        "z.writestr('/abs/bleota.bin', '\\xe9 loader')\n"
        "z.close()\n",
        (dir / "evil.zip").string(), (dir / "manifest.json").string());
    // Written before the script runs, since the script reads it into the archive. It lists no
    // filesystem, and the zip has none.
    spit(dir / "manifest.json", manifest("tbeam", false));
    spit(dir / "make.py", script);
    ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir / "make.py").string()).c_str()), 0);
    const auto zip = bytes_of(slurp(dir / "evil.zip"));
    const auto before = std::filesystem::current_path();
    EXPECT_EQ(read(zip, "tbeam"), "firmware-tbeam-2.5.0.bin@0x10000=11 bleota.bin@0x250000=9 ");
    // Two levels above the temporary folder is where the ../../ names would lead if they were
    // followed from there.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path().parent_path() / "firmware-tbeam-2.5.0.bin"));
    EXPECT_FALSE(std::filesystem::exists(h.cache() / "firmware-tbeam-2.5.0.bin"));
    EXPECT_EQ(std::filesystem::current_path(), before);
}

}  // namespace
}  // namespace zorvi::firmware
