// The long-running options against the simulated radio over a real session.
#include <gtest/gtest.h>

#include <mutex>

#include "mesh_commands/on_radio.hpp"
#include "script/args/parse.hpp"
#include "script/exec/exec.hpp"

namespace zorvi::mesh_commands::testing {
namespace {

namespace pb = ::meshtastic;

// A command line running on the scheduler, its lines collected as they come.
struct RunningLine {
    // Guards lines and ended, which the callbacks write while the test polls them.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Stays empty while the line runs, then holds "(success)" or the error message.
    std::optional<std::string> ended;

    // The callbacks keep a pointer to this object, so it has to outlive the command line it
    // starts.
    void start(OnRadio& rig, const std::vector<std::string>& words) {
        script::ExecContext context{
            .output =
                [this](script::OutputLine l) {
                    std::lock_guard lock(mutex);
                    lines.push_back(l.text);
                },
            .session = rig.started.session,
            .mesh = rig.h.mesh,
            .from_terminal = true,
        };
        auto args = script::parse_command_line(words);
        // ASSERT leaves start but not the calling test: after a parse error nothing is spawned and
        // ended stays empty.
        ASSERT_TRUE(args) << args.error();
        asio::co_spawn(runtime::scheduler(), script::exec_command_line(context, *args),
                       [this](std::exception_ptr, Status s) {
                           std::lock_guard lock(mutex);
                           ended = s ? "(success)" : s.error().message();
                       });
    }
    // Compares the whole text, so a line that merely contains it does not count.
    bool has_line(const std::string& text) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    std::optional<std::string> end() {
        std::lock_guard lock(mutex);
        return ended;
    }
};

// Names channel 1 "gpio"; the watch test then expects its request on that channel.
sim::RadioModel with_gpio_channel() {
    auto m = standard_model();
    name_channel(m, 1, "gpio");
    return m;
}

TEST(LongRunningOnRadio, WatchReportsTheNodesPinsUntilTheRadioGoes) {
    OnRadio rig{with_gpio_channel()};
    rig.sim.add_gpio_node(remote, 0);
    RunningLine line;
    line.start(rig, {"--dest", "!10000001", "--gpio-watch", "0x30"});
    // Waiting for the request first means the reports below arrive when the watch has already been
    // asked for.
    auto asked = rig.wait_sent_on(pb::REMOTE_HARDWARE_APP, 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].channel(), 1u);

    // Another node's report is not this node's.
    pb::FromRadio other;
    other.mutable_packet()->set_from(third);
    other.mutable_packet()->mutable_decoded()->set_portnum(pb::REMOTE_HARDWARE_APP);
    pb::HardwareMessage changed;
    changed.set_type(pb::HardwareMessage_Type_GPIOS_CHANGED);
    changed.set_gpio_value(0x10);
    other.mutable_packet()->mutable_decoded()->set_payload(changed.SerializeAsString());
    rig.sim.inject(other);
    // The watched mask keeps 0x1F & 0x30 = 0x10, printed as 16. The other node's report would give
    // the same text, so has_line can't tell them apart; the exact list at the end can.
    rig.sim.flip_gpio_pins(remote, 0x1F);
    EXPECT_TRUE(eventually([&] { return line.has_line("Received RemoteHardware type=GPIOS_CHANGED, gpio_value=16 value=16"); }, 20s));

    rig.sim.simulator().drop_connections();
    EXPECT_TRUE(eventually([&] { return line.end().has_value(); }, 20s));
    EXPECT_EQ(line.end(), "The connection to the radio closed");
    // Taken after the last call to end(), which locks the same non-recursive mutex and would
    // deadlock here.
    std::lock_guard lock(line.mutex);
    EXPECT_EQ(line.lines, (std::vector<std::string>{"Watching GPIO mask 0x30 from !10000001. Press ctrl-c to exit",
                                                    "Received RemoteHardware type=GPIOS_CHANGED, gpio_value=16 value=16"}));
}

TEST(LongRunningOnRadio, ListenEndsWhenTheRadioDropsItsConnection) {
    OnRadio rig;
    RunningLine line;
    line.start(rig, {"--listen"});
    // The connection is dropped once this line shows, so the test covers a running listen and not
    // a failed start.
    ASSERT_TRUE(eventually([&] { return line.has_line("Listening for packets (Ctrl+C to stop)"); }, 20s));
    rig.sim.simulator().drop_connections();
    EXPECT_TRUE(eventually([&] { return line.end().has_value(); }, 20s));
    EXPECT_EQ(line.end(), "The connection to the radio closed");
}

}  // namespace
}  // namespace zorvi::mesh_commands::testing
