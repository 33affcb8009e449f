/*
 * Checks how a board manifest and an install mode become a list of images to write, and how the
 * offsets in that manifest are read. The table test builds variants of one typical manifest,
 * passes each to choose_images, and compares either the placed images or the exact error text.
 * Images are compared as name, label and numeric offset, in order. The second test covers
 * parse_hex_u32 by itself, which explains why some offset spellings in the first test count as
 * unreadable.
 */
#include <gtest/gtest.h>

#include "firmware/manifest.hpp"

namespace zorvi::firmware {
namespace {

// The MD5 and the size stay absent because choosing images needs neither. Leaving out the part
// gives a file that can be recognised only by its name.
ManifestFile file(std::string name, std::optional<std::string> part = std::nullopt) {
    return ManifestFile{std::move(name), std::nullopt, std::nullopt, std::move(part)};
}

// The second and fifth fields are the same for every partition, even the spiffs one, so expected
// results can depend only on the name, subtype and offset given here.
Partition partition(std::string name, std::string subtype, std::string offset) {
    return Partition{std::move(name), "app", std::move(subtype), std::move(offset), "0x10000"};
}

// The baseline for the cases: three files name their partition through part, while the factory
// file names none because a full install puts it at offset 0. Each variant changes its own copy.
BoardManifest typical() {
    BoardManifest m;
    m.version = "2.5.0";
    m.mcu = "esp32";
    m.files = {file("firmware-B-V.bin", "app0"), file("firmware-B-V.factory.bin"), file("bleota.bin", "app1"),
               file("littlefs-B-V.bin", "spiffs")};
    m.part = {partition("app0", "ota_0", "0x10000"), partition("app1", "ota_1", "0x250000"),
              partition("spiffs", "spiffs", "0x300000")};
    return m;
}

struct Placed {
    std::string name;
    std::string label;
    std::uint32_t offset;
    friend bool operator==(const Placed&, const Placed&) = default;
};

// A failed result gives an empty list, so callers have to check for success before they compare.
std::vector<Placed> placed(const Result<std::vector<ChosenImage>>& chosen) {
    std::vector<Placed> out;
    if (chosen)
        for (const auto& c : *chosen) out.push_back({c.file.name, c.label, c.offset});
    return out;
}

TEST(ChooseImages, PlacesEachImageAsTheManifestSays) {
    // With no partitions, an update still places the app at 0x10000 and a full install places the
    // factory file at 0. The loader and the filesystem have no default offset and are left out.
    auto no_part = typical();
    no_part.part.clear();
    auto capital_x = typical();
    capital_x.part[0].offset = "0X10000";
    capital_x.part[0].name = "app0";
    // If the capital X were accepted, the app would land at 0x20000, so the expected 0x10000 can
    // only come from the fallback.
    capital_x.part[0].offset = "0X20000";  // unreadable: the update falls back to 0x10000
    // The loader has no such fallback: with its offset unreadable, bleota.bin drops out and the
    // firmware is the only image expected.
    capital_x.part[1].offset = "0X250000";
    auto only_factory = typical();
    only_factory.files = {file("firmware-B-V.factory.bin")};
    auto by_names = typical();
    // No file names a part and no partition has a usual name, so matching must go by file name and
    // subtype. The filesystem is listed first here yet expected last, which shows that the
    // result's order does not follow the manifest's.
    by_names.files = {file("littlefs-B-V.bin"), file("mt-esp32-ota.bin"), file("firmware-B-V.factory.bin"),
                      file("firmware-B-V.bin")};
    by_names.part = {partition("other", "ota_0", "0x20000"), partition("other1", "ota_1", "0x260000"),
                     partition("data", "spiffs", "0x310000")};
    BoardManifest empty = typical();
    empty.files.clear();

    struct Case {
        const char* name;
        BoardManifest manifest;
        bool full;
        std::vector<Placed> images;
        // Null means the choice must succeed and images is compared; otherwise images is ignored
        // and this text must match exactly.
        const char* error;
    };
    const Case cases[] = {
        {"update", typical(), false,
         {{"firmware-B-V.bin", "firmware", 0x10000}, {"bleota.bin", "update loader", 0x250000}}, nullptr},
        {"full install", typical(), true,
         {{"firmware-B-V.factory.bin", "firmware", 0},
          {"bleota.bin", "update loader", 0x250000},
          {"littlefs-B-V.bin", "filesystem", 0x300000}},
         nullptr},
        {"update without part", no_part, false, {{"firmware-B-V.bin", "firmware", 0x10000}}, nullptr},
        {"full without part", no_part, true, {{"firmware-B-V.factory.bin", "firmware", 0}}, nullptr},
        {"capital X offsets", capital_x, false, {{"firmware-B-V.bin", "firmware", 0x10000}}, nullptr},
        {"only a factory file, update", only_factory, false, {}, "The manifest lists no app image"},
        {"only a factory file, full", only_factory, true, {{"firmware-B-V.factory.bin", "firmware", 0}}, nullptr},
        {"files found by name and partitions by subtype", by_names, true,
         {{"firmware-B-V.factory.bin", "firmware", 0},
          {"mt-esp32-ota.bin", "update loader", 0x260000},
          {"littlefs-B-V.bin", "filesystem", 0x310000}},
         nullptr},
        {"app by name at the ota_0 offset", by_names, false,
         {{"firmware-B-V.bin", "firmware", 0x20000}, {"mt-esp32-ota.bin", "update loader", 0x260000}}, nullptr},
        {"no files, update", empty, false, {}, "The manifest lists no app image"},
        {"no files, full", empty, true, {}, "The manifest lists no factory image"},
    };
    for (const auto& c : cases) {
        auto chosen = choose_images(c.manifest, c.full);
        if (c.error) {
            ASSERT_FALSE(chosen) << c.name;
            EXPECT_EQ(chosen.error().message(), c.error) << c.name;
        } else {
            // The streamed operands are evaluated only if the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message();
            EXPECT_EQ(placed(chosen), c.images) << c.name;
        }
    }
}

TEST(ParseHexU32, ReadsHexadecimalTextThatFits) {
    // Repeated 0x prefixes and a leading plus are accepted, and leading zeros do not count towards
    // the width: twelve digits ending in 10 still give 0x10. 0x100000000 is one past the largest
    // 32-bit value and gives nothing, as does a prefix or sign without digits.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"0x10000", 0x10000},   {"10000", 0x10000},      {"+ff", 0xFF},          {"0xFFFFFFFF", 0xFFFFFFFFu},
        {"0x0x10", 0x10},       {"000000000010", 0x10},  {"0x100000000", std::nullopt},
        {"", std::nullopt},     {"0x", std::nullopt},    {"+", std::nullopt},    {"-1", std::nullopt},
        {"0X10", std::nullopt}, {"12g", std::nullopt},   {"0x+", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_hex_u32(text), value) << '"' << text << '"';
}

}  // namespace
}  // namespace zorvi::firmware
