/*
 * Pins the exact text that packets, port numbers and parsed numbers turn into, and the counting of
 * received packets by port and by minute. The tests need no store, session or radio: one helper
 * builds a packet in memory, the test adjusts single fields, and the result goes straight to the
 * formatter, parser or counter. Expected values are whole strings, JSON included, so a change in
 * spacing, member order or number format fails here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "mesh/packet_stats.hpp"
#include "mesh/packet_text.hpp"

namespace zorvi::mesh {
namespace {

// Port and payload go into the decoded variant. A test that wants an encrypted packet replaces
// that variant afterwards, and the port then no longer shows in the line.
meshtastic::MeshPacket packet(std::uint32_t from, std::uint32_t to, std::int32_t port, std::string payload) {
    meshtastic::MeshPacket p;
    p.from = from;
    p.to = to;
    auto& d = p.payload_variant.set_decoded();
    d.portnum = port;
    d.payload.assign(payload.begin(), payload.end());
    return p;
}

TEST(PacketLine, Pieces) {
    auto text = packet(26, 0xFFFFFFFF, 1, "hi");
    text.rx_snr = 6.25f;
    text.rx_rssi = -80;
    // Hops travelled are start minus limit: 3 - 2 gives the "hops 1" in the expected line.
    text.hop_start = 3;
    text.hop_limit = 2;
    auto position = packet(26, 1, 3, std::string(23, 'x'));
    auto encrypted = packet(26, 1, 0, "");
    encrypted.channel = 2;
    encrypted.payload_variant.set_encrypted({1, 2, 3});
    encrypted.rx_snr = -0.5f;
    auto odd_port = packet(26, 1, 300, "ab");
    odd_port.hop_limit = 5;  // hop_start 0: never shows hops
    // An RSSI of 0 counts as not reported, so the expected line has no rssi part.
    odd_port.rx_rssi = 0;
    // The length 5 covers "seq " and the single byte 0xFF. Range test payloads are shown as text,
    // and the invalid byte comes out as U+FFFD.
    auto range = packet(26, 1, 66, std::string("seq \xff", 5));
    range.hop_start = 2;
    range.hop_limit = 5;  // hop limit larger: 0 hops

    struct Row {
        const char* name;
        meshtastic::MeshPacket p;
        const char* line;
    };
    const Row rows[] = {
        {"text", text, "!0000001a → ^all ch 0 TEXT_MESSAGE_APP \"hi\" snr 6.25 rssi -80 hops 1"},
        {"position", position, "!0000001a → !00000001 ch 0 POSITION_APP (23 bytes)"},
        {"encrypted", encrypted, "!0000001a → !00000001 ch 2 encrypted snr -0.5"},
        {"unknown port", odd_port, "!0000001a → !00000001 ch 0 300 (2 bytes)"},
        {"range test, invalid UTF-8", range, "!0000001a → !00000001 ch 0 RANGE_TEST_APP \"seq \xEF\xBF\xBD\" hops 0"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_packet_line(r.p), r.line) << r.name;
}

TEST(PacketLine, NumbersAndNames) {
    EXPECT_EQ(format_number(7.0f), "7.0");
    EXPECT_EQ(format_number(-3.0f), "-3.0");
    EXPECT_EQ(format_number(6.25f), "6.25");
    // 6.1 has no exact binary form; the shortest text that stands for the float is expected, not
    // 6.0999999.
    EXPECT_EQ(format_number(6.1f), "6.1");
    EXPECT_EQ(format_number(std::nanf("")), "NaN");
    EXPECT_EQ(format_number(-INFINITY), "-inf");
    EXPECT_EQ(i32_to_text(-1), "-1");
    // The two lists probe both sides of gaps in the known ports: 13 is known and 14 is not, 38 is
    // and 39 is not.
    for (int port : {0, 13, 32, 38, 64, 79, 112, 256, 257, 511}) EXPECT_TRUE(port_num_known(port)) << port;
    for (int port : {-1, 14, 31, 39, 63, 80, 300, 512}) EXPECT_FALSE(port_num_known(port)) << port;
    EXPECT_EQ(port_name(67), "TELEMETRY_APP");
    EXPECT_EQ(port_name(70), "TRACEROUTE_APP");
    EXPECT_EQ(port_name(511), "MAX");
    EXPECT_EQ(port_key(300), "PORT_300");
}

TEST(TextRules, TrimAndNumbers) {
    // Trimming goes by Unicode white space: the leading bytes are U+3000 and the trailing ones
    // U+00A0. The space between the words stays.
    EXPECT_EQ(trim_space("\xE3\x80\x80 \thi there\xC2\xA0\n"), "hi there");
    EXPECT_EQ(trim_space("\xE2\x80\x8B"), "\xE2\x80\x8B") << "a zero-width space is not white space";
    struct Row {
        const char* text;
        std::optional<std::uint32_t> value;
        const char* error;
    };
    const Row rows[] = {{"42", 42, ""},
                        {"+3", 3, ""},
                        {"4294967295", 4294967295u, ""},
                        {"", std::nullopt, "cannot parse integer from empty string"},
                        {"+", std::nullopt, "invalid digit found in string"},
                        {"-1", std::nullopt, "invalid digit found in string"},
                        {"1 ", std::nullopt, "invalid digit found in string"},
                        {"4294967296", std::nullopt, "number too large to fit in target type"}};
    for (const auto& r : rows) {
        auto v = parse_u32(r.text);
        if (r.value) {
            // No row expects 0, so the fallback turns an unwanted parse error into a mismatch.
            EXPECT_EQ(v.value_or(0), *r.value) << r.text;
        } else {
            ASSERT_FALSE(v) << r.text;
            EXPECT_EQ(v.error().message(), r.error) << r.text;
        }
    }
}

TEST(PacketStatsCount, CountsOtherNodesPerPortAndMinute) {
    constexpr std::int64_t start = 1'700'000'040'000;  // a minute start
    PacketCounter counter(start);
    EXPECT_EQ(packet_stats_json(counter.snapshot()),
              R"({"since":1700000040000,"total":0,"encrypted":0,"viaMqtt":0,"byPort":{},"perMinute":[]})");

    auto own = packet(9, 1, 1, "x");
    auto nobody = packet(0, 1, 1, "x");
    auto text = packet(5, 1, 1, "x");
    auto mqtt = packet(5, 1, 300, "x");
    mqtt.via_mqtt = true;
    auto encrypted = packet(5, 1, 1, "");
    encrypted.payload_variant.set_encrypted({1});
    counter.count(own, 9, start);
    counter.count(nobody, 9, start);
    counter.count(text, 9, start);
    counter.count(mqtt, 9, start + 10'000);
    // Encrypted packets count in the total and their minute but not in byPort, since their port
    // can't be read. Packets from node 9 itself and from node 0 are left out, which makes the
    // total 3.
    counter.count(encrypted, 9, start + 60'000);  // the next minute
    EXPECT_EQ(packet_stats_json(counter.snapshot()),
              R"({"since":1700000040000,"total":3,"encrypted":1,"viaMqtt":1,"byPort":{"PORT_300":1,)"
              R"("TEXT_MESSAGE_APP":1},"perMinute":[[1700000040000,2],[1700000100000,1]]})");

    // The two earlier minutes now lie 61 and 60 minutes back and both drop out, while the total
    // runs on from 3 to 4.
    counter.count(text, 9, start + 61 * 60'000);
    auto later = counter.snapshot();
    ASSERT_EQ(later.per_minute.size(), 1u) << "an hour later only the new minute stays";
    EXPECT_EQ(later.total, 4u);
}

}  // namespace
}  // namespace zorvi::mesh
