/*
 * Pins the protobuf wire codec for ToRadio messages to exact bytes and exact error texts. One
 * table of records with their hex drives two tests: the first encodes, measures, decodes and
 * encodes again, the second cuts the bytes short. Other tables feed hand-written bytes to
 * to_radio_decode and look at what the result encodes to, or at the text of its error. The last
 * tests call the MeshPacket functions directly, with a buffer or a Reader of their own. The tests
 * share only constants and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "hex.hpp"
#include "meshtastic/codec.hpp"

namespace zorvi::meshtastic {
namespace {

using test::hex;
using test::to_hex;

ToRadio with_packet(MeshPacket p) {
    ToRadio t;
    t.payload_variant.set_packet(std::move(p));
    return t;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One record and its wire form. make builds the record when a test asks for it, and bytes is
// spaced hex, so an empty string stands for a message of no bytes.
struct Golden {
    const char* name;
    std::function<ToRadio()> make;
    const char* bytes;
};

// Each record encodes to exactly these bytes, and the bytes decode to a record that encodes the
// same way again.
const Golden kGolden[] = {
    {"empty", [] { return ToRadio{}; }, ""},
    {"want_config_id 0", [] { ToRadio t; t.payload_variant.set_want_config_id(0); return t; }, "18 00"},
    {"want_config_id 69420", [] { ToRadio t; t.payload_variant.set_want_config_id(69420); return t; }, "18 AC 9E 04"},
    {"disconnect false", [] { ToRadio t; t.payload_variant.set_disconnect(false); return t; }, "20 00"},
    {"disconnect true", [] { ToRadio t; t.payload_variant.set_disconnect(true); return t; }, "20 01"},
    {"heartbeat nonce 0", [] { ToRadio t; t.payload_variant.set_heartbeat({}); return t; }, "3A 00"},
    {"heartbeat nonce 5", [] { ToRadio t; t.payload_variant.set_heartbeat({.nonce = 5}); return t; }, "3A 02 08 05"},
    {"empty packet", [] { return with_packet({}); }, "0A 00"},
    {"empty decoded", [] { MeshPacket p; p.payload_variant.set_decoded({}); return with_packet(p); }, "0A 02 22 00"},
    {"empty encrypted", [] { MeshPacket p; p.payload_variant.set_encrypted({}); return with_packet(p); }, "0A 02 2A 00"},
    {"rx_time present as 0", [] { MeshPacket p; p.rx_time = 0; return with_packet(p); }, "0A 05 3D 00 00 00 00"},
    {"rx_snr -0.0 left out", [] { MeshPacket p; p.rx_snr = -0.0f; return with_packet(p); }, "0A 00"},
    {"rx_snr NaN written",
     [] { MeshPacket p; p.rx_snr = std::numeric_limits<float>::quiet_NaN(); return with_packet(p); },
     "0A 05 45 00 00 C0 7F"},
    {"rx_snr 1.5", [] { MeshPacket p; p.rx_snr = 1.5f; return with_packet(p); }, "0A 05 45 00 00 C0 3F"},
    {"priority -1 in ten bytes", [] { MeshPacket p; p.priority = -1; return with_packet(p); },
     "0A 0B 58 FF FF FF FF FF FF FF FF FF 01"},
    {"rx_rssi -1 present", [] { MeshPacket p; p.rx_rssi = -1; return with_packet(p); },
     "0A 0B 60 FF FF FF FF FF FF FF FF FF 01"},
    {"unnamed portnum 600",
     [] { MeshPacket p; p.payload_variant.set_decoded({.portnum = 600}); return with_packet(p); },
     "0A 05 22 03 08 D8 04"},
    {"bitfield present as 0",
     [] { MeshPacket p; p.payload_variant.set_decoded({.bitfield = 0u}); return with_packet(p); },
     "0A 04 22 02 48 00"},
    {"full data",
     [] {
         // Sets the Data members that have a default to something else, so that each one is
         // written. Five of them are fixed 32-bit numbers, stored low byte first in four bytes
         // even for small values: dest 1 is 25 01 00 00 00. The Data comes to 38 bytes (26), and
         // its key and length make the packet 40 (28).
         Data d{.portnum = 1, .payload = text("hi"), .want_response = true, .dest = 1, .source = 2,
                .request_id = 3, .reply_id = 4, .emoji = 5, .bitfield = 1u, .xeddsa_signature = {0xEE}};
         MeshPacket p;
         p.payload_variant.set_decoded(d);
         return with_packet(p);
     },
     "0A 28 22 26 08 01 12 02 68 69 18 01 25 01 00 00 00 2D 02 00 00 00 35 03 00 00 00 3D 04 00 00 00"
     " 45 05 00 00 00 48 01 52 01 EE"},
    {"full packet",
     [] {
         // Fields go out by field number and not in the order they were set: the decoded choice is
         // field 4, so 22 06 stands between the channel and the id. From field 16 on a key takes
         // two bytes: public_key is 16 * 8 + 2 = 130, written 82 01. The fixed 32-bit from comes
         // out low byte first, as 44 33 22 11.
         MeshPacket p;
         p.from = 0x11223344;
         p.to = 0xFFFFFFFF;
         p.channel = 2;
         p.payload_variant.set_decoded({.portnum = 1, .payload = text("hi")});
         p.id = 0x01020304;
         p.hop_limit = 3;
         p.want_ack = true;
         p.public_key = {1};
         p.pki_encrypted = true;
         p.slot_parity = 2;
         return with_packet(p);
     },
     "0A 27 0D 44 33 22 11 15 FF FF FF FF 18 02 22 06 08 01 12 02 68 69 35 04 03 02 01 48 03 50 01"
     " 82 01 01 01 88 01 01 C0 01 02"},
    {"every packet key",
     [] {
         // Covers the packet fields that "full packet" leaves out, with small values that differ
         // where possible, so a swapped key would show. Keys turn from one byte to two between
         // hop_start, field 15 (78), and next_hop, field 18 (90 01).
         MeshPacket p;
         p.payload_variant.set_encrypted({0xAB});
         p.delayed = 1;
         p.via_mqtt = true;
         p.hop_start = 7;
         p.next_hop = 9;
         p.relay_node = 10;
         p.tx_after = 11;
         p.transport_mechanism = 5;
         p.xeddsa_signed = true;
         p.ack_proof_status = 3;
         return with_packet(p);
     },
     "0A 1B 2A 01 AB 68 01 70 01 78 07 90 01 09 98 01 0A A0 01 0B A8 01 05 B0 01 01 B8 01 03"},
    {"xmodem",
     [] { ToRadio t; t.payload_variant.set_xmodemPacket({.control = 1, .seq = 2, .crc16 = 3, .buffer = text("ab")}); return t; },
     "2A 0A 08 01 10 02 18 03 22 02 61 62"},
    {"mqtt with empty text choice",
     [] {
         // An empty text is still written, as 1A 00, because choosing the member is what counts
         // and not its value. An ordinary empty string such as an unset topic is left out, as the
         // next row shows.
         MqttClientProxyMessage m;
         m.topic = "t";
         m.retained = true;
         m.payload_variant.set_text("");
         ToRadio t;
         t.payload_variant.set_mqttClientProxyMessage(m);
         return t;
     },
     "32 07 0A 01 74 1A 00 20 01"},
    {"mqtt with data",
     [] {
         MqttClientProxyMessage m;
         m.payload_variant.set_data({1, 2});
         ToRadio t;
         t.payload_variant.set_mqttClientProxyMessage(m);
         return t;
     },
     "32 04 12 02 01 02"},
};

TEST(MeshtasticCodec, GoldenBytes) {
    for (const auto& g : kGolden) {
        SCOPED_TRACE(g.name);
        const ToRadio record = g.make();
        const Bytes expected = hex(g.bytes);
        const Bytes encoded = to_radio_encode(record);
        EXPECT_EQ(to_hex(encoded), to_hex(expected));
        // The measured length must agree with the bytes really written, since enclosing messages
        // put such a length in front of their content.
        EXPECT_EQ(to_radio_encoded_len(record), expected.size());

        auto decoded = to_radio_decode(expected);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        // Compares bytes and not records. That also works for the NaN row, where comparing the
        // values would fail because NaN is not equal to itself.
        EXPECT_EQ(to_hex(to_radio_encode(*decoded)), to_hex(expected));
    }
}

// Looks at the decoded values themselves, which a mere round trip would not show if encoder and
// decoder shared the same mistake.
TEST(MeshtasticCodec, DecodedValuesSurvive) {
    auto t = to_radio_decode(hex("0A 0B 58 FF FF FF FF FF FF FF FF FF 01"));
    ASSERT_TRUE(t.has_value());
    // The ten bytes hold 2^64 - 1; its low 32 bits read as a signed number give -1.
    EXPECT_EQ(t->payload_variant.packet()->priority, -1);

    t = to_radio_decode(hex("0A 05 22 03 08 D8 04"));
    ASSERT_TRUE(t.has_value());
    // D8 04 is 88 + 4 * 128 = 600. The port has no name in the enum and is kept as a plain number.
    EXPECT_EQ(t->payload_variant.packet()->payload_variant.decoded()->portnum, 600);

    t = to_radio_decode(hex("0A 05 3D 00 00 00 00"));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->payload_variant.packet()->rx_time, std::optional<std::uint32_t>(0));

    t = to_radio_decode(hex("18 00"));
    ASSERT_TRUE(t.has_value());
    // The value is 0, but the member was on the wire, so the choice is set. This is what tells it
    // from the empty input below, where nothing is chosen.
    EXPECT_EQ(t->payload_variant.which(), ToRadio::PayloadVariant::Case::want_config_id);

    t = to_radio_decode({});
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->payload_variant.has_value());
}

// Merging of repeated occurrences, one-of choices and unknown fields.
TEST(MeshtasticCodec, MergeRules) {
    // reencoded is what remains after merging, in the encoder's own form. For "decoded twice
    // merges", the two Data parts 08 01 and 18 01 end up in one Data of four bytes, and both
    // lengths are written anew. In the last row 98 00 is the key 18 padded to two bytes, which the
    // encoder writes in one.
    struct Case {
        const char* name;
        const char* input;
        const char* reencoded;
    };
    const Case cases[] = {
        // the same one-of member twice: a message merges field by field, a scalar takes the last
        {"packet twice merges", "0A 05 0D 01 00 00 00 0A 05 15 02 00 00 00", "0A 0A 0D 01 00 00 00 15 02 00 00 00"},
        {"packet twice overwrites a field", "0A 02 48 01 0A 02 48 02", "0A 02 48 02"},
        {"want_config_id twice", "18 01 18 02", "18 02"},
        // two different members: the second replaces the first
        {"packet then heartbeat", "0A 02 48 01 3A 00", "3A 00"},
        {"heartbeat then packet", "3A 02 08 05 0A 00", "0A 00"},
        {"decoded then encrypted", "0A 07 22 02 08 01 2A 01 AA", "0A 03 2A 01 AA"},
        {"encrypted then decoded", "0A 07 2A 01 AA 22 02 08 01", "0A 04 22 02 08 01"},
        {"decoded twice merges", "0A 08 22 02 08 01 22 02 18 01", "0A 06 22 04 08 01 18 01"},
        {"mqtt data then text", "32 06 12 01 AA 1A 01 62", "32 03 1A 01 62"},
        // unknown fields of every wire type between known ones are skipped and dropped
        {"unknown fields in a packet",
         "0A 28 0D 01 00 00 00 F0 01 05 F9 01 01 02 03 04 05 06 07 08 82 02 02 AA BB 8B 02 08 01 8C 02"
         " 95 02 01 02 03 04 15 02 00 00 00",
         "0A 0A 0D 01 00 00 00 15 02 00 00 00"},
        {"unknown fields in a ToRadio", "10 01 18 07 42 01 00 45 01 02 03 04", "18 07"},
        {"a key in more bytes than needed", "98 00 07", "18 07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = to_radio_decode(hex(c.input));
        ASSERT_TRUE(t.has_value()) << t.error().text();
        EXPECT_EQ(to_hex(to_radio_encode(*t)), to_hex(hex(c.reencoded)));
    }
}

// Writes n start tags and then n end tags, so the groups are nested and not side by side: n = 2
// with 43 and 44 gives 43 43 44 44. The strings passed in must end in a blank to keep the pairs
// apart.
std::string groups(int n, const char* start, const char* end) {
    std::string s;
    for (int i = 0; i < n; ++i) s += start;
    for (int i = 0; i < n; ++i) s += end;
    return s;
}

// A message names the path from the innermost field outwards, then the cause. A fault in a key, or
// in an unknown field, adds no name of its own: a bad key at the top has no path, and one inside a
// packet has only ToRadio.payload_variant.
TEST(MeshtasticCodec, DecodeErrors) {
    const std::string prefix = "failed to decode Protobuf message: ";
    // Some rows differ only in where a limit lies. "packet past the input" promises more bytes
    // than exist and underflows; in "Data past the end of its packet" the bytes exist, but the
    // packet is two bytes long, so its Data runs over that end and gets another error. A varint
    // has 63 bits after nine bytes, so its tenth may be 0 or 1 at most. 80 80 80 80 10 is 16 *
    // 2^28 = 4294967296, one more than a key can hold.
    struct Case {
        const char* name;
        std::string input;
        std::string text;
    };
    // Field 30 is not a MeshPacket field: its groups are skipped with the packet's budget of 99.
    const std::string packet_99_groups = groups(99, "F3 01 ", "F4 01 ");
    // Each group takes two bytes to open and two to close, so 100 of them are 400 bytes. That is
    // the length 90 03 in front of it in the table, 16 + 3 * 128; changing the number of groups
    // means changing that length.
    const std::string packet_100_groups = groups(100, "F3 01 ", "F4 01 ");
    const Case cases[] = {
        {"field number 0", "00", "invalid tag value: 0"},
        {"wire type 7", "0F", "invalid wire type value: 7"},
        {"wire type 6", "0E", "invalid wire type value: 6"},
        {"key above 32 bits", "80 80 80 80 10", "invalid key value: 4294967296"},
        {"key cut short", "80", "invalid varint"},
        {"tenth varint byte above 1", "18 FF FF FF FF FF FF FF FF FF 02", "ToRadio.payload_variant: invalid varint"},
        {"eleven-byte varint", "18 FF FF FF FF FF FF FF FF FF 81 00", "ToRadio.payload_variant: invalid varint"},
        {"varint cut short", "18 FF", "ToRadio.payload_variant: invalid varint"},
        {"Data.portnum length-delimited", "0A 04 22 02 0A 00",
         "Data.portnum: MeshPacket.payload_variant: ToRadio.payload_variant: "
         "invalid wire type: LengthDelimited (expected Varint)"},
        {"want_config_id as 32-bit", "1D 00 00 00 00",
         "ToRadio.payload_variant: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"packet as varint", "08 01", "ToRadio.payload_variant: invalid wire type: Varint (expected LengthDelimited)"},
        {"from as varint", "0A 02 08 01",
         "MeshPacket.from: ToRadio.payload_variant: invalid wire type: Varint (expected ThirtyTwoBit)"},
        {"from cut short", "0A 03 0D 01 02", "MeshPacket.from: ToRadio.payload_variant: buffer underflow"},
        {"rx_snr as 64-bit", "0A 09 41 00 00 00 00 00 00 00 00",
         "MeshPacket.rx_snr: ToRadio.payload_variant: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
        {"public_key past the input", "0A 03 82 01 05", "MeshPacket.public_key: ToRadio.payload_variant: buffer underflow"},
        {"encrypted as varint", "0A 02 28 01",
         "MeshPacket.payload_variant: ToRadio.payload_variant: invalid wire type: Varint (expected LengthDelimited)"},
        {"Data.dest as varint", "0A 04 22 02 20 01",
         "Data.dest: MeshPacket.payload_variant: ToRadio.payload_variant: invalid wire type: Varint (expected ThirtyTwoBit)"},
        {"Data.bitfield as 64-bit", "0A 0B 22 09 49 00 00 00 00 00 00 00 00",
         "Data.bitfield: MeshPacket.payload_variant: ToRadio.payload_variant: invalid wire type: SixtyFourBit (expected Varint)"},
        {"packet past the input", "0A 05 22", "ToRadio.payload_variant: buffer underflow"},
        {"Data past the end of its packet", "0A 02 22 05 12 03 61 62 63",
         "ToRadio.payload_variant: delimited length exceeded"},
        {"topic not UTF-8", "32 04 0A 02 C3 28",
         "MqttClientProxyMessage.topic: ToRadio.payload_variant: invalid string value: data is not UTF-8 encoded"},
        {"text not UTF-8", "32 04 1A 02 C3 28",
         "MqttClientProxyMessage.payload_variant: ToRadio.payload_variant: invalid string value: data is not UTF-8 encoded"},
        {"surrogate in text", "32 05 1A 03 ED A0 80",
         "MqttClientProxyMessage.payload_variant: ToRadio.payload_variant: invalid string value: data is not UTF-8 encoded"},
        {"retained as 32-bit", "32 05 25 00 00 00 00",
         "MqttClientProxyMessage.retained: ToRadio.payload_variant: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"nonce length-delimited", "3A 01 0A",
         "Heartbeat.nonce: ToRadio.payload_variant: invalid wire type: LengthDelimited (expected Varint)"},
        {"xmodem buffer past the input", "2A 02 22 05", "XModem.buffer: ToRadio.payload_variant: buffer underflow"},
        {"xmodem control as 32-bit", "2A 05 0D 00 00 00 00",
         "XModem.control: ToRadio.payload_variant: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"end group with none open", "44", "unexpected end group tag"},
        {"group closed by another number", "43 4C", "unexpected end group tag"},
        {"group never closed", "43", "invalid varint"},
        {"unknown 64-bit cut short", "41 01 02 03", "buffer underflow"},
        {"unknown length past the input", "42 05 01", "buffer underflow"},
        {"unknown field in a packet cut short", "0A 02 F5 01", "ToRadio.payload_variant: buffer underflow"},
        {"100 nested groups in a packet", "0A 90 03 " + packet_100_groups, "ToRadio.payload_variant: recursion limit reached"},
        {"101 nested groups", groups(101, "43 ", "44 "), "recursion limit reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = to_radio_decode(hex(c.input));
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().text(), prefix + c.text);
    }

    // The budget: 100 nested groups at the top, 99 inside a packet, are fine.
    EXPECT_TRUE(to_radio_decode(hex(groups(100, "43 ", "44 "))).has_value());
    // 99 groups are 396 bytes, hence 8C 03, which is 12 + 3 * 128.
    auto inner = to_radio_decode(hex("0A 8C 03 " + packet_99_groups));
    EXPECT_TRUE(inner.has_value()) << inner.error().text();
}

TEST(MeshtasticCodec, ErrorPairsInnermostFirst) {
    // Inside the Data, 0A is field 1 marked as length-delimited, whereas portnum is a varint. The
    // fault sits three messages deep, which gives the three context entries.
    auto t = to_radio_decode(hex("0A 04 22 02 0A 00"));
    ASSERT_FALSE(t.has_value());
    const auto& e = t.error();
    EXPECT_EQ(e.kind(), WireDecodeError::Kind::unexpected_wire_type);
    EXPECT_EQ(e.actual(), WireType::LengthDelimited);
    EXPECT_EQ(e.expected(), WireType::Varint);
    ASSERT_EQ(e.context().size(), 3u);
    // Message and field names are kept apart in each entry and joined here only to compare them.
    // Index 0 is where the fault was found, index 2 the outermost message.
    EXPECT_EQ(std::string(e.context()[0].message) + "." + e.context()[0].field, "Data.portnum");
    EXPECT_EQ(std::string(e.context()[2].message) + "." + e.context()[2].field, "ToRadio.payload_variant");
}

// Cutting a valid frame anywhere fails cleanly or decodes a shorter message, never more.
TEST(MeshtasticCodec, TruncationSweep) {
    for (const auto& g : kGolden) {
        const Bytes full = hex(g.bytes);
        // n stops short of the full size, so each round lacks at least one byte, and 0 stands for
        // empty input. Of 3A 02 08 05, the cuts at 1 to 3 bytes fail in the key's value, while the
        // cut at 0 gives an empty record of length 0.
        for (std::size_t n = 0; n < full.size(); ++n) {
            auto t = to_radio_decode(std::span(full.data(), n));
            if (t.has_value()) {
                // The table's bytes are already in the encoder's shortest form, so a decoded
                // prefix can't need more room than the prefix itself. More than n would mean that
                // the decoder had made up content.
                EXPECT_LE(to_radio_encoded_len(*t), n) << g.name << " cut at " << n;
            }
        }
    }
}

TEST(MeshtasticCodec, EncodeRawAndFieldAppend) {
    MeshPacket p;
    p.id = 7;
    Bytes out = {0xFF};
    // Appends to the buffer without clearing it, which the FF in front shows, and writes the
    // fields alone: 35 is the key of id, followed by 7 in four bytes.
    mesh_packet_encode_raw(p, out);
    EXPECT_EQ(to_hex(out), "FF 35 07 00 00 00");
    // Adds what the raw form lacks: the key 0A, field 1 as length-delimited, and the length 05.
    // mesh_packet_encoded_len below counts only the five bytes of content.
    mesh_packet_encode_field(1, p, out);
    EXPECT_EQ(to_hex(out), "FF 35 07 00 00 00 0A 05 35 07 00 00 00");
    EXPECT_EQ(mesh_packet_encoded_len(p), 5u);
}

TEST(MeshtasticCodec, MergeReadsOneOccurrenceIntoARecord) {
    // Starts at the length, as the caller has already read the key. The 05 covers the field from;
    // the last 07 lies beyond it and stands for whatever follows in the input.
    const Bytes in = hex("05 0D 01 00 00 00 07");
    Reader r(in.data(), in.size());
    MeshPacket p;
    p.to = 9;
    ASSERT_TRUE(mesh_packet_merge(WireType::LengthDelimited, p, r, kDepthBudget).has_value());
    // The record is filled on top of what it held: from comes from the bytes, while to, which they
    // don't mention, keeps its 9. The reader stops at the end of the five bytes, with one left.
    EXPECT_EQ(p.from, 1u);
    EXPECT_EQ(p.to, 9u);
    EXPECT_EQ(r.remaining(), 1u);

    Reader again(in.data(), in.size());
    // Same bytes and a fresh reader, so the refusal comes from the wire type the caller hands over
    // and not from the content.
    auto s = mesh_packet_merge(WireType::Varint, p, again, kDepthBudget);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind_text(), "invalid wire type: Varint (expected LengthDelimited)");
}

}  // namespace
}  // namespace zorvi::meshtastic
