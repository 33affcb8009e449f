// The ROM bootloader client against the simulated chip on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "flash/esp32_serial.hpp"
#include "flash/rom_flasher.hpp"

namespace zorvi::flash {
namespace {

using namespace fixture;
using namespace ::testing;
using firmware::FlashStage;

// Runs the flasher end to end against a simulated chip. Each test sets up a chip, connects to it,
// usually writes images through write_esp32_images, and then judges the outcome by the requests
// the chip logged, the flash it holds, the progress reports a Recorder kept or the exact error
// sentence. Faults, slow erases and ignored syncs are set on the simulator, so failing paths take
// the same route as good ones. Connecting sends requests of its own, so the order of connecting,
// arming a fault and counting requests matters.
constexpr std::uint32_t mib = 1u << 20;

// Byte i is i * 31 + seed cut to eight bits, so seed 1 gives 1, 32, 63 and so on. As 31 is odd,
// the values repeat only after 256 bytes, and a shift by a few bytes shows up in a comparison.
// Different seeds keep the images of one test apart.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return b;
}

FlashImage image(const char* label, std::uint32_t offset, std::vector<std::uint8_t> data) {
    FlashImage i;
    i.label = label;
    i.offset = offset;
    i.data = std::move(data);
    return i;
}

// A failed connection is recorded as a test failure and comes back as null, so callers must assert
// on the pointer before using it. An empty baud asks for no change of rate.
std::unique_ptr<Flasher> connected(sim::RomBootloader& chip, std::optional<std::uint32_t> baud = 460800,
                                   RomOptions rom = {}) {
    auto options = lines_to(chip);
    options.rom = rom;
    auto f = connect_esp32(chip.port(), usb_of(chip), false, baud, options);
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    return f ? std::move(*f) : nullptr;
}

TEST(RomFlasher, ReadsEachChipsNameAndItsFlashSize) {
    for (const char* name : {"esp32", "esp32s2", "esp32s3", "esp32c3"}) {
        SCOPED_TRACE(name);
        // 8 MiB differs from the 4 MiB of a chip made with default settings, so a size that was
        // assumed instead of read would fail here.
        sim::RomBootloader chip({.chip = name, .flash_size = 8 * mib});
        auto f = connected(chip);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->chip_name(), name);
        // The cast is to a reference, so it throws, and the test fails, if the connection produced
        // another kind of flasher.
        EXPECT_EQ(dynamic_cast<RomFlasher&>(*f).flash_size(), 8 * mib);
    }
}

TEST(RomFlasher, BaudRateMovesOnlyWhenAsked) {
    for (std::optional<std::uint32_t> baud : {std::optional<std::uint32_t>(460800), std::optional<std::uint32_t>()}) {
        sim::RomBootloader chip;
        auto f = connected(chip, baud);
        ASSERT_TRUE(f);
        // With 460800 asked for, the host side must have moved there; with nothing asked for, it
        // must still be at 115200.
        EXPECT_EQ(chip.host_baud(), baud.value_or(115200));
        // Every request after the change reached the chip at its new rate.
        EXPECT_EQ(chip.garbled(), 0);
        Recorder r;
        // The connection alone carries only short requests, so an image of 5000 bytes is sent as
        // well before the garbled count is read again.
        ASSERT_TRUE(write_esp32_images(r.publisher(), *f, {image("firmware", 0x10000, pattern(5000, 1))}, false));
        EXPECT_EQ(chip.garbled(), 0);
    }
}

// Puts the low byte of each word first: 0x10000 becomes 00 00 01 00.
Bytes le_words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

