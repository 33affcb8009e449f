/*
 * Runs whole command lines for the GPIO, listen and reply options against a fake session, and
 * checks the printed lines, the final status and the packets sent. The fixture's run() parses the
 * words, spawns the command on a private io_context and drives it until it has no more work. Tests
 * feed the radio side through the session's hooks or on_line, queueing packets at a known point
 * and then ending the stream so that a long-running option stops. Time comes from the fixture's
 * own clock, so no test sleeps. Two plain tests cover the pin mask parser and the reply text
 * directly.
 */
#include "script/exec/long_running.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <functional>
#include <string>
#include <vector>

#include "mesh/mesh.hpp"
#include "script/args/parse.hpp"
#include "support/fake_session.hpp"
#include "tools/gpio/gpio.hpp"

using namespace zorvi;
using namespace zorvi::script;
using meshtastic::HardwareMessage;

namespace {

constexpr std::uint32_t own_num = 0x0a1b2c3d;
// The same number as "!0000abcd" in the command lines, where it is written as eight hex digits.
constexpr std::uint32_t gpio_node = 0x0000abcd;

// Records every packet handed to it; `on_send` lets a test answer as the mesh would.
class RecordingSession : public test_support::FakeSession {
public:
    std::vector<meshtastic::MeshPacket> sent;
    // Runs after the packet is recorded and before the send succeeds, so whatever it queues on
    // from_radio is already there when the command goes on.
    std::function<void(const meshtastic::MeshPacket&)> on_send;
    // Left unset, request() fails as if the connection had closed.
    std::function<Result<meshtastic::MeshPacket>()> answer;

    // Acknowledges at once and ignores the timeout, so these tests don't cover a missing ack.
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket packet, std::chrono::milliseconds,
                                               bool) override {
        sent.push_back(packet);
        if (on_send) on_send(packet);
        co_return Status{};
    }
    // Gets the parts of a packet, not a packet, and builds one from them so that tests can inspect
    // both kinds of sending through sent. Just the destination, channel, port and payload are
    // filled in; the other fields keep their defaults.
    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes payload, std::uint32_t port, std::uint32_t to,
                                                            std::uint32_t channel, std::chrono::milliseconds) override {
        meshtastic::MeshPacket asked;
        asked.to = to;
        asked.channel = channel;
        auto& data = asked.payload_variant.set_decoded();
        data.portnum = static_cast<std::int32_t>(port);
        data.payload = std::move(payload);
        sent.push_back(asked);
        if (answer) co_return answer();
        co_return fail("The connection closed while waiting for an answer");
    }
};

meshtastic::FromRadio packet_from(std::uint32_t from, std::int32_t port, link::Bytes payload, std::uint32_t channel = 0) {
    meshtastic::FromRadio message;
    auto& packet = message.payload_variant.set_packet();
    packet.from = from;
    // The broadcast address, which the packet lines print as ^all.
    packet.to = 0xFFFFFFFF;
    packet.channel = channel;
    auto& data = packet.payload_variant.set_decoded();
    data.portnum = port;
    data.payload = std::move(payload);
    return message;
}

meshtastic::FromRadio text_from(std::uint32_t from, const std::string& text, std::uint32_t channel = 0) {
    return packet_from(from, meshtastic::PortNum::TEXT_MESSAGE_APP, link::Bytes(text.begin(), text.end()), channel);
}

// A report on channel 1, the fixture's gpio channel, unless another is given.
meshtastic::FromRadio pins_changed(std::uint32_t from, std::uint64_t value, std::uint32_t channel = 1) {
    // The mask in the report is 0, so a watcher has to apply the mask it asked for itself; the
    // value arrives unmasked.
    return packet_from(from, meshtastic::PortNum::REMOTE_HARDWARE_APP,
                       meshtastic::hardware_message_encode(HardwareMessage{
                           .type = HardwareMessage::Type::GPIOS_CHANGED, .gpio_mask = 0, .gpio_value = value}),
                       channel);
}

