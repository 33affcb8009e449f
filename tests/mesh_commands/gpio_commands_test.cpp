// Remote GPIO against a simulated node's Remote Hardware module, over the "gpio" channel.
#include <gtest/gtest.h>

#include "mesh_commands/gpio_commands.hpp"
#include "on_radio.hpp"
#include "tools/gpio/gpio.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;
namespace pb = ::meshtastic;

// Index 1 is taken by "ops", so a packet on channel 2 shows that the channel was found by its name
// and not taken as the first one after the primary.
constexpr std::uint32_t gpio_index = 2;

sim::RadioModel with_gpio_channel() {
    auto m = standard_model();
    name_channel(m, 1, "ops");
    name_channel(m, gpio_index, "gpio");
    return m;
}

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "ok" : r.error().message();
}

// A bad payload is reported with EXPECT because ASSERT needs a function returning void. The test
// then goes on with whatever was parsed.
pb::HardwareMessage hardware(const pb::MeshPacket& p) {
    pb::HardwareMessage m;
    EXPECT_TRUE(m.ParseFromString(p.decoded().payload()));
    return m;
}

// Each test gets a fresh radio whose remote node starts with levels 0x30, which is pins 4 and 5
// high and the others low. The expected levels in the tests are all worked out from that value.
struct Gpio : ::testing::Test {
    OnRadio rig{with_gpio_channel()};
    Gpio() { rig.sim.add_gpio_node(remote, 0x30); }
    Status write(std::uint32_t pin, std::uint32_t value) { return run(gpio_write(rig.radio, remote, pin, value)); }
    Result<std::uint64_t> read(std::uint64_t mask, std::chrono::milliseconds timeout = gpio_read_timeout) {
        return run(gpio_read(rig.radio, remote, mask, timeout));
    }
};

TEST_F(Gpio, WritesSetTheNodesPins) {
    ASSERT_TRUE(run(gpio_ready(rig.radio)));
    // Pin 63 needs the top bit of a 64-bit mask, so a shift done in 32 bits would show up here.
    // Pin 4 starts high, so writing 0 to it makes a visible change.
    ASSERT_TRUE(write(63, 1));
    ASSERT_TRUE(write(4, 0));
    auto packets = rig.wait_sent_on(pb::REMOTE_HARDWARE_APP, 2);
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& p : packets) {
        EXPECT_EQ(p.to(), remote);
        EXPECT_EQ(p.channel(), gpio_index);
        EXPECT_TRUE(p.want_ack());
        EXPECT_EQ(p.hop_limit(), 3u);
    }
    auto top = hardware(packets[0]);
    EXPECT_EQ(top.type(), pb::HardwareMessage_Type_WRITE_GPIOS);
    EXPECT_EQ(top.gpio_mask(), 0x8000000000000000u);
    EXPECT_EQ(top.gpio_value(), 0x8000000000000000u);
    auto low = hardware(packets[1]);
    // The mask picks the pin and the value carries its level: pin 4 gives mask 1 << 4 = 16, and
    // value 0 pulls it low.
    EXPECT_EQ(low.gpio_mask(), 16u);
    EXPECT_EQ(low.gpio_value(), 0u);
    // From 0x30, setting bit 63 and clearing bit 4 (0x10) leaves 0x8000000000000020. Pin 5 was in
    // neither mask and keeps its level.
    EXPECT_EQ(rig.sim.gpio_levels(remote), 0x8000000000000020u);
    // Read back through the node.
    EXPECT_EQ(read(0x8000000000000000u), Result<std::uint64_t>(0x8000000000000000u));
}

TEST_F(Gpio, BadPinsAndValuesAreRefusedPinFirst) {
    struct Case {
        std::uint32_t pin, value;
        const char* expected;
    };
    const Case cases[] = {
        {64, 1, "GPIO 64 doesn't exist (0 to 63)"},
        {64, 2, "GPIO 64 doesn't exist (0 to 63)"},
        {4294967295u, 0, "GPIO 4294967295 doesn't exist (0 to 63)"},
        {0, 2, "A pin is set to 0 or 1, not 2"},
    };
    // The case of pin 64 with value 2 is wrong twice and must name the pin, which fixes the order
    // of the two checks.
    for (const auto& c : cases) EXPECT_EQ(error_of(write(c.pin, c.value)), c.expected) << c.pin << " " << c.value;
    radio::Radio unconnected;
    // Pin and value are both bad here as well, yet the missing radio is reported, so that check
    // comes before the arguments are looked at.
    EXPECT_EQ(error_of(run(gpio_write(unconnected, remote, 64, 2))), "No radio connected");
    EXPECT_EQ(error_of(run(gpio_read(unconnected, remote, 1))), "No radio connected");
    EXPECT_EQ(error_of(run(gpio_ready(unconnected))), "No radio connected");
    // The refusals happen before anything is sent: no packet left the radio and the node's levels
    // are still the starting ones.
    EXPECT_TRUE(rig.sent_on(pb::REMOTE_HARDWARE_APP).empty());
    EXPECT_EQ(rig.sim.gpio_levels(remote), 0x30u);
}

