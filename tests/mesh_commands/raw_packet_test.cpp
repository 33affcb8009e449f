// Hand-made packets: the payload's decoding and limits without a radio, then the packets as the
// simulated radio decodes them with libprotobuf.
#include <gtest/gtest.h>

#include "mesh_commands/raw_packet.hpp"
#include "on_radio.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;
using nlohmann::json;
namespace pb = ::meshtastic;

// The tests compare the whole message, so the ellipsis has to stay the single character U+2026;
// three dots would not match.
const std::string admin_refused =
    "Admin packets can't be sent from here. Use Radio settings or the command line (meshtastic --set \u2026).";

// One row for the decoder. An empty error means the decoding must succeed and give bytes;
// otherwise only the error text is compared and bytes stays unused. So "hex empty" is a success
// with no bytes, not a row someone forgot to fill in.
struct PayloadCase {
    const char* name;
    std::string payload;
    const char* encoding;
    std::vector<std::uint8_t> bytes;  // when `error` is empty
    std::string error;
};

TEST(RawPayload, DecodesEachEncodingOrSaysWhy) {
    const std::vector<PayloadCase> cases = {
        {"hex with colon and space", "0A: 0b 0c", "hex", {0x0a, 0x0b, 0x0c}, ""},
        {"hex with 0x prefix", "0x0A: 0b 0c", "hex", {0x0a, 0x0b, 0x0c}, ""},
        {"hex with unicode spaces", "0a\u00A00b\u30000c\t\r\n", "hex", {0x0a, 0x0b, 0x0c}, ""},
        {"hex upper-case X prefix", "0X0A0b0c", "hex", {}, "That isn't valid hex"},
        {"hex odd length", "0a0", "hex", {}, "Hex needs two digits per byte"},
        {"hex sign", "+1", "hex", {}, "That isn't valid hex"},
        {"hex non-ASCII, even bytes", "\u00e9", "hex", {}, "That isn't valid hex"},
        {"hex non-ASCII, odd bytes", "a\u00e9", "hex", {}, "Hex needs two digits per byte"},
        {"hex empty", "", "hex", {}, ""},
        {"base64 padded", " AQI= \n", "base64", {0x01, 0x02}, ""},
        {"base64 without padding", "AQI", "base64", {}, "That isn't valid base64"},
        {"base64 non-zero trailing bits", "AQJ=", "base64", {}, "That isn't valid base64"},
        {"base64 url alphabet", "-_8=", "base64", {}, "That isn't valid base64"},
        {"text as it is", " hi\u00e9 ", "text", {' ', 'h', 'i', 0xc3, 0xa9, ' '}, ""},
        {"encoding is case-sensitive", "00", "HEX", {}, "Unknown encoding"},
        {"other encoding", "00", "binary", {}, "Unknown encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_raw_payload(c.payload, c.encoding);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.bytes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// Builds a valid broadcast in the form read_raw_packet takes, without a hopLimit member. Tests
// change single members of the result, so a refusal can be put down to that one change.
json packet(json payload, const char* encoding, std::int32_t port = 256) {
    return {{"to", 0xFFFFFFFFu}, {"channel", 0}, {"port", port}, {"payload", std::move(payload)},
            {"encoding", encoding}, {"wantAck", false}, {"wantResponse", false}};
}

// Folds both stages into one string. Only a refusal by the reader gets the "argument: " prefix, so
// an expected text without it also shows that the object was readable and that send_raw_packet did
// the refusing.
std::string send_error(const radio::Radio& radio, const json& value) {
    auto p = read_raw_packet(value);
    if (!p) return "argument: " + p.error().message();
    auto r = run(send_raw_packet(radio, *p));
    return r ? "ok" : r.error().message();
}

// The radio has no connection, so a valid packet ends in "No radio connected". The 233-byte row
// gets that far, which proves its length was accepted; the other rows stop earlier with their own
// message, and so show that those checks come before the connection is looked up.
TEST(RawPacketChecks, RefuseBeforeTheRadioIsAsked) {
    const radio::Radio no_radio;
    const struct {
        const char* name;
        json value;
        std::string error;
    } cases[] = {
        {"admin port", packet("", "text", 6), admin_refused},
        {"233 bytes reach the radio check", packet(std::string(233, 'a'), "text"), "No radio connected"},
        {"234 bytes", packet(std::string(234, 'a'), "text"), "Too long: 234 bytes (at most 233 fit in a packet)"},
        {"bad hex", packet("zz", "hex"), "That isn't valid hex"},
        {"unknown encoding", packet("", "bin"), "Unknown encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send_error(no_radio, c.value), c.error);
    }
}

TEST(RawPacketChecks, ReadsTheObjectOrTheArrayAndRefusesWrongTypes) {
    auto full = packet("hi", "text");
    full["hopLimit"] = 2;
    full["extra"] = "ignored";
    auto p = read_raw_packet(full);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->to, 0xFFFFFFFFu);
    EXPECT_EQ(p->hop_limit, std::optional<std::uint32_t>(2));
    // The array form gives the members by position, in the order packet() lists them, with the hop
    // limit last. A null there reads as no hop limit.
    auto array = read_raw_packet(json::array({5, 1, 1, "x", "text", true, false, nullptr}));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->channel, 1u);
    EXPECT_TRUE(array->want_ack);
    EXPECT_EQ(array->hop_limit, std::nullopt);

    auto missing = packet("hi", "text");
    missing.erase("wantResponse");
    auto negative = packet("hi", "text");
    negative["to"] = -1;
    auto stringly = packet("hi", "text");
    stringly["wantAck"] = "yes";
    // In order: a required member left out, a negative number for an unsigned member, a string for
    // a bool, a value that is neither object nor array, and an array that is too short.
    for (const auto& bad : {missing, negative, stringly, json("packet"), json::array({1, 2})})
        EXPECT_FALSE(read_raw_packet(bad)) << bad.dump();
}

// Sets the radio's own hop limit to 5, a value that differs from the cap of 7 and from the limits
// the test asks for, so the packet shows which source was used.
sim::RadioModel hop_limit_five() {
    auto m = standard_model();
    for (auto& c : m.config)
        if (c.has_lora()) c.mutable_lora()->set_hop_limit(5);
    return m;
}

// googletest builds the fixture anew for each test, so scripted acknowledgements and sent packets
// don't carry over. The value given to send must be readable, because *p is used even after a
// failed EXPECT_TRUE.
struct RawOnRadio : ::testing::Test {
    OnRadio rig{hop_limit_five()};
    Result<std::uint32_t> send(json value, std::chrono::milliseconds timeout = raw_ack_timeout) {
        auto p = read_raw_packet(value);
        EXPECT_TRUE(p);
        return run(send_raw_packet(rig.radio, *p, timeout));
    }
};

// Covers three ways to give the hop limit: 9 is cut to 7, null takes the radio's 5, and 0 is sent
// as 0 instead of being taken for "not set".
TEST_F(RawOnRadio, SendsTheBytesWithTheHopLimitCappedOrTheRadiosOwn) {
    auto capped = packet("0x01:02 ff", "hex", 256);
    capped["to"] = remote;
    capped["channel"] = 1;
    capped["wantResponse"] = true;
    capped["hopLimit"] = 9;
    auto first = send(capped);
    ASSERT_TRUE(first) << first.error().message();
    auto own_limit = packet("hello", "text", 256);
    own_limit["hopLimit"] = nullptr;
    auto second = send(own_limit);
    ASSERT_TRUE(second) << second.error().message();
    auto zero = packet("", "text", 256);
    zero["hopLimit"] = 0;
    ASSERT_TRUE(send(zero));

    // Each send returns before the next one starts, so the packets can be matched to the calls by
    // index.
    auto sent = rig.wait_sent_on(pb::PRIVATE_APP, 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].id(), *first);
    EXPECT_EQ(sent[0].to(), remote);
    EXPECT_EQ(sent[0].channel(), 1u);
    EXPECT_EQ(sent[0].decoded().payload(), std::string("\x01\x02\xff"));
    EXPECT_TRUE(sent[0].decoded().want_response());
    EXPECT_FALSE(sent[0].want_ack());
    EXPECT_EQ(sent[0].hop_limit(), 7u);
    EXPECT_EQ(sent[0].hop_start(), 7u);
    EXPECT_EQ(sent[1].id(), *second);
    EXPECT_EQ(sent[1].to(), 0xFFFFFFFFu);
    EXPECT_EQ(sent[1].decoded().payload(), "hello");
    EXPECT_EQ(sent[1].hop_limit(), 5u);
    EXPECT_EQ(sent[1].hop_start(), 5u);
    EXPECT_EQ(sent[2].hop_limit(), 0u);
    // Ids are odd and stay below 2^31, whatever the packet holds, and a raw packet is not marked
    // as a reply.
    for (const auto& p : sent) {
        EXPECT_EQ(p.id() % 2, 1u);
        EXPECT_LT(p.id(), 0x80000000u);
        EXPECT_EQ(p.decoded().reply_id(), 0u);
    }
}

TEST_F(RawOnRadio, WantAckWaitsForTheAcknowledgementOrTheTimeOut) {
    auto acked = packet("ping", "text", 256);
    acked["to"] = remote;
    acked["wantAck"] = true;
    auto id = send(acked);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(rig.wait_sent_on(pb::PRIVATE_APP, 1).at(0).want_ack());

    // The script covers the next packet only; the first send above was acknowledged. The message
    // gives whole seconds, so the 200 ms used here to keep the test short reads as "0s".
    rig.sim.script_next_ack(sim::AckScript::silence());
    auto silent = send(acked, std::chrono::milliseconds(200));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "No acknowledgement within 0s");
}