// The packet must hold decoded data, as the pointer is used unchecked. A payload that doesn't
// decode fails the test, and the empty message returned lets the remaining checks run.
HardwareMessage hardware_of(const meshtastic::MeshPacket& packet) {
    auto decoded = meshtastic::hardware_message_decode(packet.payload_variant.decoded()->payload);
    EXPECT_TRUE(decoded);
    return decoded.value_or(HardwareMessage{});
}

struct LineRun {
    Status status;
    std::vector<std::string> lines;
};

// Each test gets a fresh fixture, but runs within one test share the session, so packets in sent
// add up unless cleared. Set dry_run, from_terminal and the hooks before calling run().
struct LongRunning : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    // Nothing can be created under /proc, so no history is loaded from this path or left behind on
    // disk.
    std::shared_ptr<mesh::Mesh> mesh = std::make_shared<mesh::Mesh>("/proc/zorvi-none/history", nullptr);
    // Stands still unless a test moves it, which makes the reply interval exact.
    std::chrono::steady_clock::time_point now{};
    // Runs when a line is printed, before the step goes on.
    std::function<void(const std::string&)> on_line;
    bool dry_run = false;
    bool from_terminal = true;

    LongRunning() {
        session->state.my_info = meshtastic::MyNodeInfo{};
        session->state.my_info->my_node_num = own_num;
        meshtastic::Channel primary;
        primary.index = 0;
        primary.role = meshtastic::Channel_Role::PRIMARY;
        primary.settings = meshtastic::ChannelSettings{};
        // A copy, so naming it leaves the primary channel's settings without a name. The vector
        // below keeps each channel at the position of its index.
        meshtastic::Channel gpio = primary;
        gpio.index = 1;
        gpio.role = meshtastic::Channel_Role::SECONDARY;
        gpio.settings->name = "gpio";
        session->state.channels = {primary, gpio};
    }

    LineRun run(const std::vector<std::string>& words) {
        LineRun r;
        ExecContext context{
            .output =
                [&r, this](OutputLine l) {
                    // Warnings get a prefix so that the expected lists can tell them from ordinary
                    // output.
                    r.lines.push_back((l.warn ? "warn: " : "") + l.text);
                    // Called after the line is stored and while the command is still inside its
                    // output call, so packets queued or time added here take effect before its
                    // next step.
                    if (on_line) on_line(r.lines.back());
                },
            .session = session,
            .mesh = mesh,
            .may_change_settings = true,
            .dry_run = dry_run,
            .from_terminal = from_terminal,
            .clock = [this] { return now; },
        };
        auto args = parse_command_line(words);
        EXPECT_TRUE(args) << args.error();
        // Empty means the command never finished, which is different from finishing with an error.
        std::optional<Status> out;
        asio::co_spawn(io, exec_command_line(context, args.value_or(ParsedArgs{})),
                       [&](std::exception_ptr e, Status s) {
                           // Carries an exception out through io.run() into the test, where it
                           // counts as a failure.
                           if (e) std::rethrow_exception(e);
                           out = std::move(s);
                       });
        // A finished run() leaves the context stopped; without this, the second run() in a test
        // would return at once and the command would not start.
        io.restart();
        io.run();
        // Reached with out empty if the context runs out of work while the command still waits.
        EXPECT_TRUE(out) << "the command line did not end";
        r.status = out.value_or(Status{});
        return r;
    }
};

// Gives success a text too, so a command that wrongly succeeds shows up as a plain string
// mismatch.
std::string error_of(const Status& s) { return s ? std::string("(success)") : s.error().message(); }

