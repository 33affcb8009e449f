/*
 * Runs the position commands by name against a FakeApp and checks three things: the status or
 * error they return, the state left in Positions, and the events sent to the page. The commands
 * reach Positions and Surveys through the app's state, where the fixture puts them first. Most
 * tests need no device; the last one plays a USB GPS through a pseudo-terminal, with a reader that
 * runs alongside the test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/notifications.hpp"
#include "fake_app.hpp"
#include "position_commands/position_commands.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
using testing::call_command;

struct PositionCommands : ::testing::Test {
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<Positions> positions = std::make_shared<Positions>(position_notifier(app));
    // Has neither a mesh nor a notifier, so these tests can only look at surveys in the idle
    // state.
    std::shared_ptr<Surveys> surveys = std::make_shared<Surveys>(nullptr, positions, std::nullopt, nullptr);

    PositionCommands() {
        app->state().put(positions);
        app->state().put(surveys);
    }
    ~PositionCommands() override {
        // A failed ASSERT skips the rest of a test, including its own switch-off, so a USB reader
        // that is still going is ended here.
        for (auto s : position::position_sources) positions->stop_position_source(s);
    }
    std::size_t position_events() {
        std::size_t n = 0;
        for (auto& [name, payload] : app->events) n += name == "position";
        return n;
    }
    // The order is radio 0, computer 1, usb 2. `status` is const, and a missing member or index is
    // then undefined behaviour in the json library, so check that the call succeeded before using
    // this.
    json source(const json& status, int index) { return status["sources"][index]; }
};

TEST_F(PositionCommands, UsbWithoutAPortChangesNothing) {
    auto before = call_command(*app, "position_status");
    ASSERT_TRUE(before);
    auto r = call_command(*app, "position_set", {{"source", "usb"}, {"on", true}, {"port", nullptr}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Choose the USB GPS's port");
    // Comparing the whole status shows that the refused call left no source half switched on.
    EXPECT_EQ(call_command(*app, "position_status").value(), *before);
    EXPECT_EQ(position_events(), 0u);
    // Off needs no port.
    auto off = call_command(*app, "position_set", {{"source", "usb"}, {"on", false}});
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ(source(*off, 2)["on"], false);
}

TEST_F(PositionCommands, ComputerSourceFedByThePage) {
    auto on = call_command(*app, "position_set", {{"source", "computer"}, {"on", true}, {"port", nullptr}, {"baud", nullptr}});
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ((*on)["active"], true);
    EXPECT_EQ(source(*on, 1), json::parse(R"({"source":"computer","on":true,"fix":null,"error":null,"detail":null})"));
    EXPECT_TRUE(positions->computer_source_on());

    auto pushed = call_command(*app, "position_push",
                               {{"fix", {{"source", "computer"}, {"time", 1700000000000}, {"lat", 52.5}, {"lon", 13.4},
                                         {"alt", nullptr}, {"accuracy", 12.5}}}});
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(*pushed, nullptr);
    const auto& [name, payload] = app->events.back();
    EXPECT_EQ(name, "position");
    // Members the page left out, here `sats` and `kind`, come back as null rather than missing.
    EXPECT_EQ(payload["sources"][1]["fix"],
              json::parse(R"({"source":"computer","time":1700000000000,"lat":52.5,"lon":13.4,"alt":null,
                              "accuracy":12.5,"sats":null,"kind":null})"));
    // The event's text keeps the page's member order.
    EXPECT_EQ(app->texts.back().second.find(R"({"sources":[{"source":"radio","on":false,"fix":null,"error":null,"detail":null})"), 0u)
        << app->texts.back().second;
}

TEST_F(PositionCommands, APushNamingUsbIsIgnoredAndAnErrorForAnOffSourceSendsNothing) {
    // Switched on directly and not by command, so no reader runs and a usb fix could only come
    // from the push.
    positions->set_source_on(position::PositionSource::usb);
    auto pushed = call_command(*app, "position_push",
                               {{"fix", {{"source", "usb"}, {"time", 1}, {"lat", 1.0}, {"lon", 2.0}}}});
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(*pushed, nullptr);
    EXPECT_FALSE(positions->fix_of(position::PositionSource::usb));

    auto error = call_command(*app, "position_error", {{"source", "computer"}, {"error", "Location is off"}});
    // Both calls succeed although they change nothing: the page isn't told that its push or its
    // error was dropped.
    ASSERT_TRUE(error) << error.error().message();
    EXPECT_EQ(position_events(), 0u);
    EXPECT_FALSE(positions->snapshot().of(position::PositionSource::computer).error);
}

TEST_F(PositionCommands, RefusedArguments) {
    struct Case {
        const char* command;
        json payload;
        const char* starts;
    };
    // Names are matched exactly, so `Radio` fails like an unknown source, and numbers below zero
    // are refused for `baud` and `sats`. For a bad member inside `fix` the message goes on to name
    // it, as with a missing `time`.
    const Case cases[] = {
        {"position_set", {{"source", "gps"}, {"on", true}}, "invalid args `source` for command `position_set`"},
        {"position_set", {{"source", 2}, {"on", true}}, "invalid args `source` for command `position_set`"},
        {"position_error", {{"source", "Radio"}, {"error", "x"}}, "invalid args `source` for command `position_error`"},
        {"position_set", {{"source", "usb"}, {"on", true}, {"baud", -1}}, "invalid args `baud` for command `position_set`"},
        {"position_push", {{"fix", {{"source", "computer"}, {"lat", 1.0}, {"lon", 2.0}}}},
         "invalid args `fix` for command `position_push`: `time`"},
        {"position_push", {{"fix", {{"source", "phone"}, {"time", 1}, {"lat", 1.0}, {"lon", 2.0}}}},
         "invalid args `fix` for command `position_push`"},
        {"position_push", {{"fix", {{"source", "computer"}, {"time", 1}, {"lat", "52"}, {"lon", 2.0}}}},
         "invalid args `fix` for command `position_push`: `lat`"},
        {"position_push", {{"fix", {{"source", "computer"}, {"time", 1}, {"lat", 1.0}, {"lon", 2.0}, {"sats", -2}}}},
         "invalid args `fix` for command `position_push`: `sats`"},
    };
    for (const auto& c : cases) {
        auto r = call_command(*app, c.command, c.payload);
        ASSERT_FALSE(r) << c.payload.dump();
        // `rfind` with position 0 looks only at the start, so this is a prefix test and the
        // wording after it may change.
        EXPECT_EQ(r.error().message().rfind(c.starts, 0), 0u) << r.error().message();
    }
    EXPECT_EQ(position_events(), 0u);
}

TEST_F(PositionCommands, StopAllEndsTheSurveyAndEverySource) {
    // The survey's own end is shown with the survey commands.
    positions->set_source_on(position::PositionSource::computer);
    auto r = call_command(*app, "position_stop_all");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["active"], false);
    EXPECT_EQ((*r)["recording"], json::array());
    EXPECT_FALSE(surveys->running());
}

TEST_F(PositionCommands, AReaderThreadThatCannotStartLeavesUsbOff) {
    // Used as the starter of the reader's thread; it fails without running the function it is
    // given. The source must then be off again, or the status would show a GPS that nothing reads.
    auto refused = [](std::function<void()>) -> Status { return fail("Couldn't start reading the USB GPS: no threads"); };
    auto r = position_commands::position_set(
        positions, {.source = position::PositionSource::usb, .on = true, .port = "/dev/ttyACM0", .baud = std::nullopt}, refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Couldn't start reading the USB GPS: no threads");
    EXPECT_FALSE(positions->snapshot().of(position::PositionSource::usb).on);
}

TEST_F(PositionCommands, UsbOnStartsTheReaderOnThePort) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Copied into a string at once, since ttyname may reuse its buffer. The test then closes its
    // own slave end and makes the master non-blocking, so that repeated writes can't hang while
    // nothing reads them yet.
    const std::string port = ::ttyname(slave);
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    auto on = call_command(*app, "position_set", {{"source", "usb"}, {"on", true}, {"port", port}, {"baud", 9600}});
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ(source(*on, 2)["on"], true);
    // A position of 52 degrees 30 minutes north, 13 degrees 24 minutes east, or 52.5 and 13.4,
    // with 7 satellites. It has no checksum, and the reader takes it all the same.
    const std::string line = "$GPGGA,120000,5230.000,N,01324.000,E,1,07,0.8,34.0,M,,,,\r\n";
    ASSERT_TRUE(test_support::eventually([&] {
        // Said again until the reader, which may start after the first line, has taken one.
        (void)::write(master, line.data(), line.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return positions->fix_of(position::PositionSource::usb).has_value();
    }, std::chrono::seconds(30)));
    EXPECT_EQ(positions->snapshot().of(position::PositionSource::usb).detail, port + " at 9600 baud");
    // Done while the master is still open, so the fix goes because of the command and not because
    // the port was lost.
    auto off = call_command(*app, "position_set", {{"source", "usb"}, {"on", false}});
    ASSERT_TRUE(off);
    EXPECT_EQ(source(*off, 2)["fix"], nullptr);
    ::close(master);
}

}  // namespace
}  // namespace zorvi::app::dispatch