TEST_F(Gpio, ReadsAnswerOnlyTheAskedPins) {
    // With 0x30 on the node, mask 16 picks pin 4, which is high, and gives 16. Mask 1 picks pin 0,
    // which is low, and gives 0.
    EXPECT_EQ(read(16), Result<std::uint64_t>(16));
    EXPECT_EQ(read(1), Result<std::uint64_t>(0));
    // Mask 0 still asks the node.
    EXPECT_EQ(read(0), Result<std::uint64_t>(0));
    EXPECT_EQ(read(~std::uint64_t{0}), Result<std::uint64_t>(0x30));
    auto packets = rig.sent_on(pb::REMOTE_HARDWARE_APP);
    // Four reads make four packets, in the order of the calls above, so index 2 is the read with
    // mask 0 and index 3 the one with all bits set.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(hardware(packets[2]).type(), pb::HardwareMessage_Type_READ_GPIOS);
    EXPECT_EQ(hardware(packets[2]).gpio_mask(), 0u);
    EXPECT_EQ(hardware(packets[3]).gpio_mask(), ~std::uint64_t{0});
    EXPECT_TRUE(packets[0].decoded().want_response());
    EXPECT_EQ(packets[0].channel(), gpio_index);
}

TEST_F(Gpio, AnswersThatAreNoReadingFail) {
    rig.sim.script_gpio_reply_type(remote, pb::HardwareMessage_Type_GPIOS_CHANGED);
    EXPECT_EQ(error_of(read(16)),
              "The node answered, but not with pin values (is Remote Hardware on, and the pins allowed?)");
    // The scripted reply type is cleared first, so that the second failure comes from the routing
    // error alone.
    rig.sim.script_gpio_reply_type(remote, std::nullopt);
    rig.sim.script_ack(remote, sim::AckScript::routing_error(pb::Routing_Error_NO_ROUTE));
    EXPECT_EQ(error_of(read(16)), "No route to that node");
}

// The session's wait runs on the real timer, so a short time-out stands in for the 20 s one.
TEST_F(Gpio, AReadingForgedByAnotherNodeIsIgnored) {
    // The answers now come from another node than the one asked. The read must not take them and
    // has to run into its time-out; once the forging stops, the same read succeeds.
    rig.sim.forge_gpio_answers(remote, third);
    EXPECT_EQ(error_of(read(16, 2s)), "No answer from !10000001 within 2s (out of range, asleep, or busy?)");
    rig.sim.forge_gpio_answers(remote, std::nullopt);
    EXPECT_EQ(read(16), Result<std::uint64_t>(16));
}

TEST(GpioChannel, OnlyAnEnabledChannelNamedExactlyGpio) {
    struct Case {
        const char* what;
        std::function<void(sim::RadioModel&)> edit;
        std::optional<std::uint32_t> index;
    };
    const Case cases[] = {
        {"none", [](sim::RadioModel&) {}, std::nullopt},
        {"upper case", [](sim::RadioModel& m) { name_channel(m, 1, "GPIO"); }, std::nullopt},
        {"disabled",
         [](sim::RadioModel& m) { name_channel(m, 1, "gpio", pb::Channel_Role_DISABLED); }, std::nullopt},
        {"disabled, then enabled",
         [](sim::RadioModel& m) {
             // A disabled channel of the right name must be passed over without ending the search,
             // so the enabled one at index 4 is found.
             name_channel(m, 1, "gpio", pb::Channel_Role_DISABLED);
             name_channel(m, 4, "gpio");
         },
         4},
        {"longer name", [](sim::RadioModel& m) { name_channel(m, 1, "gpio2"); }, std::nullopt},
        {"the primary", [](sim::RadioModel& m) { name_channel(m, 0, "gpio", pb::Channel_Role_PRIMARY); }, 0},
    };
    for (const auto& c : cases) {
        auto model = standard_model();
        c.edit(model);
        // The channels are part of the model the radio is built from, so each case needs a radio
        // of its own.
        OnRadio rig{model};
        rig.sim.add_gpio_node(remote);
        auto session = rig.radio.session();
        ASSERT_TRUE(session);
        auto found = run(tools::gpio::find_gpio_channel(**session));
        // This asks whether an index is expected at all, not whether it is nonzero: the primary's
        // index 0 takes this branch too.
        if (c.index) {
            EXPECT_EQ(found, Result<std::uint32_t>(*c.index)) << c.what;
            EXPECT_TRUE(run(gpio_ready(rig.radio))) << c.what;
            continue;
        }
        EXPECT_EQ(error_of(found), tools::gpio::no_gpio_channel) << c.what;
        EXPECT_EQ(error_of(run(gpio_ready(rig.radio))), tools::gpio::no_gpio_channel) << c.what;
        EXPECT_EQ(error_of(run(gpio_write(rig.radio, remote, 1, 1))), tools::gpio::no_gpio_channel) << c.what;
        EXPECT_EQ(error_of(run(gpio_read(rig.radio, remote, 1))), tools::gpio::no_gpio_channel) << c.what;
        // Without the channel, neither the write nor the read may fall back to another one, so
        // nothing goes out on the port.
        EXPECT_TRUE(rig.sent_on(pb::REMOTE_HARDWARE_APP).empty()) << c.what;
    }
}

}  // namespace
}  // namespace zorvi::mesh_commands
