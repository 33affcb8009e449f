// The bootloader's packet format: framing, checksums, answers and their status tails.
#include <gtest/gtest.h>

#include "flash/rom_protocol.hpp"

namespace zorvi::flash {
namespace {

// Checks the packet layer on bytes held in memory, with no port or chip involved. Payloads go
// through slip_encode and back through SlipDecoder, command packets are compared with literal
// bytes, and parse_response gets handwritten answers along with the tail length its caller has to
// know. The last test covers the chip table and the flash size taken from an id. decode_all
// expects exactly one packet in a stream; if none comes out, it records a failure and returns an
// empty payload.
Bytes decode_all(const Bytes& stream) {
    SlipDecoder d;
    d.feed(stream);
    auto p = d.next();
    EXPECT_TRUE(p.has_value());
    EXPECT_FALSE(d.next().has_value());
    return p.value_or(Bytes{});
}

TEST(Slip, AwkwardPayloadsRoundTrip) {
    struct Case {
        const char* name;
        Bytes payload;
    };
    // 0xC0 and 0xDB are the bytes that need escaping, and runs of 300 make every payload byte grow
    // to two. 0xDC and 0xDD have a meaning only after 0xDB, so they appear both alone and right
    // behind it.
    const Case cases[] = {
        {"plain", {0x01, 0x02, 0x03}},
        {"all END", Bytes(300, 0xC0)},
        {"all ESC", Bytes(300, 0xDB)},
        {"END ESC pairs", {0xC0, 0xDB, 0xDB, 0xC0, 0xDC, 0xDD}},
        {"escape codes alone", {0xDC, 0xDD, 0xDB, 0xDC}},
        {"every byte", [] {
             Bytes b;
             for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes framed = slip_encode(c.payload);
        EXPECT_EQ(framed.front(), 0xC0);
        EXPECT_EQ(framed.back(), 0xC0);
        // No END inside the frame.
        EXPECT_EQ(std::count(framed.begin() + 1, framed.end() - 1, 0xC0), 0);
        EXPECT_EQ(decode_all(framed), c.payload);
    }
    // The literal bytes pin down which code stands for which: 0xC0 becomes DB DC and 0xDB becomes
    // DB DD. A round trip alone would also pass if encoder and decoder had both swapped them.
    EXPECT_EQ(slip_encode(Bytes{0xC0, 0xDB}), (Bytes{0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}));
}

TEST(Slip, DecoderSkipsNoiseSplitsStreamsAndDropsBadEscapes) {
    SlipDecoder d;
    Bytes boot_text = {'r', 's', 't', ':', 0x0A};
    Bytes stream = boot_text;
    for (const Bytes& p : {Bytes{1, 2}, Bytes{0xDB, 0xC0}}) {
        auto f = slip_encode(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // A packet with an escape that means nothing, then a good one sharing its END.
    stream.insert(stream.end(), {0xC0, 0x05, 0xDB, 0x01, 0xC0, 0x07, 0xC0});
    // Fed a byte at a time, as a slow port delivers it.
    for (auto b : stream) d.feed(std::span(&b, 1));
    // The boot text before the first END is gone. Two ENDs meet where one frame follows another,
    // and no empty packet may come out between them.
    EXPECT_EQ(d.next(), (Bytes{1, 2}));
    EXPECT_EQ(d.next(), (Bytes{0xDB, 0xC0}));
    // The 0x05 is lost together with its bad escape DB 01. The END after it closes that packet and
    // also opens the one holding 0x07, so the decoder must recover at that very byte.
    EXPECT_EQ(d.next(), (Bytes{0x07}));
    EXPECT_FALSE(d.next());
}

TEST(RomPackets, ChecksumIsSeededXor) {
    EXPECT_EQ(rom_checksum({}), 0xEF);
    EXPECT_EQ(rom_checksum(Bytes{0xEF}), 0x00);
    // The three bytes combine to 0x07, which gives 0xE8 with the seed.
    EXPECT_EQ(rom_checksum(Bytes{0x01, 0x02, 0x04}), 0xEF ^ 0x07);
    EXPECT_EQ(rom_checksum(Bytes(1024, 0xFF)), 0xEF);  // an even count of equal bytes cancels
    // With an odd count one 0xFF is left over, and 0xEF ^ 0xFF is 0x10.
    EXPECT_EQ(rom_checksum(Bytes(1023, 0xFF)), 0x10);
}

TEST(RomPackets, CommandLayout) {
    Bytes payload{0xAA, 0xBB, 0xCC};
    // A zero marks a request, then come the opcode, the payload length in two bytes and the
    // checksum in four, both low byte first. The checksum is passed in and not worked out from the
    // payload.
    EXPECT_EQ(command_packet(op::flash_data, payload, 0x12),
              (Bytes{0x00, 0x03, 0x03, 0x00, 0x12, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));
    Bytes sync = sync_payload();
    ASSERT_EQ(sync.size(), 36u);
    EXPECT_EQ((Bytes(sync.begin(), sync.begin() + 4)), (Bytes{0x07, 0x07, 0x12, 0x20}));
    // Four fixed bytes and 32 times 0x55 make up the 36.
    EXPECT_TRUE(std::all_of(sync.begin() + 4, sync.end(), [](auto b) { return b == 0x55; }));
}

TEST(RomPackets, AnswersWithFourAndTwoByteStatusTails) {
    struct Case {
        const char* name;
        Bytes packet;
        std::size_t tail;
        RomResponse expected;
    };
    // The length field counts the data and the status tail together: "data before the tail" says 6
    // for two data bytes and four of tail, so the tail has to be cut from the end. The value is
    // read low byte first, 83 1D F0 00 giving 0x00F01D83.
    const Case cases[] = {
        {"register value, ROM tail",
         {0x01, 0x0A, 0x04, 0x00, 0x83, 0x1D, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00},
         4,
         {0x0A, 0x00F01D83, {}, 0, 0}},
        {"register value, short tail", {0x01, 0x0A, 0x02, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00}, 2, {0x0A, 9, {}, 0, 0}},
        {"data before the tail",
         {0x01, 0x13, 0x06, 0x00, 0, 0, 0, 0, 'a', 'b', 0x00, 0x00, 0x00, 0x00},
         4,
         {0x13, 0, {'a', 'b'}, 0, 0}},
        {"failure, ROM tail", {0x01, 0x03, 0x04, 0x00, 0, 0, 0, 0, 0x01, 0x07, 0x00, 0x00}, 4, {0x03, 0, {}, 1, 7}},
        {"failure, short tail", {0x01, 0x03, 0x02, 0x00, 0, 0, 0, 0, 0x01, 0x08}, 2, {0x03, 0, {}, 1, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_response(c.packet, c.tail);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(RomPackets, BrokenAnswersAreRefused) {
    struct Case {
        const char* name;
        Bytes packet;
        const char* sentence;
    };
    // A first byte of 0x00 marks a request, and three bytes cannot hold the header of eight. Next,
    // a length of 8 is claimed where 4 bytes follow. In the last case the length of 2 is true, but
    // it is less than the tail.
    const Case cases[] = {
        {"a request", {0x00, 0x08, 0x00, 0x00, 0, 0, 0, 0}, "The ESP32 bootloader sent something that is not an answer"},
        {"too short", {0x01, 0x08, 0x00}, "The ESP32 bootloader sent something that is not an answer"},
        {"length says more", {0x01, 0x08, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
         "The ESP32 bootloader's answer to SYNC has the wrong length"},
        {"no room for the tail", {0x01, 0x0A, 0x02, 0x00, 0, 0, 0, 0, 0, 0},
         "The ESP32 bootloader's answer to READ_REG has the wrong length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tail length decides the last case: a packet of that same shape is accepted in the
        // test above, where the tail is two bytes.
        auto r = parse_response(c.packet, 4);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.sentence);
    }
}

TEST(RomPackets, ErrorStatusBecomesASentence) {
    EXPECT_EQ(status_sentence(op::flash_data, 0x07),
              "The ESP32 bootloader refused FLASH_DATA: the data's checksum did not match (error 0x07)");
    EXPECT_EQ(status_sentence(op::flash_begin, 0x06),
              "The ESP32 bootloader refused FLASH_BEGIN: it could not carry out the request (error 0x06)");
    // An opcode or error without a known name falls back to its number in hex, so the sentence
    // still says what happened.
    EXPECT_EQ(status_sentence(0x55, 0x42),
              "The ESP32 bootloader refused command 0x55: an unknown error (error 0x42)");
}

TEST(RomChips, MagicValuesAndFlashIds) {
    struct Case {
        std::uint32_t magic;
        const char* name;
    };
    for (auto [magic, name] : {Case{0x00F01D83, "esp32"}, Case{0x000007C6, "esp32s2"}, Case{0x00000009, "esp32s3"},
                               Case{0x6921506F, "esp32c3"}, Case{0x1B31506F, "esp32c3"}, Case{0x4361606F, "esp32c3"}}) {
        auto chip = chip_by_magic(magic);
        ASSERT_TRUE(chip) << name;
        EXPECT_EQ(chip->name, name);
        // Three magic values belong to esp32c3, and each must lead to the same entry that a lookup
        // by name gives.
        EXPECT_EQ(chip_by_name(name), chip);
    }
    EXPECT_FALSE(chip_by_magic(0xFFF0C101));  // the older 8266, not written here
    // The third byte is the size as a power of two: 0x16 is 22, giving 4 MiB, and 0x17 gives 8
    // MiB. The lower bytes differ between the two ids without affecting the size.
    EXPECT_EQ(flash_size_from_jedec(0x1640EF), 4u << 20);
    EXPECT_EQ(flash_size_from_jedec(0x17400B), 8u << 20);
    // Neither 0xFF nor 0 in the size byte is a usable power, so the result is empty instead of a
    // made-up size.
    EXPECT_FALSE(flash_size_from_jedec(0xFF40EF));
    EXPECT_FALSE(flash_size_from_jedec(0));
}

}  // namespace
}  // namespace zorvi::flash
