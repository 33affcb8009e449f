/*
 * Pins down what check_node concludes from a NodeFacts that is filled in by hand. A table of rows
 * does most of the work: each starts from the same unremarkable node, edits a few facts, and
 * states the exact ordered list of finding ids it expects, often with the wording of one finding.
 * As ids are compared as a whole list, a finding that is added, dropped or moved fails every row
 * it touches. A second test gives one node several troubles at once and checks the label on each
 * offered fix.
 */
#include <gtest/gtest.h>

#include "checks/node_checks.hpp"

namespace zorvi::checks {
namespace {

using diagnostics::FindingLevel;
using nlohmann::json;

// The facts carry their own clock, so ages are exact to the millisecond and the rows on either
// side of a limit don't depend on when the test runs. All times here are in milliseconds.
constexpr std::int64_t now = 1'800'000'000'000;
constexpr std::int64_t minute = 60'000;
constexpr std::int64_t hour = 60 * minute;
constexpr std::int64_t day = 24 * hour;

// The node that gives just the ids in `usual`. Its values stay clear of every other finding: 10
// nodes is far below the 60 where the favourite finding starts, and there is no signal reading or
// delivery. Changing a value here shifts the ground under every row, for example the "Last heard
// 10 min ago" and "1 hop away" that many of them expect.
NodeFacts base() {
    NodeFacts f;
    f.num = 0x1234abcd;
    f.my_num = 0x0a1b2c3d;
    f.now = now;
    f.last_heard = now - 10 * minute;
    f.node = {{"user", {{"longName", "Ada"}, {"publicKey", "AAAA"}, {"role", "CLIENT"}}}, {"hopsAway", 1}};
    f.me = {{"user", {{"longName", "Me"}}}};
    f.node_count = 10;
    return f;
}

// Every event gets the same time, one minute before `now`, so the rows can't rely on event times
// to tell which came first.
store::Event event(std::string kind, std::optional<std::string> code = std::nullopt) {
    auto e = store::event_at(now - minute, std::move(kind));
    e.code = std::move(code);
    return e;
}

// The delivery's own time stays unset, which leaves the position in the list as the only sign of
// age. The rows put the newest delivery first.
store::StoredDelivery delivery(std::vector<store::Event> events, bool pki = false) {
    store::StoredDelivery d;
    d.to_node = 0x1234abcd;
    d.pki = pki;
    d.events = std::move(events);
    return d;
}

// A message with "noConfirmation" counts as finished but passed on without an answer, not as
// failed. So outcomes(1, 3) reads "1 of 4 direct messages confirmed, 3 passed on but never
// confirmed", a rate of 25 %.
std::vector<store::StoredDelivery> outcomes(unsigned confirmed, unsigned unconfirmed) {
    std::vector<store::StoredDelivery> out;
    for (unsigned i = 0; i < confirmed; ++i) out.push_back(delivery({event("confirmed")}));
    for (unsigned i = 0; i < unconfirmed; ++i) out.push_back(delivery({event("noConfirmation")}));
    return out;
}

// Heard directly and well, ten minutes ago, with one of four messages confirmed.
void one_way(NodeFacts& f) {
    f.node["hopsAway"] = 0;
    // Just above -5, the reading at which the one-way hint no longer appears. The recent
    // last_heard the hint also needs isn't set here but comes from base(), so this must edit facts
    // made by it.
    f.node["snr"] = -4.9;
    f.deliveries = outcomes(1, 3);
}

// Begins with a space because it is joined straight onto the sentence with the counts. It is only
// the opening of the hint, which is enough as details are compared by their start.
const std::string one_way_sentence = " You hear them well and directly, yet they don't answer";

// What one finding must say. The detail is compared only by its start, so an empty detail_start
// accepts any text. The fix is always compared in full: leaving it out demands that the finding
// offers no fix, it doesn't skip the check.
struct Said {
    std::string id;
    FindingLevel level;
    std::string title;
    std::string detail_start = "";
    std::optional<std::string> fix = std::nullopt;
};

// One case: `edit` changes a fresh base(), `ids` is the complete list of findings in order, and
// `said` looks closer at one of them. Without `said` only the ids and the general rules in the
// loop are checked.
struct Row {
    std::string name;
    std::function<void(NodeFacts&)> edit;
    std::vector<std::string> ids;
    std::optional<Said> said = std::nullopt;
};

// The ourKey finding belongs to the plain case because base() holds no traffic that could show
// whether the other side has our key, so it is reported as not known.
const std::vector<std::string> usual = {"heard", "theirKey", "ourKey"};

TEST(NodeChecks, FollowTheirTable) {
    // The inner lambda copies the age, since it runs long after this call has returned. A negative
    // age puts last_heard in the future, as from a clock that runs ahead, and up to 59,999 ms of
    // that still reads as "just now".
    const auto aged = [](std::int64_t age) { return [age](NodeFacts& f) { f.last_heard = now - age; }; };
    // Leaves the fix unset, so each row built with it also demands that the heard finding offers
    // none.
    const auto heard = [](FindingLevel level, std::string title, std::string detail = "") {
        return Said{"heard", level, std::move(title), std::move(detail)};
    };
    // The "1 hop away" comes from base(), so this text only fits rows that change the age and
    // nothing else about how the node is heard.
    const std::string stale = "Heard, 1 hop away. It may be off, out of range, or moved. Messages to it will wait in "
                              "relays' memory only briefly.";
    // Many rows come in pairs around a limit. An age of 59,999 ms is "just now" and 60,000 ms is
    // "1 min ago". At six hours exactly the finding is ok, and one millisecond later it is a
    // warning, although both titles say "6 h ago" because the age is cut down to whole hours. When
    // a limit moves in check_node, both rows of its pair need another look.
    const Row rows[] = {
        {"the usual node", [](NodeFacts&) {}, usual, heard(FindingLevel::ok, "Last heard 10 min ago", "Heard, 1 hop away.")},
        {"59,999 ms", aged(59'999), usual, heard(FindingLevel::ok, "Last heard just now")},
        {"-59,999 ms", aged(-59'999), usual, heard(FindingLevel::ok, "Last heard just now")},
        {"60,000 ms", aged(minute), usual, heard(FindingLevel::ok, "Last heard 1 min ago")},
        {"3,599,999 ms", aged(hour - 1), usual, heard(FindingLevel::ok, "Last heard 59 min ago")},
        {"3,600,000 ms", aged(hour), usual, heard(FindingLevel::ok, "Last heard 1 h ago")},
        {"172,800,000 ms", aged(2 * day), usual, heard(FindingLevel::warn, "Last heard 2 days ago", stale)},
        {"six hours exactly", aged(6 * hour), usual, heard(FindingLevel::ok, "Last heard 6 h ago", "Heard, 1 hop away.")},
        {"six hours and a millisecond", aged(6 * hour + 1), usual, heard(FindingLevel::warn, "Last heard 6 h ago", stale)},
        {"MQTT two days ago",
         [](NodeFacts& f) {
             // The same age without MQTT is a warning in the row for 172,800,000 ms. Here the
             // level drops to info, while the advice about stale nodes stays and the one about the
             // internet path is added.
             f.last_heard = now - 2 * day;
             f.node["viaMqtt"] = true;
         },
         usual,
         heard(FindingLevel::info, "Last heard 2 days ago",
               "Heard through the internet (MQTT), not over the radio. It may be off, out of range, or moved. Messages "
               "to it will wait in relays' memory only briefly. Direct messages may not reach it over the radio, and "
               "the internet path only carries messages if both ends and the channel allow MQTT.")},
        {"2 hops", [](NodeFacts& f) { f.node["hopsAway"] = 2; }, usual, heard(FindingLevel::ok, "Last heard 10 min ago", "Heard, 2 hops away.")},
        {"direct with a signal",
         [](NodeFacts& f) {
             // Zero hops is what turns the wording into "Heard directly", and the signal is added
             // to it when there is a reading. The next row has no reading and must end the
             // sentence without one.
             f.node["hopsAway"] = 0;
             f.node["snr"] = 5.3;
         },
         usual, heard(FindingLevel::ok, "Last heard 10 min ago", "Heard directly, signal 5.3 dB.")},
        {"direct without a signal", [](NodeFacts& f) { f.node["hopsAway"] = 0; }, usual,
         heard(FindingLevel::ok, "Last heard 10 min ago", "Heard directly.")},
        {"snr -12",
         [](NodeFacts& f) {
             f.node["hopsAway"] = 0;
             // The limit itself still passes: -12 brings no signal finding, while -12.25 in the
             // next row does.
             f.node["snr"] = -12;
         },
         usual},
        {"snr -12.25",
         [](NodeFacts& f) {
             f.node["hopsAway"] = 0;
             // The expected detail ends at "-12.", so the row leaves open how many decimals are
             // shown and how they are rounded.
             f.node["snr"] = -12.25;
         },
         {"heard", "signal", "theirKey", "ourKey"}, Said{"signal", FindingLevel::warn, "Weak signal", "You hear Ada at -12."}},
        {"hopsAway 2.0 is no count",
         [](NodeFacts& f) {
             // A JSON number with a decimal point isn't taken as a hop count, even when its value
             // is whole, so the detail is a bare "Heard." The snr of -20 is far below the limit of
             // -12: that no signal finding appears shows that an unknown hop count isn't treated
             // as direct.
             f.node["hopsAway"] = 2.0;
             f.node["snr"] = -20;
         },
         usual, heard(FindingLevel::ok, "Last heard 10 min ago", "Heard.")},
        {"hopsAway -1 is no count",
         [](NodeFacts& f) {
             // An integer this time, but a negative one is no count either, and again the poor snr
             // must not be reported.
             f.node["hopsAway"] = -1;
             f.node["snr"] = -20;
         },
         usual, heard(FindingLevel::ok, "Last heard 10 min ago", "Heard.")},
        {"never heard, weak or not",
         [](NodeFacts& f) {
             // Zero means never heard. The two lines below would bring a weak signal finding for a
             // node that had been heard, so the unchanged ids show that this case comes first.
             f.last_heard = 0;
             f.node["hopsAway"] = 0;
             f.node["snr"] = -20;
         },
         usual,
         heard(FindingLevel::warn, "Never heard over the radio",
               "Your radio knows Ada from its node list, but Zorvi hasn't heard anything from it since it started "
               "keeping history.")},
        {"a node nobody knows, by its id",
         [](NodeFacts& f) {
             // With no user record the name falls back to "!" and the node number in eight hex
             // digits, and the public key counts as missing. The key warning then carries the
             // exchange as its fix.
             f.node = json::object();
             f.last_heard = 0;
         },
         usual, Said{"theirKey", FindingLevel::warn, "Your radio doesn't have their key",
                     "Direct messages to !1234abcd can't be end-to-end encrypted, so they go out with the channel's key "
                     "instead. They only arrive if !1234abcd has the same primary channel",
                     "exchangeKeys"}},
        {"no key: the key exchange is offered once",
         [](NodeFacts& f) { f.node["user"]["publicKey"] = ""; }, usual,
         Said{"ourKey", FindingLevel::info, "Not known whether they have your key", "Nothing yet shows"}},
        {"their key: the exchange comes with the unknown", [](NodeFacts&) {}, usual,
         Said{"ourKey", FindingLevel::info, "Not known whether they have your key", "", "exchangeKeys"}},
        {"a licensed own radio keeps the key findings that aren't about encryption",
         [](NodeFacts& f) {
             // The own radio's licence alone removes theirKey and ourKey, even though the
             // PKI_FAILED below would otherwise make ourKey a problem. A changed key and a shared
             // key are still reported, and the failed delivery still counts in the tally. Node 5
             // is written as !00000005, padded to eight digits.
             f.me["user"]["isLicensed"] = true;
             f.key_changed = true;
             f.same_key = {5};
             f.deliveries = {delivery({event("error", "PKI_FAILED")})};
         },
         {"heard", "licensed", "keyChanged", "sameKey", "tally"},
         Said{"sameKey", FindingLevel::problem, "Another node has the same key",
              "!00000005 uses the same public key as Ada. Keys must be unique"}},
        {"a licensed node", [](NodeFacts& f) { f.node["user"]["isLicensed"] = true; }, {"heard", "licensed"},
         Said{"licensed", FindingLevel::info, "Licensed (ham) mode: no encryption"}},
        {"their key changed", [](NodeFacts& f) { f.key_changed = true; }, {"heard", "theirKey", "keyChanged", "ourKey"},
         Said{"keyChanged", FindingLevel::warn, "Their key changed", "Ada now uses a different key than before.",
              "acceptKey"}},
        {"three others share the key", [](NodeFacts& f) { f.same_key = {5, 0xabc, 0xfffffffe}; },
         {"heard", "theirKey", "sameKey", "ourKey"},
         Said{"sameKey", FindingLevel::problem, "Another node has the same key",
              "!00000005, !00000abc, !fffffffe use the same public key as Ada."}},
        {"the newest key failure names the problem",
         [](NodeFacts& f) {
             // Both key errors are counted, whichever of the two codes they carry, and NO_RESPONSE
             // isn't, which gives "2 of your recent messages". The first delivery is the newest,
             // so its code chooses the title and is the only one named.
             f.deliveries = {delivery({event("error", "PKI_UNKNOWN_PUBKEY")}), delivery({event("error", "NO_RESPONSE")}),
                             delivery({event("error", "PKI_FAILED")})};
         },
         {"heard", "theirKey", "ourKey", "tally"},
         Said{"ourKey", FindingLevel::problem, "They don't have your key",
              "Ada answered 2 of your recent messages with PKI_UNKNOWN_PUBKEY. It may never have received your node "
              "info, or dropped you from a full node list.",
              "exchangeKeys"}},
        {"a mismatched key",
         [](NodeFacts& f) {
             // The reverse of the row above: PKI_FAILED is now the newest, and the count of 2
             // again includes the other code. The retry in front of the error must not hide it.
             f.deliveries = {delivery({event("retry"), event("error", "PKI_FAILED")}),
                             delivery({event("error", "PKI_UNKNOWN_PUBKEY")})};
         },
         {"heard", "theirKey", "ourKey", "tally"},
         Said{"ourKey", FindingLevel::problem, "They can't decrypt your messages",
              "Ada answered 2 of your recent messages with PKI_FAILED. The key it has for you doesn't match your "
              "radio's: one of you was re-flashed or reset.",
              "exchangeKeys"}},
        {"an encrypted message from them", [](NodeFacts& f) { f.direct_received_pki = 1; }, usual,
         Said{"ourKey", FindingLevel::ok, "They have your key",
              "Ada has sent or confirmed end-to-end encrypted direct messages with you."}},
        {"an encrypted message confirmed", [](NodeFacts& f) { f.deliveries = {delivery({event("confirmed")}, true)}; },
         {"heard", "theirKey", "ourKey", "tally"}, Said{"ourKey", FindingLevel::ok, "They have your key"}},
        {"a plain message confirmed says nothing of the key",
         [](NodeFacts& f) { f.deliveries = {delivery({event("confirmed")})}; }, {"heard", "theirKey", "ourKey", "tally"},
         Said{"tally", FindingLevel::ok, "Your recent messages to them", "1 of 1 direct messages confirmed."}},
        {"channels by name, number or neither",
         [](NodeFacts& f) {
             // The channels are listed in the order of the counts, not by number. Channel 2 has no
             // name and falls back to its number, and channel 1 has two entries, of which the
             // first wins, so "later" must not show up.
             f.channel_counts = {{0, 3}, {2, 1}, {1, 4}};
             f.channel_names = {{0, "LongFast"}, {1, "channel 1"}, {1, "later"}};
         },
         {"heard", "theirKey", "ourKey", "channels"},
         Said{"channels", FindingLevel::ok, "Channels you share",
              "You've received their messages on LongFast (3), channel 2 (1), channel 1 (4)."}},
        {"25 % confirmed", [](NodeFacts& f) { f.deliveries = outcomes(1, 3); }, {"heard", "theirKey", "ourKey", "tally"},
         Said{"tally", FindingLevel::warn, "Your recent messages to them",
              "1 of 4 direct messages confirmed, 3 passed on but never confirmed."}},
        {"50 % confirmed", [](NodeFacts& f) { f.deliveries = outcomes(2, 2); }, {"heard", "theirKey", "ourKey", "tally"},
         Said{"tally", FindingLevel::info, "Your recent messages to them"}},
        {"two finished, none confirmed", [](NodeFacts& f) { f.deliveries = outcomes(0, 2); },
         {"heard", "theirKey", "ourKey", "tally"}, Said{"tally", FindingLevel::info, "Your recent messages to them"}},
        {"a reason twice, one still waiting",
         [](NodeFacts& f) {
             // The queued message counts in the total of 5 but in neither group, so 1 confirmed
             // and 3 failed don't add up to it. A message that never reached the radio counts as
             // failed, with a reason of its own.
             f.deliveries = {delivery({event("error", "NO_RESPONSE")}), delivery({event("queued")}),
                             delivery({event("error", "NO_RESPONSE")}), delivery({event("sendFailed")}),
                             delivery({event("confirmed")})};
         },
         {"heard", "theirKey", "ourKey", "tally"},
         Said{"tally", FindingLevel::warn, "Your recent messages to them",
              "1 of 5 direct messages confirmed, 3 failed (no response \u00d72, never reached your radio \u00d71)."}},
        {"reasons in words, refusals counted together",
         [](NodeFacts& f) {
             // Refusals are one reason whatever their code, so 34 and 2 together make ×2. A code
             // without wording of its own is shown as it stands, and reasons that occur equally
             // often keep the order in which they first appear.
             f.deliveries = {delivery({event("refused", "34")}), delivery({event("error", "TIMEOUT")}),
                             delivery({event("error", "MAX_RETRANSMIT")}), delivery({event("refused", "2")}),
                             delivery({event("error", "SOMETHING_NEW")})};
         },
         {"heard", "theirKey", "ourKey", "tally"},
         Said{"tally", FindingLevel::warn, "Your recent messages to them",
              "0 of 5 direct messages confirmed, 5 failed (refused by your radio \u00d72, timed out on the way \u00d71, "
              "no answer after every retry \u00d71, SOMETHING_NEW \u00d71)."}},
        {"one way", one_way, {"heard", "theirKey", "ourKey", "tally"},
         Said{"tally", FindingLevel::warn, "Your recent messages to them",
              "1 of 4 direct messages confirmed, 3 passed on but never confirmed." + one_way_sentence, "testConnection"}},
        {"snr -5 is no sign of one way",
         [&](NodeFacts& f) {
             // Must run before the line below, which overwrites the -4.9 set by it. As details are
             // compared by their start, an extra one-way sentence would still match. It is the
             // missing "testConnection" fix that shows the hint is absent, here and in the next
             // two rows.
             one_way(f);
             f.node["snr"] = -5;
         },
         {"heard", "theirKey", "ourKey", "tally"},
         Said{"tally", FindingLevel::warn, "Your recent messages to them",
              "1 of 4 direct messages confirmed, 3 passed on but never confirmed."}},
        {"through a relay is no sign of one way",
         [&](NodeFacts& f) {
             one_way(f);
             // One hop is enough to rule the hint out: the good signal then no longer says how
             // well the node itself is heard.
             f.node["hopsAway"] = 1;
         },
         {"heard", "theirKey", "ourKey", "tally"}, Said{"tally", FindingLevel::warn, "Your recent messages to them"}},
        {"an hour ago is no sign of one way",
         [&](NodeFacts& f) {
             one_way(f);
             // The hint needs a more recent sign of life than this: an age of exactly one hour is
             // already too old, while the ten minutes from base() will do.
             f.last_heard = now - hour;
         },
         {"heard", "theirKey", "ourKey", "tally"}, Said{"tally", FindingLevel::warn, "Your recent messages to them"}},
        {"59 nodes", [](NodeFacts& f) { f.node_count = 59; }, usual},
        {"60 nodes", [](NodeFacts& f) { f.node_count = 60; }, {"heard", "theirKey", "ourKey", "favourite"},
         Said{"favourite", FindingLevel::warn, "Your node list is filling up",
              "Your radio knows 60 nodes. When the list is full, radios drop the least recently heard nodes that "
              "aren't favourites, and their keys go with them. Favourite Ada here, and ask them to favourite you.",
              "favourite"}},
        {"a favourite in a full list",
         [](NodeFacts& f) {
             // Well past the 60 at which the list counts as filling up. For a favourite the
             // finding stays but becomes ok and loses its fix, as there is nothing left to do on
             // this side.
             f.node_count = 100;
             f.node["isFavorite"] = true;
         },
         {"heard", "theirKey", "ourKey", "favourite"}, Said{"favourite", FindingLevel::ok, "Favourite"}},
        {"not taking messages", [](NodeFacts& f) { f.node["user"]["isUnmessagable"] = true; },
         {"heard", "theirKey", "ourKey", "unmessagable"},
         Said{"unmessagable", FindingLevel::warn, "Set as not taking messages",
              "Ada says it's unattended (an infrastructure radio), so nobody may read messages sent to it."}},
        {"a router", [](NodeFacts& f) { f.node["user"]["role"] = "ROUTER"; }, usual},
        {"a tak tracker", [](NodeFacts& f) { f.node["user"]["role"] = "TAK_TRACKER"; },
         {"heard", "theirKey", "ourKey", "role"},
         Said{"role", FindingLevel::info, "It's a tak tracker radio", "Radios like this sleep between reports"}},
        {"lost and found", [](NodeFacts& f) { f.node["user"]["role"] = "LOST_AND_FOUND"; },
         {"heard", "theirKey", "ourKey", "role"}, Said{"role", FindingLevel::info, "It's a lost and found radio"}},
        {"client mute", [](NodeFacts& f) { f.node["user"]["role"] = "CLIENT_MUTE"; },
         {"heard", "theirKey", "ourKey", "role"},
         Said{"role", FindingLevel::info, "It doesn't relay",
              "Its role is Client mute: it receives, but never passes other radios' messages on."}},
    };
    for (const auto& row : rows) {
        // All rows fail on the same few lines, so without the name a failure wouldn't tell which
        // row it came from.
        SCOPED_TRACE(row.name);
        auto facts = base();
        row.edit(facts);
        const auto got = check_node(facts);
        std::vector<std::string> ids;
        for (const auto& f : got) {
            ids.push_back(f.id);
            // A fix and its label come together or not at all. FixesCarryTheirLabels relies on
            // this when it reads the label after checking only the fix.
            EXPECT_EQ(f.fix.has_value(), f.fix_label.has_value()) << f.id;
            EXPECT_FALSE(f.link) << f.id;
            EXPECT_TRUE(f.commands.empty()) << f.id;
        }
        EXPECT_EQ(ids, row.ids);
        if (!row.said) continue;
        auto it = std::find_if(got.begin(), got.end(), [&](const auto& f) { return f.id == row.said->id; });
        // Has to be an ASSERT, since the lines below read through the iterator. It ends the whole
        // test, so the rows after a missing finding don't run.
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->level, row.said->level);
        EXPECT_EQ(it->title, row.said->title);
        EXPECT_TRUE(it->detail.starts_with(row.said->detail_start)) << it->detail;
        EXPECT_EQ(it->fix, row.said->fix);
    }
}

// One node with four troubles, each bringing a different fix. The expected pairs are in the order
// of the findings, so this also covers how they line up when they occur together.
TEST(NodeChecks, FixesCarryTheirLabels) {
    auto facts = base();
    // Null counts as a missing key, just as an empty string does. The theirKey finding then offers
    // the exchange and ourKey doesn't repeat it, which is why "exchangeKeys" is expected only
    // once.
    facts.node["user"]["publicKey"] = nullptr;
    facts.key_changed = true;
    facts.node_count = 60;
    one_way(facts);
    std::vector<std::pair<std::string, std::string>> labels;
    for (const auto& f : check_node(facts))
        if (f.fix) labels.emplace_back(*f.fix, *f.fix_label);
    EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{
                          {"exchangeKeys", "Exchange keys now"},
                          {"acceptKey", "It's expected: accept the new key"},
                          {"testConnection", "Test the connection"},
                          {"favourite", "Favourite it"}}));
}

}  // namespace
}  // namespace zorvi::checks