TEST(RomFlasher, TheWriteOfOneImageAsTheChipLogsIt) {
    for (const char* name : {"esp32", "esp32c3"}) {
        SCOPED_TRACE(name);
        sim::RomBootloader chip({.chip = name});
        auto f = connected(chip);
        ASSERT_TRUE(f);
        // Connecting has already put requests in the log, so only those after this count belong to
        // the write.
        const auto before = chip.requests().size();
        auto data = pattern(2500, 6);  // three blocks, the last one padded
        Recorder r;
        ASSERT_TRUE(write_esp32_images(r.publisher(), *f, {image("firmware", 0x10000, data)}, false));
        auto all = chip.requests();
        std::vector<sim::RomRequest> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // One begin, three data blocks, one MD5 question and one end. A repeated block or an extra
        // command would change the count, and the fixed indexes below rely on it.
        ASSERT_EQ(got.size(), 6u);
        // Erase size, blocks, block size, offset; the later chips add a word for encryption.
        Bytes begin = std::string_view(name) == "esp32" ? le_words({2500, 3, 1024, 0x10000})
                                                        : le_words({2500, 3, 1024, 0x10000, 0});
        EXPECT_EQ(got[0].opcode, 0x02);
        EXPECT_EQ(got[0].payload, begin);
        for (std::uint32_t seq = 0; seq < 3; ++seq) {
            const auto& d = got[1 + seq];
            EXPECT_EQ(d.opcode, 0x03);
            // Four header words (length, sequence number, two zeroes) come before the block, which
            // has its full 1024 bytes even when the image ends inside it.
            ASSERT_EQ(d.payload.size(), 16u + 1024);
            EXPECT_EQ(Bytes(d.payload.begin(), d.payload.begin() + 16), le_words({1024, seq, 0, 0}));
            // Starting from 0xFF leaves the padding in place behind the copied bytes. The last
            // block gets 2500 - 2048 = 452 bytes of image and 572 of padding, while its length
            // word still says 1024.
            Bytes block(1024, 0xFF);
            std::size_t n = std::min<std::size_t>(1024, data.size() - seq * 1024);
            std::copy_n(data.begin() + seq * 1024, n, block.begin());
            EXPECT_EQ(Bytes(d.payload.begin() + 16, d.payload.end()), block);
            // The sum runs over the padded block but not over the 16 header bytes.
            std::uint8_t sum = 0xEF;
            for (auto b : block) sum ^= b;
            EXPECT_EQ(d.checksum, sum);
        }
        EXPECT_EQ(got[4].opcode, 0x13);
        // 2500 is already a multiple of four, so the MD5 is asked for over exactly the image and
        // leaves out the 572 padding bytes of the last block.
        EXPECT_EQ(got[4].payload, le_words({0x10000, 2500, 0, 0}));
        EXPECT_EQ(got[5].opcode, 0x04);
        EXPECT_EQ(got[5].payload, le_words({1}));  // stay in the loader: the lines restart it
    }
}

TEST(RomFlasher, SyncIsRetriedUntilTheChipAnswers) {
    sim::RomBootloader chip({.ignored_syncs = 3});
    ASSERT_TRUE(connected(chip));
    auto requests = chip.requests();
    // Three ignored, then one answered (a slow answer on a loaded machine may cost another).
    EXPECT_GE(std::ranges::count(requests, op::sync, &sim::RomRequest::opcode), 4);
}

TEST(RomFlasher, ImagesLandByteForBytePaddedToWholeWords) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        sim::RomBootloader chip({.chip = "esp32s3"});
        // The flash starts as zeroes, so a 0xFF found behind an image must come from the erase or
        // the padding and not from a chip that was blank to begin with.
        chip.fill_flash(0x00);
        RomOptions rom;
        rom.compress = compress;
        auto f = connected(chip, 460800, rom);
        ASSERT_TRUE(f);
        // No length is a multiple of four: 4097 and 70001 leave three bytes to pad, and 3 leaves
        // one.
        std::vector<FlashImage> images = {image("update loader", 0x0, pattern(4097, 3)),
                                          image("firmware", 0x10000, pattern(70001, 5)),
                                          image("filesystem", 0x300000, pattern(3, 7))};
        Recorder r;
        ASSERT_TRUE(write_esp32_images(r.publisher(), *f, images, false));
        auto flash = chip.flash();
        for (const auto& i : images) {
            SCOPED_TRACE(i.label);
            EXPECT_TRUE(std::equal(i.data.begin(), i.data.end(), flash.begin() + i.offset));
            // Rounds up to the next multiple of four, 4097 to 4100 and 3 to 4. The assertion below
            // keeps the padding loop from passing without having looked at a byte.
            std::size_t padded = (i.data.size() + 3) / 4 * 4;
            ASSERT_GT(padded, i.data.size());
            for (std::size_t k = i.data.size(); k < padded; ++k) EXPECT_EQ(flash[i.offset + k], 0xFF) << k;
        }
        auto reports = r.reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().stage, FlashStage::reboot);
        EXPECT_EQ(reports.back().message, "Written and checked. Restarting the radio.");
    }
}

