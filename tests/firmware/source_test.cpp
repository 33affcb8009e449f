/*
 * Turns flash requests into prepared firmware and checks what comes out: a list of images with
 * their offsets, or a single UF2 file. Picked files are judged by extension, name and content;
 * releases are downloaded from the Harness's host as their manifest directs, by board family, mcu
 * and flash mode. The Sources fixture runs the request and flattens the result or error into one
 * string, so that tables of cases can compare it directly. Progress reports pile up in the Harness
 * across calls, so tests count differences or clear them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "firmware/source.hpp"
#include "harness.hpp"

namespace zorvi::firmware {
namespace {

using radio::BoardFamily;
using testing::bytes_of;
using testing::Harness;
using testing::run;
using testing::spit;

// The braces fill FlashRequest by position. A picked file names no board.
FlashRequest picked(const std::filesystem::path& path, FlashMode mode = FlashMode::update) {
    return FlashRequest{"/dev/ttyUSB0", source::File{path.string()}, mode, false, std::nullopt, std::nullopt,
                        std::nullopt};
}

// The version carries a v here, while the host serves the files under /2.5.0/.
FlashRequest release(std::optional<std::string> board, FlashMode mode = FlashMode::update) {
    return FlashRequest{"/dev/ttyUSB0", source::Release{"v2.5.0"}, mode, false, std::nullopt, std::move(board),
                        std::nullopt};
}

// The head is the two little-endian magic words that start a UF2 block; its first four bytes read
// "UF2" and a newline. The rest stays zero, including the end of the block where the format has a
// third magic word, so acceptance here rests on the head and the size. Sizes under 8 get no head,
// as the copy would run past the string.
std::string uf2_bytes(std::size_t size, bool magic = true) {
    std::string data(size, '\0');
    if (magic && size >= 8) {
        const unsigned char head[8] = {0x55, 0x46, 0x32, 0x0A, 0x57, 0x51, 0x5D, 0x9E};
        std::copy(head, head + 8, data.begin());
    }
    return data;
}

struct Outcome {
    std::string text;   // "name@offset label" per image, "uf2 name", or the error sentence
    std::size_t reports = 0;
};

class Sources : public ::testing::Test {
protected:
    Outcome open(const FlashRequest& request, BoardFamily family = BoardFamily::Esp32) {
        // Taken before the call, so that reports counts this call's progress and not that of
        // earlier calls in the same test.
        const auto before = h.progress().size();
        auto got = run(open_firmware_source(h.context, request, family));
        Outcome out;
        out.reports = h.progress().size() - before;
        if (!got) {
            out.text = got.error().message();
        } else if (const auto* images = std::get_if<std::vector<FlashImage>>(&*got)) {
            // Offsets print with their prefix: 65536 becomes 0x10000 and zero becomes 0x0. Each
            // image ends in a semicolon, the last one too.
            for (const auto& i : *images) out.text += fmt::format("{}@{:#x} {};", i.file.name, i.offset, i.label);
        } else {
            out.text = "uf2 " + std::get<Uf2Image>(*got).name;
        }
        return out;
    }
    Harness h;
};

TEST_F(Sources, PickedFilesAreCheckedByTheirKind) {
    const auto d = h.dir.path();
    // 0xE9 is the first byte of an ESP32 image. The space after it is needed: without it the hex
    // escape would swallow the letter a, and the f of factory below.
    spit(d / "FIRMWARE.BIN", "\xE9 app");
    spit(d / "Board.Factory.BIN", "\xE9 factory");
    spit(d / "empty.bin", "");
    spit(d / "text.bin", "not an image");
    // One byte short of a 512-byte UF2 block, against exactly one block in the next file.
    spit(d / "short.uf2", uf2_bytes(511));
    spit(d / "block.UF2", uf2_bytes(512));
    spit(d / "wrong.uf2", uf2_bytes(512, false));
    spit(d / "fw.hex", ":00000001FF");
    struct Case {
        const char* file;
        FlashMode mode;
        const char* outcome;
        std::size_t reports;
    };
    // Extensions match in either case, and the .factory.bin ending alone sets the offset to 0x0.
    // The last two rows fix an order: fw.hex exists and is refused for its kind, while gone.hex
    // fails as unreadable before its kind matters.
    const Case cases[] = {
        {"FIRMWARE.BIN", FlashMode::update, "FIRMWARE.BIN@0x10000 firmware;", 1},
        {"FIRMWARE.BIN", FlashMode::full,
         "A full install needs the .factory.bin file. FIRMWARE.BIN is an app-only image: choose Update, or pick the "
         "factory file.",
         0},
        {"Board.Factory.BIN", FlashMode::update, "Board.Factory.BIN@0x0 firmware;", 0},
        {"Board.Factory.BIN", FlashMode::full, "Board.Factory.BIN@0x0 firmware;", 0},
        {"empty.bin", FlashMode::update, "empty.bin doesn't look like an ESP32 firmware image", 0},
        {"text.bin", FlashMode::update, "text.bin doesn't look like an ESP32 firmware image", 0},
        {"short.uf2", FlashMode::update, "short.uf2 isn't a valid UF2 file", 0},
        {"block.UF2", FlashMode::full, "uf2 block.UF2", 0},
        {"wrong.uf2", FlashMode::update, "wrong.uf2 isn't a valid UF2 file", 0},
        {"fw.hex", FlashMode::update, "Zorvi can flash .bin, .uf2 and .zip firmware files", 0},
        {"gone.hex", FlashMode::update, "Couldn't read gone.hex: No such file or directory", 0},
    };
    for (const auto& c : cases) {
        auto got = open(picked(d / c.file, c.mode));
        EXPECT_EQ(got.text, c.outcome) << c.file;
        EXPECT_EQ(got.reports, c.reports) << c.file;
    }
    // The first case is the first to report, so the front entry is its notice about the app-only
    // image.
    EXPECT_EQ(h.progress().front(),
              (FlashProgress{FlashStage::prepare, "Flashing an app-only image at 0x10000; the OTA loader is left as it is.",
                             std::nullopt, std::nullopt}));
}

TEST_F(Sources, APickedFileOverTheLimitIsRefusedBeforeItIsRead) {
    const auto path = h.dir / "huge.bin";
    // A valid first byte, so that size is the one reason left for a refusal.
    spit(path, "\xE9");
    std::filesystem::resize_file(path, firmware_limit + 1);  // sparse: nothing is really written
    EXPECT_EQ(open(picked(path)).text, "huge.bin is larger than the 64 MiB Zorvi takes as a firmware file");
}

// The files text is an argument, not a format string, so its braces stay single while those of the
// outer text are doubled. The app states 300 bytes and the factory image 400; the bodies served
// must have these lengths. The other files state no size.
std::string esp32_manifest(std::string_view mcu, bool uf2) {
    std::string files = R"({"name":"firmware-b-2.5.0.bin","part_name":"app0","bytes":300},
        {"name":"firmware-b-2.5.0.factory.bin","bytes":400},{"name":"bleota.bin","part_name":"app1"},
        {"name":"littlefs-b-2.5.0.bin","part_name":"spiffs"})";
    if (uf2) files += R"(,{"name":"firmware-b-2.5.0.uf2"})";
    return fmt::format(R"({{"version":"2.5.0","mcu":"{}","files":[{}],"part":[
        {{"name":"app0","type":"app","subtype":"ota_0","offset":"0x10000","size":"1"}},
        {{"name":"app1","type":"app","subtype":"ota_1","offset":"0x250000","size":"1"}},
        {{"name":"spiffs","type":"data","subtype":"spiffs","offset":"0x300000","size":"1"}}]}})",
                       mcu, files);
}

TEST_F(Sources, TheRouteFollowsTheFamilyAndTheManifestsMcu) {
    // Body lengths follow the manifest: 400 bytes for the factory image, 300 for the others.
    for (const char* name : {"firmware-b-2.5.0.bin", "firmware-b-2.5.0.factory.bin", "bleota.bin",
                             "littlefs-b-2.5.0.bin", "firmware-b-2.5.0.uf2"})
        h.host.put(fmt::format("/2.5.0/{}", name), std::string(name).ends_with(".factory.bin") ? std::string(400, 'f')
                                                                                               : std::string(300, 'x'));
    struct Case {
        const char* name;
        BoardFamily family;
        const char* mcu;
        bool uf2;
        const char* outcome;
    };
    // A known family settles the route: Esp32 gives images even with mcu nrf52840, and Nrf52 gives
    // the UF2 even with mcu ESP32. With an unknown family the mcu decides, so esp32s3 leads to
    // images although a UF2 is listed.
    const Case cases[] = {
        {"unknown family, esp32s3", BoardFamily::Unknown, "esp32s3", true,
         "firmware-b-2.5.0.bin@0x10000 firmware;bleota.bin@0x250000 update loader;"},
        {"rp2040 without a uf2", BoardFamily::Rp2040, "rp2040", false, "This build has no UF2 file"},
        {"rp2040 with one", BoardFamily::Rp2040, "rp2040", true, "uf2 firmware-b-2.5.0.uf2"},
        {"esp32 family whatever the mcu", BoardFamily::Esp32, "nrf52840", true,
         "firmware-b-2.5.0.bin@0x10000 firmware;bleota.bin@0x250000 update loader;"},
        {"mcu compared case-sensitively", BoardFamily::Nrf52, "ESP32", true, "uf2 firmware-b-2.5.0.uf2"},
    };
    for (const auto& c : cases) {
        // Each case replaces the manifest at the same address. The host is asked before the cache,
        // so the copy of the previous case isn't used.
        h.host.put("/2.5.0/firmware-b-2.5.0.mt.json", esp32_manifest(c.mcu, c.uf2));
        EXPECT_EQ(open(release("b"), c.family).text, c.outcome) << c.name;
    }
    EXPECT_EQ(open(release(std::nullopt)).text, "Choose which board this is first");
    // An empty board is not a missing one: it goes on as a name, which leaves two spaces in the
    // sentence. The first 28 characters end just before the reason in parentheses.
    EXPECT_EQ(open(release("")).text.substr(0, 28), "No  build in firmware 2.5.0 ");
}

TEST_F(Sources, ThreeImagesClimbInThirds) {
    h.host.put("/2.5.0/firmware-b-2.5.0.mt.json", esp32_manifest("esp32", false));
    h.host.put("/2.5.0/firmware-b-2.5.0.factory.bin", std::string(400, 'f'));
    h.host.put("/2.5.0/bleota.bin", std::string(300, 'l'));
    // Neither the host nor the manifest gives this one's size.
    h.host.put("/2.5.0/littlefs-b-2.5.0.bin", test_support::ReleaseHost::Reply{.body = std::string(300, 's'), .no_length = true});
    // A full install takes the factory image at 0x0 in place of the app at 0x10000, and adds the
    // filesystem.
    ASSERT_EQ(open(release("b", FlashMode::full)).text,
              "firmware-b-2.5.0.factory.bin@0x0 firmware;bleota.bin@0x250000 update loader;"
              "littlefs-b-2.5.0.bin@0x300000 filesystem;");
    // NAN marks a message not seen yet; zero wouldn't do, since it is a real first percentage.
    struct Span {
        float first = NAN, last = NAN;
    };
    std::map<std::string, Span> by_message;
    for (const auto& p : h.progress()) {
        ASSERT_EQ(p.stage, FlashStage::prepare);
        ASSERT_TRUE(p.percent);
        // The message names the image and its place in the row, so it serves as the key for that
        // image's first and last percentage.
        auto& s = by_message[p.message];
        if (std::isnan(s.first)) s.first = *p.percent;
        s.last = *p.percent;
    }
    ASSERT_EQ(by_message.size(), 3u);
    const auto& one = by_message["Downloading firmware (1/3)"];
    const auto& two = by_message["Downloading update loader (2/3)"];
    const auto& three = by_message["Downloading filesystem (3/3)"];
    // With three images, the first covers 0 to 33.33 percent and the second 33.33 to 66.67, so the
    // figure doesn't fall back when the next download starts.
    EXPECT_GE(one.first, 0.0f);
    EXPECT_NEAR(one.last, 100.0f / 3, 0.01);
    EXPECT_GE(two.first, one.last);
    EXPECT_NEAR(two.last, 200.0f / 3, 0.01);
    EXPECT_NEAR(three.first, 200.0f / 3, 0.01);  // no size known: the image's starting value throughout
    EXPECT_NEAR(three.last, 200.0f / 3, 0.01);

    // A UF2 download without a total reports 0 until it ends.
    h.host.put("/2.5.0/firmware-b-2.5.0.mt.json", esp32_manifest("rp2040", true));
    h.host.put("/2.5.0/firmware-b-2.5.0.uf2", test_support::ReleaseHost::Reply{.body = std::string(300, 'u'), .no_length = true});
    // The thirds reported above would fail the exact comparison in the loop below.
    h.reports.clear();
    ASSERT_EQ(open(release("b"), BoardFamily::Rp2040).text, "uf2 firmware-b-2.5.0.uf2");
    // A single UF2 file also has no (1/1) count in its message.
    for (const auto& p : h.progress()) EXPECT_EQ(p, (FlashProgress{FlashStage::prepare, "Downloading firmware", 0.0f, std::nullopt}));
}

}  // namespace
}  // namespace zorvi::firmware
