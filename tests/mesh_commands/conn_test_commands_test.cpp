/*
 * Drives connection_test from a JSON plan to its JSON answer on a test bench with a simulated
 * radio and a controllable clock. The command looks at the radio first, then reads the plan, then
 * runs while publishing "connTest" notes. A process-wide flag, conn_test_running, admits one test
 * at a time and has to be clear again after success, refusal or failure. Cancelling reaches a test
 * that is running and leaves no trace for a later one.
 */
#include <gtest/gtest.h>

#include <future>

#include "conntest/bench.hpp"
#include "mesh_commands/conn_test_commands.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace conntest::testing;
using K = sim::TextScript::Kind;

// Waits for the whole run and passes a failure on with its message unchanged. A null radio means
// the bench's own, so a test can put in an unconnected one while keeping the bench's mesh and
// clock.
Result<json> answer(Bench& bench, const json& plan, const radio::Radio* radio = nullptr) {
    auto text = run(connection_test(*bench.mesh, radio ? *radio : bench.radio, plan, bench.clock));
    if (!text) return fail(text.error());
    return json::parse(*text);
}

// Step names in the order the notes were published, so an empty list means that no test got as far
// as its first step.
std::vector<std::string> steps(Bench& bench) {
    std::vector<std::string> out;
    for (const auto& n : bench.notes_of("connTest")) out.push_back(n.data["step"]);
    return out;
}

TEST(ConnTestCommand, WithoutARadioEveryPlanGetsTheSameAnswer) {
    Bench bench;
    // The bench has a working radio of its own, but this one is handed to the command. Most of
    // these plans are broken as well, so the single answer shows that the radio is checked before
    // the plan is read.
    radio::Radio none;
    for (const auto& plan : {json{{"node", remote}, {"packets", 1}}, json{{"packets", 0}}, json("x"), json::array(),
                             json{{"node", -1}, {"packets", 9}, {"channel", 9}}}) {
        auto got = answer(bench, plan, &none);
        ASSERT_FALSE(got) << plan;
        EXPECT_EQ(got.error().message(), "No radio connected") << plan;
    }
    EXPECT_EQ(bench.texts_received(), 0u);
}

TEST(ConnTestCommand, RefusesBadPlansWithOneSentence) {
    Bench bench;
    const struct {
        json plan;
        std::string error;
    } cases[] = {
        {{{"node", remote}, {"packets", 0}}, "Between 1 and 5 test packets"},
        {{{"node", remote}, {"packets", 6}}, "Between 1 and 5 test packets"},
        {{{"node", 4294967295u}, {"packets", 6}}, "Between 1 and 5 test packets"},
        {{{"node", 4294967295u}, {"packets", 1}}, "Pick a node"},
        {{{"packets", 1}}, "missing field `node`"},
        {{{"node", remote}}, "missing field `packets`"},
        {{{"node", "5"}, {"packets", 1}}, "invalid type: string \"5\", expected u32"},
        {{{"node", -1}, {"packets", 1}}, "invalid value: integer `-1`, expected u32"},
        {{{"node", 4294967296ull}, {"packets", 1}}, "invalid value: integer `4294967296`, expected u32"},
        {{{"node", remote}, {"packets", 1.0}}, "invalid type: floating point `1.0`, expected u32"},
        {{{"node", remote}, {"packets", 1}, {"traceroute", 1}}, "invalid type: integer `1`, expected a boolean"},
        {{{"node", remote}, {"packets", 1}, {"channel", "1"}}, "invalid type: string \"1\", expected u32"},
        {json::array({remote, 1}), "invalid type: sequence, expected struct Plan"},
    };
    for (const auto& c : cases) {
        auto got = answer(bench, c.plan);
        ASSERT_FALSE(got) << c.plan;
        EXPECT_EQ(got.error().message(), c.error) << c.plan;
        // A refusal that left the flag set would make the next row fail with "A connection test is
        // already running" instead of its own error.
        EXPECT_FALSE(conn_test_running().load());
    }
    // Refused plans stop before the first note and before any text reaches the radio.
    EXPECT_TRUE(steps(bench).empty());
    EXPECT_EQ(bench.texts_received(), 0u);
}

