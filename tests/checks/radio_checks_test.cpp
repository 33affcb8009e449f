/*
 * Pins down what check_radio concludes from a radio's configuration sections and a RadioFacts,
 * both built by hand. Each row of the table passes the two in, compares the complete ordered list
 * of finding ids, and may check the wording of one finding. A section that isn't passed brings no
 * findings, so most rows supply either sections or facts and leave the other at its plain state. A
 * last test covers how version_numbers splits a firmware version.
 */
#include <gtest/gtest.h>

#include "checks/radio_checks.hpp"

namespace zorvi::checks {
namespace {

using diagnostics::FindingLevel;
using meshtastic::Config;

// The bandwidth, spreading factor and coding rate are filled in even with a preset, but the
// findings show them only when use_preset is false. A slot of 0 reads as "default", and an offset
// of 0 isn't mentioned at all.
Config lora(std::int32_t region, bool tx, std::uint32_t hops, bool preset = true, std::uint32_t slot = 0,
            float offset = 0.0f) {
    Config c;
    // A Config holds one section at a time, chosen by the setter that is called. That is why a row
    // takes a list of them.
    auto& l = c.payload_variant.set_lora();
    l.region = region;
    l.tx_enabled = tx;
    l.hop_limit = hops;
    l.use_preset = preset;
    l.modem_preset = 0;
    l.bandwidth = 125;
    l.spread_factor = 12;
    l.coding_rate = 8;
    l.channel_num = slot;
    l.frequency_offset = offset;
    return c;
}

// Takes the raw numbers so that rows can also pass one without a name, such as role 99, which must
// bring no role finding.
Config device(std::int32_t role, std::int32_t rebroadcast) {
    Config c;
    auto& d = c.payload_variant.set_device();
    d.role = role;
    d.rebroadcast_mode = rebroadcast;
    return c;
}

Config security(bool keyed) {
    Config c;
    if (keyed) c.payload_variant.set_security().public_key = meshtastic::Bytes(32, 7);
    else c.payload_variant.set_security();
    return c;
}

store::StoredDelivery delivery(std::uint32_t to, std::string kind) {
    store::StoredDelivery d;
    d.to_node = to;
    d.events.push_back(store::event_at(1, std::move(kind)));
    return d;
}

// Node 5 stands for any single recipient, which makes these direct messages. A row with only
// broadcasts expects no summary. The second group ends in "noConfirmation", which the summary
// lists apart from failures: deliveries(1, 3) reads "4 sent, 1 confirmed, 3 never confirmed, 0
// failed."
std::vector<store::StoredDelivery> deliveries(unsigned confirmed, unsigned failed) {
    std::vector<store::StoredDelivery> out;
    for (unsigned i = 0; i < confirmed; ++i) out.push_back(delivery(5, "confirmed"));
    for (unsigned i = 0; i < failed; ++i) out.push_back(delivery(5, "noConfirmation"));
    return out;
}

// As the detail is compared by its start, leaving it out accepts any text.
struct Said {
    std::string id;
    FindingLevel level;
    std::string title;
    std::string detail_start = "";
};

// One case. The facts are finished values, made by with() while the table is built. `ids` must
// match in full and in order, while `said` is optional.
struct Row {
    std::string name;
    std::vector<Config> sections;
    RadioFacts facts;
    std::vector<std::string> ids;
    std::optional<Said> said = std::nullopt;
};

// Sets 10 nodes so that the node list finding, which is in every row, stays ok unless a row is
// about it. The `auto` parameter lets each row pass its own lambda.
RadioFacts with(auto edit) {
    RadioFacts f;
    f.node_count = 10;
    edit(f);
    return f;
}

const auto nothing = [](RadioFacts&) {};

TEST(RadioChecks, FollowTheirTable) {
    // The region numbers as the radio's configuration stores them. The findings print them by
    // name, and 0 as UNSET.
    const auto us = 1, eu_868 = 3;
    // Limits are tested from both sides, and the shown number can hide the difference: 25 and 25.1
    // both read "Air 25% in use", yet only the second is a warning. A queue with 4 of 16 places
    // free is silent and 3 of 16 is not. For recent messages the amount matters too: 1 of 4
    // confirmed is only info, while 2 of 5 is a warning although its rate is higher. Firmware
    // "v2.7.1" is treated as older than 2.5, because its leading letter leaves no numbers to
    // compare.
    const Row rows[] = {
        {"no configuration yet", {}, with(nothing), {"nodeList"}, Said{"nodeList", FindingLevel::ok, "10 nodes in the node list", "Room to spare."}},
        {"unset region and transmit off", {lora(0, false, 3)}, with(nothing), {"region", "tx", "airSettings", "hops", "nodeList"},
         Said{"airSettings", FindingLevel::info, "What other radios must match to hear this one", "Region UNSET, preset LONG_FAST, frequency slot default."}},
        {"custom air settings", {lora(eu_868, true, 3, false)}, with(nothing), {"airSettings", "hops", "nodeList"},
         Said{"airSettings", FindingLevel::info, "What other radios must match to hear this one",
              "Region EU_868, preset custom (bandwidth 125, spreading factor 12, coding rate 8), frequency slot default. Radios"}},
        {"slot and offset", {lora(eu_868, true, 3, false, 20, -1500.0f)}, with(nothing), {"airSettings", "hops", "nodeList"},
         Said{"airSettings", FindingLevel::info, "What other radios must match to hear this one",
              "Region EU_868, preset custom (bandwidth 125, spreading factor 12, coding rate 8), frequency slot 20, offset -1500 Hz. "}},
        {"hop limit 0", {lora(us, true, 0)}, with(nothing), {"airSettings", "hops", "nodeList"}, Said{"hops", FindingLevel::problem, "Hop limit is 0"}},
        {"hop limit 2", {lora(us, true, 2)}, with(nothing), {"airSettings", "hops", "nodeList"}, Said{"hops", FindingLevel::info, "Hop limit 2"}},
        {"hop limit 3", {lora(us, true, 3)}, with(nothing), {"airSettings", "hops", "nodeList"}, Said{"hops", FindingLevel::ok, "Hop limit 3"}},
        {"hop limit 4", {lora(us, true, 4)}, with(nothing), {"airSettings", "hops", "nodeList"}, Said{"hops", FindingLevel::ok, "Hop limit 4"}},
        {"hop limit 5", {lora(us, true, 5)}, with(nothing), {"airSettings", "hops", "nodeList"}, Said{"hops", FindingLevel::warn, "Hop limit 5", "A high hop limit"}},
        {"client mute, known only, no key", {device(1, 3), security(false), device(0, 0)}, with(nothing), {"role", "rebroadcast", "ownKey", "nodeList"},
         Said{"rebroadcast", FindingLevel::warn, "Relays only some messages (known only)"}},
        {"core portnums only", {device(0, 5), security(true)}, with(nothing), {"rebroadcast", "nodeList"},
         Said{"rebroadcast", FindingLevel::warn, "Relays only some messages (core portnums only)"}},
        {"relays all, unnamed role", {device(99, 0)}, with(nothing), {"nodeList"}},
        {"79 nodes", {}, with([](RadioFacts& f) { f.node_count = 79; }), {"nodeList"}, Said{"nodeList", FindingLevel::ok, "79 nodes in the node list", "Room to spare."}},
        {"80 nodes", {}, with([](RadioFacts& f) { f.node_count = 80; }), {"nodeList"}, Said{"nodeList", FindingLevel::warn, "80 nodes in the node list", "The list is about full."}},
        {"channel use 25", {}, with([](RadioFacts& f) { f.channel_utilization = 25; }), {"nodeList", "channelUtil"},
         Said{"channelUtil", FindingLevel::ok, "Air 25% in use", "How much of the time your radio hears something being transmitted: fine."}},
        {"channel use 25.1", {}, with([](RadioFacts& f) { f.channel_utilization = 25.1; }), {"nodeList", "channelUtil"}, Said{"channelUtil", FindingLevel::warn, "Air 25% in use", "How much of the time your radio hears something being transmitted: busy"}},
        {"channel use 40", {}, with([](RadioFacts& f) { f.channel_utilization = 40; }), {"nodeList", "channelUtil"}, Said{"channelUtil", FindingLevel::warn, "Air 40% in use"}},
        {"channel use 40.1", {}, with([](RadioFacts& f) { f.channel_utilization = 40.1; }), {"nodeList", "channelUtil"}, Said{"channelUtil", FindingLevel::problem, "Air 40% in use", "How much of the time your radio hears something being transmitted: very busy"}},
        {"channel use 31.4", {}, with([](RadioFacts& f) { f.channel_utilization = 31.4; }), {"nodeList", "channelUtil"}, Said{"channelUtil", FindingLevel::warn, "Air 31% in use"}},
        {"airtime 7", {}, with([](RadioFacts& f) { f.air_util_tx = 7; }), {"nodeList"}},
        {"airtime 7.46", {}, with([](RadioFacts& f) { f.air_util_tx = 7.46; }), {"nodeList", "airTx"}, Said{"airTx", FindingLevel::warn, "Transmitting 7.5% of the time"}},
        {"firmware 2.5.6.abcdef", {}, with([](RadioFacts& f) { f.firmware = "2.5.6.abcdef"; }), {"firmware", "nodeList"}, Said{"firmware", FindingLevel::info, "Firmware 2.5.6.abcdef"}},
        {"firmware 3.0", {}, with([](RadioFacts& f) { f.firmware = "3.0"; }), {"firmware", "nodeList"}, Said{"firmware", FindingLevel::info, "Firmware 3.0"}},
        {"firmware 2.4.3", {}, with([](RadioFacts& f) { f.firmware = "2.4.3"; }), {"firmware", "nodeList"}, Said{"firmware", FindingLevel::warn, "Firmware 2.4.3", "Firmware before 2.5"}},
        {"firmware 2", {}, with([](RadioFacts& f) { f.firmware = "2"; }), {"firmware", "nodeList"}, Said{"firmware", FindingLevel::warn, "Firmware 2"}},
        {"firmware v2.7.1", {}, with([](RadioFacts& f) { f.firmware = "v2.7.1"; }), {"firmware", "nodeList"}, Said{"firmware", FindingLevel::warn, "Firmware v2.7.1"}},
        {"queue 4 of 16", {}, with([](RadioFacts& f) { f.queue = std::pair{4u, 16u}; }), {"nodeList"}},
        {"queue 3 of 16", {}, with([](RadioFacts& f) { f.queue = std::pair{3u, 16u}; }), {"nodeList", "queue"},
         Said{"queue", FindingLevel::warn, "Send queue nearly full", "Only 3 of 16 places free in the radio's send queue"}},
        {"only broadcasts", {}, with([](RadioFacts& f) { f.deliveries = {delivery(0xFFFFFFFF, "repeated")}; }), {"nodeList"}},
        {"recent 4 with 1 confirmed", {}, with([](RadioFacts& f) { f.deliveries = deliveries(1, 3); }), {"nodeList", "recent"},
         Said{"recent", FindingLevel::info, "Direct messages in the last day", "4 sent, 1 confirmed, 3 never confirmed, 0 failed."}},
        {"recent 5 with 2 confirmed", {}, with([](RadioFacts& f) { f.deliveries = deliveries(2, 3); }), {"nodeList", "recent"}, Said{"recent", FindingLevel::warn, "Direct messages in the last day"}},
        {"recent 5 with 3 confirmed", {}, with([](RadioFacts& f) { f.deliveries = deliveries(3, 2); }), {"nodeList", "recent"}, Said{"recent", FindingLevel::info, "Direct messages in the last day"}},
    };
    for (const auto& row : rows) {
        // Names the row in each failure, since all rows share the lines below.
        SCOPED_TRACE(row.name);
        // Sections may repeat: the client mute row passes a second device section with plain
        // values, and this must not undo the role and rebroadcast findings from the first.
        const auto got = check_radio(row.sections, row.facts);
        std::vector<std::string> ids;
        for (const auto& f : got) {
            ids.push_back(f.id);
            // Findings about the own radio are for reading only: they offer no fix, link or
            // command. This holds for every finding in every row, not just the one in `said`.
            EXPECT_FALSE(f.fix || f.fix_label || f.link) << f.id;
            EXPECT_TRUE(f.commands.empty()) << f.id;
        }
        // The order doesn't follow the input. Firmware comes before the node list, and channel
        // use, airtime, queue and recent messages come after it.
        EXPECT_EQ(ids, row.ids);
        if (!row.said) continue;
        auto it = std::find_if(got.begin(), got.end(), [&](const auto& f) { return f.id == row.said->id; });
        // Stops the test here, because the lines below would otherwise read through the end
        // iterator.
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->level, row.said->level);
        EXPECT_EQ(it->title, row.said->title);
        EXPECT_TRUE(it->detail.starts_with(row.said->detail_start)) << it->detail;
    }
}

// The result is what the firmware finding depends on, so a version that can't be read gives a
// short or empty list and not an error.
TEST(RadioChecks, VersionNumbersStopAtTheFirstPieceThatIsNone) {
    EXPECT_EQ(version_numbers("2.5.6.abcdef"), (std::vector<std::uint64_t>{2, 5, 6}));
    // The digits at the start of a piece still count: "7-rc1" gives 7, and the rest of it ends the
    // reading.
    EXPECT_EQ(version_numbers("2.7-rc1"), (std::vector<std::uint64_t>{2, 7}));
    // At most three numbers are kept, so the fourth is dropped although it is a valid one.
    EXPECT_EQ(version_numbers("10.2.3.4"), (std::vector<std::uint64_t>{10, 2, 3}));
    EXPECT_EQ(version_numbers("v2.7.1"), std::vector<std::uint64_t>{});
    // An empty piece is no number either, so the 5 behind it is never reached.
    EXPECT_EQ(version_numbers("2..5"), std::vector<std::uint64_t>{2});
    EXPECT_EQ(version_numbers(""), std::vector<std::uint64_t>{});
}

}  // namespace
}  // namespace zorvi::checks
