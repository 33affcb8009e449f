// The radio probe over a real pseudo-terminal, against the simulated radio and scripted foreign
// devices, with short time limits.
#include <gtest/gtest.h>

#include <future>

#include "meshtastic/admin.pb.h"
#include "link/serial_link.hpp"
#include "radio/probe.hpp"
#include "simulated_radio.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::radio {
namespace {

using namespace std::chrono_literals;
using ProbeResult = std::expected<RadioState, link::SerialOpenError>;

// `resend_after` well beyond the serial link's 100 ms wake-up pause, so that an answering radio is
// not asked twice even on a loaded machine; tests of silence shorten it.
ProbeOptions quick(std::chrono::milliseconds resend_after = 1s) {
    ProbeOptions options;
    options.resend_after = resend_after;
    // The pauses around the admin message and the disconnect are cut to 20 ms, so each probe ends
    // soon after its last message.
    options.admin_settle = 20ms;
    options.disconnect_settle = 20ms;
    return options;
}

// Runs one probe to its end on an event loop of its own, in the calling thread. An exception
// leaving the probe is thrown again from get().
ProbeResult run_probe(std::string port, std::chrono::milliseconds timeout, std::optional<meshtastic::AdminMessage> admin,
                      bool full, ProbeOptions options = quick()) {
    asio::io_context io;
    auto result = asio::co_spawn(io, probe_radio(std::move(port), timeout, std::move(admin), full, std::move(options)),
                                 asio::use_future);
    // Must come before get(): nothing else drives this loop, so waiting on the future first would
    // hang. It returns once the probe has no work left.
    io.run();
    return result.get();
}

// What the port received, as libprotobuf reads it: "want N", "disconnect", "packet".
std::vector<std::string> requests(const sim::Simulator& sim, std::size_t expected) {
    // Waits until at least `expected` messages have arrived or the hang limit passes. A timeout
    // isn't reported here but shows as a shorter list in the caller's comparison, and extra
    // messages already received make it longer.
    sim.wait_for_received(expected, hang_limit);
    std::vector<std::string> out;
    for (const auto& r : sim.received()) {
        auto message = sim::parse_to_radio(r.payload);
        if (!message) {
            out.push_back("unreadable");
        } else if (message->has_want_config_id()) {
            out.push_back("want " + std::to_string(message->want_config_id()));
        } else if (message->has_disconnect()) {
            out.push_back("disconnect");
        } else if (message->has_packet()) {
            out.push_back("packet");
        } else {
            out.push_back("other");
        }
    }
    return out;
}

// Replaces the random source with a fixed sequence that starts over at its end. The position sits
// behind a shared pointer, so copies of the function carry on one sequence instead of each
// starting again.
ProbeOptions with_random(std::vector<std::uint32_t> numbers, std::chrono::milliseconds resend_after = 1s) {
    auto options = quick(resend_after);
    auto next = std::make_shared<std::size_t>(0);
    options.random = [numbers, next] { return numbers[(*next)++ % numbers.size()]; };
    return options;
}

// The nonce 0x1234 is 4660 in decimal, hence "want 4660". The probe must leave early but still say
// goodbye with a disconnect.
TEST(RadioProbe, AnsweringRadioIsNamedWithoutWaitingForTheWholeConfiguration) {
    sim::SimulatedRadio radio;
    auto port = radio.open_pty();
    auto result = run_probe(port, 3s, std::nullopt, false, with_random({0x1234}));
    ASSERT_TRUE(result);
    auto identity = identity_from_state(*result);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (ProbeIdentity{0x0a1b2c3d, "!0a1b2c3d", "Meshtastic 2c3d", "2c3d", "HELTEC_V3", "heltec-v3",
                                        "2.6.11.60ec05e"}));
    // It stopped once it knew who answered: the sections that follow were never folded.
    EXPECT_TRUE(result->config.empty());
    EXPECT_FALSE(result->config_complete);
    EXPECT_EQ(requests(radio.simulator(), 2), (std::vector<std::string>{"want 4660", "disconnect"}));
}

// With `full` set, knowing who answered isn't enough: the probe goes on until completion, and the
// number of sections and channels must match what the simulated radio holds.
TEST(RadioProbe, FullProbeWaitsForTheConfigurationToComplete) {
    sim::SimulatedRadio radio;
    auto model = radio.model();
    auto result = run_probe(radio.open_pty(), 3s, std::nullopt, true);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->config_complete);
    EXPECT_EQ(result->config.size(), static_cast<std::size_t>(model.config.size()));
    EXPECT_EQ(result->module_config.size(), static_cast<std::size_t>(model.module_config.size()));
    EXPECT_EQ(result->channels.size(), model.channels.size());
}