TEST(PinMask, ReadsHexadecimalMasks) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> mask;
    };
    // Digits are hexadecimal even without a prefix, so "10" is 16. A lower-case 0x may be
    // repeated, but 0X is refused. The limit is on the value and not the length: 17 digits making
    // 2^64 are too many, while 20 digits with leading zeros still fit in 64 bits.
    const Case cases[] = {
        {" 0x10 ", 16},     {"10", 16},       {"+1F", 31},   {"0x0x10", 16},
        {"0X10", {}},       {"-1", {}},       {"", {}},      {"0x", {}},
        {"10000000000000000", {}},  // 2^64
        {"0000ffffffffffffffff", 0xFFFFFFFFFFFFFFFFull},
    };
    for (const auto& c : cases) {
        auto got = tools::gpio::parse_pin_mask(c.text);
        if (c.mask) {
            // ASSERT, because reading the value of a failed result below would not be valid.
            ASSERT_TRUE(got) << c.text << ": " << got.error().message();
            EXPECT_EQ(*got, *c.mask) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            // The message repeats the text as given, including spaces, and for empty input starts
            // with the space before "isn't".
            EXPECT_EQ(got.error().message(),
                      std::string(c.text) + " isn't a pin mask in hexadecimal (like 0x10 for GPIO 4)");
        }
    }
}

// Pin 4 gives bit 0x10 and pin 5 gives 0x20, so the mask is 0x30; pin 4 alone is set to 1, which
// leaves the value 0x10. The dry run must print the same line and send nothing.
TEST_F(LongRunning, WritesPinPairsAsOneMask) {
    for (bool dry : {false, true}) {
        // Both passes use one session, so the first pass's packet would otherwise make the dry run
        // look as if it had sent.
        session->sent.clear();
        dry_run = dry;
        auto r = run({"--dest", "!0000abcd", "--gpio-wrb", "4", "1", "--gpio-wrb", "5", "0"});
        ASSERT_TRUE(r.status) << error_of(r.status);
        EXPECT_EQ(r.lines, std::vector<std::string>{"Writing GPIO mask 0x30 with value 0x10 to !0000abcd"});
        if (dry) {
            EXPECT_TRUE(session->sent.empty());
            continue;
        }
        ASSERT_EQ(session->sent.size(), 1u);
        const auto& p = session->sent[0];
        EXPECT_EQ(p.to, gpio_node);
        // The fixture's channel named "gpio", not the primary one.
        EXPECT_EQ(p.channel, 1u);
        EXPECT_TRUE(p.want_ack);
        EXPECT_EQ(p.id % 2, 1u);
        auto hw = hardware_of(p);
        EXPECT_EQ(hw.type, HardwareMessage::Type::WRITE_GPIOS);
        EXPECT_EQ(hw.gpio_mask, 0x30u);
        EXPECT_EQ(hw.gpio_value, 0x10u);
    }
}

TEST_F(LongRunning, RefusesBadPinsBeforeSending) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const Case cases[] = {
        {{"--dest", "!0000abcd", "--gpio-wrb", "64", "1"}, "GPIO 64 doesn't exist (0 to 63)"},
        {{"--dest", "!0000abcd", "--gpio-wrb", "3", "2"}, "A pin is set to 0 or 1, not 2"},
        {{"--dest", "!0000abcd", "--gpio-wrb", "x", "1"}, "--gpio-wrb takes a pin number and 0 or 1"},
        {{"--dest", "^all", "--gpio-rd", "0x10"}, "Warning: Must use a destination node ID."},
        {{"--gpio-rd", "0x10"}, "Warning: Must use a destination node ID."},
        {{"--dest", "!0000abcd", "--gpio-rd", "0X10"}, "0X10 isn't a pin mask in hexadecimal (like 0x10 for GPIO 4)"},
    };
    for (const auto& c : cases) {
        auto r = run(c.words);
        EXPECT_EQ(error_of(r.status), c.error);
    }
    // Checked once after the loop: a packet from any of the refused lines would still be in sent.
    EXPECT_TRUE(session->sent.empty());

    // Comes after the check above because this line does send. The 1 and the 0 for pin 4 are
    // combined, and the later 0 doesn't clear the bit: mask 0x10, value 0x10.
    auto same_pin = run({"--dest", "!0000abcd", "--gpio-wrb", "4", "1", "--gpio-wrb", "4", "0"});
    EXPECT_EQ(same_pin.lines, std::vector<std::string>{"Writing GPIO mask 0x10 with value 0x10 to !0000abcd"});
}