// Works on the raw text because a parsed json object holds one value per key, so a repeated key
// could no longer be seen there.
TEST(ConnTestCommand, ReadsPlanTextStrictly) {
    const struct {
        std::string text;
        Result<conntest::Plan> plan;
    } cases[] = {
        {R"({"node":5,"packets":2})", conntest::Plan{5, 2, true, std::nullopt}},
        {R"({"node":5,"packets":2,"traceroute":false,"channel":null,"other":[1,{"node":1}]})",
         conntest::Plan{5, 2, false, std::nullopt}},
        {R"({"node":5,"packets":2,"channel":3})", conntest::Plan{5, 2, true, 3u}},
        {R"({"node":5,"packets":2,"node":6})", fail("duplicate field `node`")},
        {R"({"node":5,"packets":2,"channel":1,"channel":null})", fail("duplicate field `channel`")},
        {R"({"node":5,"packets":)", fail("The test plan isn't valid JSON")},
    };
    for (const auto& c : cases) {
        auto got = read_plan_text(c.text);
        // Whether there is a plan at all is compared first. The branches below then compare plans
        // or messages, and a row where the two sides disagree has already failed here.
        EXPECT_EQ(got.has_value(), c.plan.has_value()) << c.text;
        if (got && c.plan) {
            EXPECT_EQ(*got, *c.plan) << c.text;
        } else if (!got && !c.plan) {
            EXPECT_EQ(got.error().message(), c.plan.error().message()) << c.text;
        }
    }
}

TEST(ConnTestCommand, RunsPlansToTheirAnswer) {
    const struct {
        std::string name;
        json plan;
        std::size_t packets;
        bool traced;
    } cases[] = {
        {"one packet", {{"node", remote}, {"packets", 1}, {"traceroute", false}}, 1, false},
        {"five packets", {{"node", remote}, {"packets", 5}, {"traceroute", false}}, 5, false},
        {"traceroute by default", {{"node", remote}, {"packets", 1}}, 1, true},
        {"channel null", {{"node", remote}, {"packets", 1}, {"traceroute", false}, {"channel", nullptr}}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bench for each row, so the counts of notes and texts start from zero.
        Bench bench;
        auto text = run(connection_test(*bench.mesh, bench.radio, c.plan, bench.clock));
        ASSERT_TRUE(text) << text.error().message();
        // Checked on the raw text because json::parse sorts members by name, which would hide
        // their order. The node 268435457 is 0x10000001.
        EXPECT_TRUE(text->starts_with(R"({"node":268435457,"started":1700000000000,"trace":)"));
        auto got = json::parse(*text);
        EXPECT_EQ(got["packets"].size(), c.packets);
        EXPECT_EQ(got["channelPackets"], json::array());
        EXPECT_EQ(got["cancelled"], false);
        EXPECT_EQ(got["traceError"], nullptr);
        // Without a traceroute the member is still there but is no object, and traceError stays
        // null in both cases.
        EXPECT_EQ(got["trace"].is_object(), c.traced);
        const auto seen = steps(bench);
        // A traced run publishes one "trace" and one "traceDone", which makes 2. An untraced run
        // publishes neither.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "trace") + std::count(seen.begin(), seen.end(), "traceDone"),
                  c.traced ? 2 : 0);
        // The traceroute isn't counted as a text, so the traced row with one packet still expects
        // 1.
        EXPECT_EQ(bench.texts_received(), c.packets);
        EXPECT_FALSE(conn_test_running().load());
    }
}