TEST(RadioProbe, FullProbeTakesTheCompletionOfAnyRequest) {
    sim::Simulator device([](const sim::Bytes& payload) -> std::vector<sim::Output> {
        auto message = sim::parse_to_radio(payload);
        // The disconnect at the end also arrives here and gets no answer.
        if (!message || !message->has_want_config_id()) return {};
        ::meshtastic::FromRadio info, complete;
        info.mutable_my_info()->set_my_node_num(99);
        // One more than the nonce asked for, so this completion belongs to no request of the
        // probe. It must still end the wait.
        complete.set_config_complete_id(message->want_config_id() + 1);
        auto a = info.SerializeAsString(), b = complete.SerializeAsString();
        return {sim::Output::frame(sim::Bytes(a.begin(), a.end())), sim::Output::frame(sim::Bytes(b.begin(), b.end()))};
    });
    auto started = std::chrono::steady_clock::now();
    // A limit no loaded machine reaches before the answers, so that ending before it shows the end
    // came from the completion.
    auto result = run_probe(device.open_pty(), 2 * hang_limit, std::nullopt, true);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->config_complete);
    EXPECT_LT(std::chrono::steady_clock::now() - started, hang_limit);
}

// With a resend after 150 ms and a limit of 600 ms there would be time for more requests, but just
// one repeat is allowed. Silence isn't an error: the result is an untouched RadioState, from which
// no identity can be made.
TEST(RadioProbe, SilentPortIsAskedTwiceThenToldGoodbye) {
    sim::SimulatedRadio radio;
    radio.simulator().set_silent(true);
    auto started = std::chrono::steady_clock::now();
    // A zero nonce is not a request; it becomes 1. An admin message without a radio stays unsent.
    meshtastic::AdminMessage admin;
    admin.payload_variant.set_enter_dfu_mode_request(true);
    auto result = run_probe(radio.open_pty(), 600ms, admin, false, with_random({0}, 150ms));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RadioState{});
    EXPECT_FALSE(identity_from_state(*result));
    // No "packet" in the list: the admin message needs the radio's own node number, which never
    // came.
    EXPECT_EQ(requests(radio.simulator(), 3), (std::vector<std::string>{"want 1", "want 1", "disconnect"}));
    // A silent port uses up the whole limit, since nothing tells the probe to stop sooner.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, hang_limit);
}

// A device that speaks something else: console chatter, frames no decoder reads, an empty message.
std::vector<sim::Output> foreign_answer(const sim::Bytes&) {
    return {sim::Output::console("AT+OK\r\nbooting...\r\n"), sim::Output::frame(sim::undecodable_payload()),
            sim::Output::frame({})};
}

// Console text, an undecodable frame and an empty message must leave the state as it started. The
// probe still succeeds, because the port itself opened.
TEST(RadioProbe, ForeignAnswersGiveNoIdentity) {
    sim::Simulator device(foreign_answer);
    auto result = run_probe(device.open_pty(), 600ms, std::nullopt, false, quick(150ms));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RadioState{});
    EXPECT_FALSE(identity_from_state(*result));
}

TEST(RadioProbe, RadioThatHasReportedItselfIsNotAskedAgain) {
    // Only the MyNodeInfo comes, then nothing.
    sim::Simulator device([](const sim::Bytes& payload) -> std::vector<sim::Output> {
        auto message = sim::parse_to_radio(payload);
        if (!message || !message->has_want_config_id()) return {};
        ::meshtastic::FromRadio info;
        // Node number 99 is 0x63, which gives the node id "!00000063" after padding to eight hex
        // digits. MyNodeInfo alone is enough for that id.
        info.mutable_my_info()->set_my_node_num(99);
        auto bytes = info.SerializeAsString();
        return {sim::Output::frame(sim::Bytes(bytes.begin(), bytes.end()))};
    });
    // The answer must come before the resend is due, even on a loaded machine; the limit leaves
    // room for the resend to fall due after it, so that a second request would show.
    auto result = run_probe(device.open_pty(), 3s, std::nullopt, false, with_random({5}, 1500ms));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->my_info);
    EXPECT_EQ(identity_from_state(*result)->node_id, "!00000063");
    // One request and the goodbye: a resend at 1500 ms would show up as a second "want 5".
    EXPECT_EQ(requests(device, 2), (std::vector<std::string>{"want 5", "disconnect"}));
}