// A session that only records what it was asked to send.
struct RecordingSession : radio::Session {
    // Both hold the arguments of the latest send_and_await_ack call and are overwritten by the
    // next one.
    std::chrono::milliseconds timeout{};
    bool wait = false;
    link::Outgoing frames() const override { return {}; }
    bool shut_down() override { return false; }
    Status queue_to_radio(link::Bytes) override { return {}; }
    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes, std::uint32_t, std::uint32_t,
                                                             std::uint32_t, std::chrono::milliseconds) override {
        co_return fail("unused");
    }
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket, std::chrono::milliseconds t, bool w) override {
        timeout = t;
        wait = w;
        co_return Status{};
    }
    asio::awaitable<std::uint32_t> hop_limit() override { co_return 3; }
    // The raw send succeeds in the test below although the number is unknown here, so it doesn't
    // depend on it.
    asio::awaitable<std::optional<std::uint32_t>> my_node_num() override { co_return std::nullopt; }
    asio::awaitable<radio::RadioState> snapshot() override { co_return radio::RadioState{}; }
    std::optional<std::string> tcp_host() const override { return std::nullopt; }
};

// The 60 s are handed over in both rounds; only the flag follows wantAck. A session therefore has
// to go by the flag and not by a zero timeout. The fake answers at once, so nobody waits.
TEST(RawPacketWait, AsksTheSessionToWaitSixtySecondsOnlyWithWantAck) {
    radio::Radio radio;
    auto session = std::make_shared<RecordingSession>();
    radio.set_connection({radio::TcpTarget{"127.0.0.1", 1}, session, std::make_shared<std::atomic<bool>>(false)});
    for (bool want_ack : {true, false}) {
        auto value = packet("x", "text");
        value["wantAck"] = want_ack;
        ASSERT_TRUE(run(send_raw_packet(radio, *read_raw_packet(value))));
        EXPECT_EQ(session->wait, want_ack);
        EXPECT_EQ(session->timeout, std::chrono::milliseconds(60'000));
    }
}

}  // namespace
}  // namespace zorvi::mesh_commands