TEST(RomFlasher, FullInstallErasesEverythingFirstAndAnUpdateNothingMore) {
    for (std::uint32_t size : {4 * mib, 8 * mib}) {
        SCOPED_TRACE(size);
        sim::RomBootloader chip({.flash_size = size});
        chip.fill_flash(0x00);
        auto f = connected(chip);
        ASSERT_TRUE(f);
        bool checked = false, all_erased = false;
        Recorder r;
        auto publish = r.publisher([&](const firmware::FlashProgress& p) {
            // The flash is looked at once, at the first report that begins with "Writing". Any
            // later look would already find image bytes and could not tell whether the whole chip
            // had been erased.
            if (!checked && p.message.starts_with("Writing")) {
                checked = true;
                auto flash = chip.flash();
                all_erased = std::ranges::all_of(flash, [](auto b) { return b == 0xFF; });
            }
        });
        auto data = pattern(9000, 9);
        ASSERT_TRUE(write_esp32_images(publish, *f, {image("firmware", 0x10000, data)}, true));
        EXPECT_TRUE(checked);
        EXPECT_TRUE(all_erased);
        std::vector<float> erase;
        // A report without a percentage counts as -1, which breaks either the expected 0 at the
        // front or the rising order.
        for (const auto& p : r.reports())
            if (p.message == "Erasing the radio's flash (this can take a minute)") erase.push_back(p.percent.value_or(-1));
        ASSERT_GE(erase.size(), 3u);
        EXPECT_EQ(erase.front(), 0.0f);
        EXPECT_EQ(erase.back(), 100.0f);
        EXPECT_TRUE(std::ranges::is_sorted(erase));
        // Sorted order alone would accept a value that stands still until the end, so the second
        // report must be lower than the last but one. With three reports these are the same
        // element, so in effect at least four are needed.
        EXPECT_LT(erase[1], erase[erase.size() - 2]);
    }

    sim::RomBootloader chip;
    chip.fill_flash(0x00);
    auto f = connected(chip);
    ASSERT_TRUE(f);
    Recorder r;
    auto data = pattern(9000, 9);
    ASSERT_TRUE(write_esp32_images(r.publisher(), *f, {image("firmware", 0x10000, data)}, false));
    auto flash = chip.flash();
    // Only the sectors under the image were erased.
    const std::size_t end = 0x10000 + 3 * 0x1000;
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x10000, [](auto b) { return b == 0x00; }));
    // 9000 bytes reach into a third sector of 4096, so the erased range ends at 0x13000 and the
    // 3288 bytes behind the image read 0xFF. The checks before and after this one show that the
    // old zeroes survive on both sides.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x10000 + data.size(), flash.begin() + end, [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(flash.begin() + end, flash.end(), [](auto b) { return b == 0x00; }));
    for (const auto& p : r.reports()) EXPECT_FALSE(p.message.starts_with("Erasing")) << p.message;
}