TEST(RadioProbe, AdminMessageGoesToTheRadiosOwnNodeAfterItsIdentity) {
    sim::SimulatedRadio radio;
    meshtastic::AdminMessage admin;
    admin.payload_variant.set_enter_dfu_mode_request(true);
    // The first number becomes the nonce, the second the packet id. 0xFFFFFFFF must be brought
    // down to 0x7FFFFFFF, which shows that the top bit is cleared.
    auto options = with_random({7, 0xFFFFFFFF});
    asio::io_context io;
    auto done = asio::co_spawn(io, probe_radio_on_port(radio.open_pty(), admin, options), asio::use_future);
    io.run();
    ASSERT_TRUE(done.get());

    // The order matters: the packet can be addressed only after the answer to the first request,
    // and it has to go out before the disconnect.
    EXPECT_EQ(requests(radio.simulator(), 3), (std::vector<std::string>{"want 7", "packet", "disconnect"}));
    auto packets = radio.packets_from_client();
    ASSERT_EQ(packets.size(), 1u);
    const auto& p = packets[0];
    EXPECT_EQ(p.to(), radio.model().node_num());
    // Sender 0 and hop limit 0 go with a packet addressed to the attached radio itself. It asks
    // for a response from the admin module but for no acknowledgement.
    EXPECT_EQ(p.from(), 0u);
    EXPECT_EQ(p.id(), 0x7FFFFFFFu);  // odd, at most 2^31 - 1
    EXPECT_EQ(p.hop_limit(), 0u);
    EXPECT_FALSE(p.want_ack());
    EXPECT_EQ(p.decoded().portnum(), ::meshtastic::ADMIN_APP);
    EXPECT_TRUE(p.decoded().want_response());
    ::meshtastic::AdminMessage sent;
    // The admin message travels as bytes inside the packet, so it is parsed separately, by
    // libprotobuf rather than our own codec.
    ASSERT_TRUE(sent.ParseFromString(p.decoded().payload()));
    EXPECT_TRUE(sent.enter_dfu_mode_request());
}

TEST(RadioProbe, PortHeldElsewhereIsInUseBeforeAnythingIsSent) {
    sim::SimulatedRadio radio;
    auto port = radio.open_pty();
    // Has to stay alive until the probe returns, as it is what keeps the port taken.
    auto holder = link::open_serial_port(port, link::radio_baud);
    ASSERT_TRUE(holder);
    auto result = run_probe(port, 300ms, std::nullopt, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, link::SerialOpenError::Kind::InUse);
    // The failure must come before the first byte, so that whoever holds the port isn't disturbed
    // by a stray request.
    EXPECT_TRUE(radio.simulator().received().empty());
}

TEST(RadioProbe, OpeningThatBreaksDownIsAnOpeningError) {
    auto options = quick();
    // Stands in for the real opening, so the port path is never touched. The exception must come
    // back as an error of kind Other with the path and the exception's text, not escape through
    // run_probe.
    options.open = [](const std::string&) -> std::expected<link::Link, link::SerialOpenError> {
        throw std::runtime_error("Resource temporarily unavailable");
    };
    auto result = run_probe("/dev/ttyUSB7", 300ms, std::nullopt, false, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (link::SerialOpenError{link::SerialOpenError::Kind::Other, "/dev/ttyUSB7", {},
                                                     "Resource temporarily unavailable"}));
}

// A link that ends is not an error either: the probe returns what it has, here an empty state,
// without waiting for its limit.
TEST(RadioProbe, LinkThatEndsEndsTheWaitWithWhatCame) {
    sim::SimulatedRadio radio;
    radio.simulator().set_silent(true);
    auto port = radio.open_pty();
    auto started = std::chrono::steady_clock::now();
    // Runs on another thread because run_probe blocks this one. It waits for the first request, so
    // the link ends in the middle of the probe and not before it opens.
    auto unplug = std::async(std::launch::async, [&] {
        radio.simulator().wait_for_received(1, hang_limit);
        radio.simulator().unplug();
    });
    auto result = run_probe(port, 2 * hang_limit, std::nullopt, false);
    unplug.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, RadioState{});
    // The probe's limit is twice hang_limit, so finishing below hang_limit shows that the
    // unplugging ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, hang_limit);
}

}  // namespace
}  // namespace zorvi::radio