TEST_F(LongRunning, ReadsPinsMasked) {
    // The node answers with eight pins high and no mask. The command keeps 0xFF & 0x10 = 0x10, so
    // it prints 16 and not 255.
    session->answer = [] {
        meshtastic::MeshPacket reply;
        reply.from = gpio_node;
        auto& data = reply.payload_variant.set_decoded();
        data.portnum = meshtastic::PortNum::REMOTE_HARDWARE_APP;
        data.payload = meshtastic::hardware_message_encode(
            HardwareMessage{.type = HardwareMessage::Type::READ_GPIOS_REPLY, .gpio_mask = 0, .gpio_value = 0xFF});
        return Result<meshtastic::MeshPacket>(reply);
    };
    auto r = run({"--dest", "!0000abcd", "--gpio-rd", "0x10"});
    ASSERT_TRUE(r.status) << error_of(r.status);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Reading GPIO mask 0x10 from !0000abcd",
                                                 "Received RemoteHardware type=READ_GPIOS_REPLY, gpio_value=16 value=16"}));
    ASSERT_EQ(session->sent.size(), 1u);
    EXPECT_EQ(hardware_of(session->sent[0]).type, HardwareMessage::Type::READ_GPIOS);
}

TEST_F(LongRunning, WatchPrintsTheNodesChangesUntilTheLinkCloses) {
    session->on_send = [this](const meshtastic::MeshPacket& p) {
        EXPECT_EQ(hardware_of(p).type, HardwareMessage::Type::WATCH_GPIOS);
        // The one report that counts: 0x3F & 0x30 = 0x30, printed as 48. The two after it would
        // print 16 if the sender or the channel went unchecked, and the exact list of lines would
        // show them.
        session->from_radio.send(pins_changed(gpio_node, 0x3F));
        session->from_radio.send(pins_changed(0x12345678, 0x10));  // a third node
        // The node's number on the primary channel, which any radio on it can claim.
        session->from_radio.send(pins_changed(gpio_node, 0x10, 0));
        session->from_radio.send(text_from(gpio_node, "hello"));
        // A watch has no end of its own; closing the stream is what makes run() return.
        session->from_radio.end();
    };
    auto r = run({"--dest", "!0000abcd", "--gpio-watch", "0x30"});
    EXPECT_EQ(error_of(r.status), "The connection to the radio closed");
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Watching GPIO mask 0x30 from !0000abcd. Press ctrl-c to exit",
                                                 "Received RemoteHardware type=GPIOS_CHANGED, gpio_value=48 value=48"}));
}

// The caller is checked before the dry run is considered, so a script gets the refusal and not a
// preview.
TEST_F(LongRunning, TerminalOnlyOptionsRefuseOtherCallersEvenInADryRun) {
    from_terminal = false;
    dry_run = true;
    EXPECT_EQ(error_of(run({"--dest", "!0000abcd", "--gpio-watch", "0x10"}).status),
              "--gpio-watch keeps running, so it works from the zorvi command. In scripts, read pins with --gpio-rd.");
    EXPECT_EQ(error_of(run({"--listen"}).status),
              "--listen and --reply keep running, so they work from the zorvi command. In scripts, use \"when message "
              "\u2026\"; in the app, Logs \u203a Packets.");
    EXPECT_TRUE(session->sent.empty());
}

// No packets are queued and the stream is never ended, so the command has to finish without
// reading from the radio. Channel 2 is not among the fixture's channels, and the preview accepts
// it all the same.
TEST_F(LongRunning, DryRunOfListenAndReplyEndsAtOnce) {
    dry_run = true;
    auto r = run({"--listen", "--reply", "--ch-index", "2"});
    ASSERT_TRUE(r.status) << error_of(r.status);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Would show every packet the radio receives",
                                                 "Would reply to every message on channel 2"}));
}