TEST(RomFlasher, WhatTheChipGetsWrongFailsTheWrite) {
    struct Case {
        const char* name;
        std::function<void(sim::RomBootloader&)> fault;
        // Only the start of the message is compared, because the MD5 sentences go on with text
        // that the table leaves out.
        std::string sentence;
    };
    const Case cases[] = {
        {"a block corrupted on the way", [](auto& c) { c.corrupt_next_block(); },
         "What the radio holds at 0x10000 is not what was written (MD5 "},
        {"a wrong MD5", [](auto& c) { c.report_wrong_md5(true); },
         "What the radio holds at 0x10000 is not what was written (MD5 "},
        {"an error status", [](auto& c) { c.fail_next(op::flash_data, 0x08); },
         "The ESP32 bootloader refused FLASH_DATA: writing the flash failed (error 0x08)"},
        {"a dropped answer", [](auto& c) { c.drop_next_answer(op::flash_begin); },
         "The ESP32 bootloader did not answer FLASH_BEGIN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RomBootloader chip;
        RomOptions rom;
        // The dropped answer is noticed only when this wait runs out, so it sets how long that
        // case takes.
        rom.command_wait = std::chrono::milliseconds(2000);
        auto f = connected(chip, 460800, rom);
        ASSERT_TRUE(f);
        // Armed after connecting, so that the connection succeeds and the fault strikes the write.
        c.fault(chip);
        Recorder r;
        auto written = write_esp32_images(r.publisher(), *f, {image("firmware", 0x10000, pattern(6000, 2))}, false);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().message().starts_with(c.sentence)) << written.error().message();
        // A failed write must not announce a restart, since that stage is what a successful write
        // ends with.
        for (const auto& p : r.reports()) EXPECT_NE(p.stage, FlashStage::reboot);
    }
}

TEST(RomFlasher, EraseWaitsGrowWithTheSize) {
    sim::RomBootloader chip;
    chip.slow_erase(std::chrono::milliseconds(3000));  // per MiB
    RomOptions rom;
    // Erasing 1 MiB takes the simulated chip 3000 ms, twice this wait. The answer to FLASH_BEGIN
    // is in time only if the allowance per MiB is counted too.
    rom.command_wait = std::chrono::milliseconds(1500);
    rom.erase_wait_per_mib = std::chrono::milliseconds(20000);
    auto f = connected(chip, 460800, rom);
    ASSERT_TRUE(f);
    Recorder r;
    EXPECT_TRUE(write_esp32_images(r.publisher(), *f, {image("firmware", 0, pattern(mib, 4))}, false));

    // The same erase under a fixed wait gives up.
    sim::RomBootloader slow;
    slow.slow_erase(std::chrono::milliseconds(3000));
    // Without the allowance only the 1500 ms are left, which run out halfway through the same
    // erase.
    rom.erase_wait_per_mib = std::chrono::milliseconds(0);
    auto g = connected(slow, 460800, rom);
    ASSERT_TRUE(g);
    auto written = write_esp32_images(r.publisher(), *g, {image("firmware", 0, pattern(mib, 4))}, false);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "The ESP32 bootloader did not answer FLASH_BEGIN");
}

TEST(RomFlasher, AChipNeverInDownloadModeIsReported) {
    sim::RomBootloader chip;
    chip.never_download(true);
    auto options = lines_to(chip);
    options.rom.sync_tries = 3;
    options.rom.sync_wait = std::chrono::milliseconds(100);
    // Calls connect_esp32 directly, because connected() would record the expected failure as a
    // failure of the test.
    auto f = connect_esp32(chip.port(), usb_of(chip), false, 460800, options);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "The radio's ESP32 bootloader did not answer");
}

TEST(RomFlasher, AnImageBeyondTheFlashIsRefusedBeforeWriting) {
    sim::RomBootloader chip;
    auto f = connected(chip);
    ASSERT_TRUE(f);
    Recorder r;
    // The image starts inside the flash, at 0x3FFFF8, but its 16 bytes end 8 past the 4 MiB mark.
    // The check must therefore look at the end of an image and not just its offset.
    auto written = write_esp32_images(r.publisher(), *f, {image("firmware", 4 * mib - 8, pattern(16, 1))}, false);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "The image for 0x3ffff8 does not fit in the radio's 4 MiB of flash");
}

}  // namespace
}  // namespace zorvi::flash