TEST(ConnTestCommand, ACancelIsSeenByTheRunningTestOnly) {
    // With no test running it answers and changes nothing for the next one.
    connection_test_cancel();
    {
        // This bench lives in its own block, so it is gone before the one for the second half is
        // built.
        Bench bench;
        auto got = answer(bench, {{"node", remote}, {"packets", 2}, {"traceroute", false}});
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ((*got)["cancelled"], false);
        EXPECT_EQ((*got)["packets"].size(), 2u);
    }
    // During a test it ends it, and the answer still has every member.
    Bench bench;
    // The packet gets no answer, so it can't be confirmed before the cancel takes effect.
    bench.script({{K::silent, 0, 0ms}});
    // Cancels from inside the run, at the moment the first packet is announced. Of the 3 packets
    // planned, 1 is in the answer and 1 text went out. The packets for channel 1 were asked for
    // too, but their list stays empty.
    bench.on_step = [](const json& data) {
        if (data["step"] == "packet") connection_test_cancel();
    };
    auto got = answer(bench, {{"node", remote}, {"packets", 3}, {"traceroute", false}, {"channel", 1}});
    ASSERT_TRUE(got) << got.error().message();
    // items() walks a json object in alphabetical order, so the expected names are sorted and
    // don't follow the order of the raw text.
    std::vector<std::string> members;
    for (const auto& [key, value] : got->items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"cancelled", "channelPackets", "findings", "node", "packets",
                                                 "previousRoute", "started", "trace", "traceError"}));
    EXPECT_EQ((*got)["cancelled"], true);
    EXPECT_EQ((*got)["packets"].size(), 1u);
    EXPECT_EQ((*got)["channelPackets"], json::array());
    // The cancel is also told as a finding, and it comes last.
    EXPECT_EQ((*got)["findings"].back()["id"], "cancelled");
    EXPECT_EQ(bench.texts_received(), 1u);
}

TEST(ConnTestCommand, OnlyOneTestRunsAtATime) {
    Bench bench;
    // Holding the clock keeps the first test under way while the second one is tried.
    bench.clock.hold = true;
    // Started on the scheduler with a future and not through answer(), which would block this
    // thread until the first test was over.
    auto first = asio::co_spawn(runtime::scheduler(),
                                connection_test(*bench.mesh, bench.radio,
                                                {{"node", remote}, {"packets", 1}, {"traceroute", false}}, bench.clock),
                                asio::use_future);
    // Waits for the first note, which proves that the first test has taken its place. Without this
    // wait the second might start first and the two would swap roles.
    ASSERT_TRUE(eventually([&] { return !steps(bench).empty(); }, 30s));
    auto second = answer(bench, {{"node", remote}, {"packets", 1}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "A connection test is already running");
    // The clock has to be let go before get(), which blocks until the first test is done.
    bench.clock.hold = false;
    auto done = first.get();
    ASSERT_TRUE(done) << done.error().message();
    // The refused second plan did no harm: the first test still ends confirmed, and the single
    // text counted is its own.
    EXPECT_EQ(json::parse(*done)["packets"][0]["outcome"], "confirmed");
    EXPECT_EQ(bench.texts_received(), 1u);
    EXPECT_FALSE(conn_test_running().load());
}

TEST(ConnTestCommand, AFailedRunLetsTheNextOneRun) {
    Bench bench;
    // Channel 9 is a valid u32, so the plan reads well and fails later, when the radio turns out
    // to have no such channel. This covers a way out other than the refusals of badly formed
    // plans.
    auto failed = answer(bench, {{"node", remote}, {"packets", 1}, {"channel", 9}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No channel 9");
    EXPECT_FALSE(conn_test_running().load());
    // The same bench is used again, so a flag left behind by the failed run would show up here.
    auto next = answer(bench, {{"node", remote}, {"packets", 1}, {"traceroute", false}});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ((*next)["packets"][0]["outcome"], "confirmed");
}

}  // namespace
}  // namespace zorvi::mesh_commands