TEST_F(LongRunning, ListensAndRepliesOncePerFiveSeconds) {
    on_line = [this](const std::string& line) {
        // The reply banner is the last line before packets are read, so the whole conversation is
        // queued here in one go, followed by the end of the stream.
        if (line.starts_with("Replying to messages")) {
            auto first = text_from(0x11111111, "ping");
            // Set on this text alone; the others keep an SNR of zero and their packet lines leave
            // it out.
            first.payload_variant.packet()->rx_snr = 6;
            first.payload_variant.packet()->hop_limit = 3;
            session->from_radio.send(first);
            session->from_radio.send(text_from(0x22222222, "elsewhere", 2));
            session->from_radio.send(text_from(0x33333333, "again"));
            session->from_radio.send(text_from(own_num, "mine"));
            session->from_radio.end();
        }
        // Each received text comes 3 s after the one before.
        if (line.starts_with("message: ")) now += std::chrono::seconds(3);
    };
    auto r = run({"--listen", "--reply"});
    EXPECT_EQ(error_of(r.status), "The connection to the radio closed");
    const std::vector<std::string> expected = {
        "Listening for packets (Ctrl+C to stop)",
        "Replying to messages on channel 0, at most one every 5 seconds (Ctrl+C to stop)",
        "!11111111 \u2192 ^all ch 0 TEXT_MESSAGE_APP \"ping\" snr 6.0",
        "message: ping",
        "Received channel 0. Sending reply: got msg 'ping' with rxSnr: 6.0 and hopLimit: 3",
        "!22222222 \u2192 ^all ch 2 TEXT_MESSAGE_APP \"elsewhere\"",
        "Ignored message on channel 2 (waiting for channel 0)",
        "!33333333 \u2192 ^all ch 0 TEXT_MESSAGE_APP \"again\"",
        "message: again",
        "warn: Not replying: less than 5 seconds since the last reply",
        "!0a1b2c3d \u2192 ^all ch 0 TEXT_MESSAGE_APP \"mine\"",
    };
    EXPECT_EQ(r.lines, expected);
    // One reply for four texts: the others fail on channel, on interval and on coming from the
    // radio's own number.
    ASSERT_EQ(session->sent.size(), 1u);
    const auto& reply = session->sent[0];
    // The answer goes to everyone on the channel and not to the sender alone.
    EXPECT_EQ(reply.to, 0xFFFFFFFFu);
    EXPECT_EQ(reply.channel, 0u);
    const auto& payload = reply.payload_variant.decoded()->payload;
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "got msg 'ping' with rxSnr: 6.0 and hopLimit: 3");
}

TEST(ReplyText, WritesTheSnrAndKeepsWithinTheLimit) {
    // An SNR keeps the decimals it needs and at least one, so -7.25 stays whole and 6 is written
    // 6.0.
    EXPECT_EQ(reply_text("hi", -7.25f, 2), "got msg 'hi' with rxSnr: -7.25 and hopLimit: 2");
    // 190 bytes of two-byte characters: cut whole, never in the middle of one.
    std::string long_text;
    for (int i = 0; i < 95; ++i) long_text += "\u00e9";
    auto reply = reply_text(long_text, 6.0f, 3);
    EXPECT_LE(reply.size(), 200u);
    // The fixed text takes 42 bytes here, leaving 158 of the 200 for the message, or 79 two-byte
    // characters. Cutting at whole characters can waste one byte at most, so anything shorter than
    // 199 has lost more than it had to.
    EXPECT_GE(reply.size(), 199u);
    EXPECT_TRUE(reply.starts_with("got msg '\u00e9"));
    EXPECT_TRUE(reply.ends_with("\u00e9' with rxSnr: 6.0 and hopLimit: 3"));
}

}  // namespace
