/*
 * Tests comparing two diagnostics files, one from each end of a radio link, by building both in
 * memory and checking the rows, findings and messages that come back. A matching pair of files is
 * the baseline: each table case changes a fresh pair, runs the comparison, then checks the exact
 * order of finding ids before its own checks on titles, levels, details and arrivals. Separate
 * tests cover very long lists, a file compared with itself, a nearly empty parsed file and the
 * JSON text of the result. Times are in milliseconds and hang off one fixed instant, so no result
 * depends on the clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "diagfile/compare.hpp"
#include "diagfile/diag_reader.hpp"

namespace zorvi::diagfile {
namespace {

constexpr std::int64_t t = 1'700'000'000'000;
constexpr std::int64_t day = 86'400'000;

// Builds a file that gives the comparison nothing to complain about when paired with its mirror
// image. `num` and `name` are the radio's own, while `about` is the number of the other radio the
// file was saved about. Tests start from this and spoil one thing at a time, so a new default here
// can change the expected ids of many cases.
File side(std::uint32_t num, std::string name, std::uint32_t about) {
    File f;
    f.format = "zorvi-diagnostics";
    f.version = 1;
    f.created = t;
    f.since = t - 30 * day;
    auto& r = f.radio;
    r.num = num;
    r.name = std::move(name);
    r.firmware = "2.6.11.60ec05e";
    r.hw_model = "RAK4631";
    r.role = "CLIENT";
    r.region = "EU_868";
    r.preset = "LONG_FAST";
    r.hop_limit = 3;
    r.tx_enabled = true;
    r.rebroadcast = "ALL";
    // Reads `r.name` because `name` has been moved from by now. The key differs per name, and its
    // first eight characters, such as `key-of-R` for Ridge, are what the old-key case expects to
    // see quoted.
    r.public_key = "key-of-" + r.name + "-0123456789";
    r.node_count = 20;
    f.channels = {{0, "", "PRIMARY", "default 1"}};
    f.about = AboutPart{};
    f.about->num = about;
    // One period covering the whole 30 days up to `created`, so a message sent in that time and
    // not received counts as lost unless a test alters the periods.
    f.listening = {{t - 30 * day, t}};
    return f;
}

// Two files that agree about each other: each `about` number is the other radio's number, and each
// held key is the other's current key. The keys are copied once, in the constructor, so changing a
// radio's `public_key` afterwards leaves the other side holding the earlier one.
struct Pair {
    File mine = side(0x0a1b2c3d, "Ridge", 0x10000001);
    File theirs = side(0x10000001, "Hut", 0x0a1b2c3d);
    Pair() {
        mine.about->key_i_have = theirs.radio.public_key;
        theirs.about->key_i_have = mine.radio.public_key;
    }
};

std::vector<std::string> ids_of(const DiagComparison& c) {
    std::vector<std::string> out;
    for (const auto& f : c.findings) out.push_back(f.id);
    return out;
}

// Returns the first finding with this id, or null if there is none. The pointer points into
// `c.findings`, so it must not outlive the comparison.
const diagnostics::Finding* find(const DiagComparison& c, std::string_view id) {
    for (const auto& f : c.findings)
        if (f.id == id) return &f;
    return nullptr;
}

using Check = std::function<void(const DiagComparison&)>;

// The checks are built in the case table and run later, so they capture their strings by value. A
// failing `ASSERT_TRUE` returns from this lambda alone: it prevents the null dereference below,
// and the case's remaining checks still run.
Check title(std::string id, std::string text) {
    return [=](const DiagComparison& c) {
        auto* f = find(c, id);
        ASSERT_TRUE(f) << id;
        EXPECT_EQ(f->title, text);
    };
}

Check detail_has(std::string id, std::string text) {
    return [=](const DiagComparison& c) {
        auto* f = find(c, id);
        ASSERT_TRUE(f) << id;
        EXPECT_NE(f->detail.find(text), std::string::npos) << f->detail;
    };
}

// Compares the whole list, so the number and order of messages count too. Each entry has three
// states: true for arrived, false for lost, and an empty optional when their file can't tell.
Check arrived(std::vector<std::optional<bool>> want) {
    return [=](const DiagComparison& c) {
        std::vector<std::optional<bool>> got;
        for (const auto& m : c.messages) got.push_back(m.arrived);
        EXPECT_EQ(got, want);
    };
}

Check level(std::string id, diagnostics::FindingLevel l) {
    return [=](const DiagComparison& c) {
        auto* f = find(c, id);
        ASSERT_TRUE(f) << id;
        EXPECT_EQ(f->level, l);
    };
}

Sent sent(std::uint32_t id, std::int64_t time, std::string outcome) { return {id, time, false, std::move(outcome), {}}; }

TEST(Compare, FindingsRowsAndMessages) {
    using L = diagnostics::FindingLevel;
    struct Case {
        std::string name;
        std::function<void(File& mine, File& theirs)> change;
        // Compared as a whole list, so an extra finding fails the case just as a missing one does.
        std::vector<std::string> ids;  // the findings' ids in order
        std::vector<Check> checks;
    };
    const std::vector<std::string> keys = {"keyTheyHave", "keyIHave", "shared"};
    // Builds the expected ids for a case without messages whose key and channel findings are all
    // present. `before` goes ahead of those three and `after` behind them, with `noMessages` last:
    // `with({}, {"hops"})` gives keyTheyHave, keyIHave, shared, hops, noMessages. Cases that break
    // this pattern, such as `old`, which follows `noMessages`, spell out their list.
    auto with = [&](std::vector<std::string> before, std::vector<std::string> after = {}) {
        std::vector<std::string> out = before;
        out.insert(out.end(), keys.begin(), keys.end());
        out.insert(out.end(), after.begin(), after.end());
        out.push_back("noMessages");
        return out;
    };
    // Sets both versions for the firmware cases. They expect a problem when one side is below 2.5
    // and the other at or above it (2.4.3 against 2.5.6), a warning for two minor versions apart
    // above that (2.5.6 against 2.7.1), and nothing for neighbours such as 2.5 and 2.6. Different
    // major versions and an empty version give no finding either.
    auto firmware = [](std::string a, std::string b) {
        return [=](File& m, File& t) { m.radio.firmware = a, t.radio.firmware = b; };
    };
    // In the lambdas here `t` is their file and hides the constant `t`, which is why times are
    // written from `t.created`. Limits are tested from both sides: 80 known nodes give a finding
    // and 79 don't, and a file exactly 172,800,000 ms older than mine passes while one more
    // millisecond makes it old.
    const Case cases[] = {
        {"two good radios", [](File&, File&) {}, with({}),
         {title("keyTheyHave", "Hut's radio has Ridge's current key"), title("shared", "Channels you share"),
          detail_has("shared", "unnamed (your 0, their 0)"), level("noMessages", L::info),
          [](const DiagComparison& c) {
              EXPECT_EQ(c.mine, "Ridge");
              // Later cases pick rows by position, so adding or moving a row means updating their
              // indexes as well as this count.
              EXPECT_EQ(c.rows.size(), 12u);
              for (const auto& r : c.rows) EXPECT_TRUE(r.same) << r.label;
              EXPECT_EQ(c.rows[3].mine, "0 Hz");
              EXPECT_EQ(c.rows[10].mine, "false");
          }}},
        {"an unnamed radio", [](File&, File& t) { t.radio.name = "", t.radio.num = 255, t.radio.tx_enabled = false; },
         with({"theirTx"}), {title("theirTx", "!000000ff's radio has transmitting turned off"),
                             title("keyIHave", "Ridge's radio has !000000ff's current key"),
                             [](const DiagComparison& c) { EXPECT_EQ(c.theirs, "!000000ff"); }}},
        {"their region unset", [](File&, File& t) { t.radio.region = "UNSET"; }, with({"air-Region"}),
         {title("air-Region", "Hut's radio has no region set"), detail_has("air-Region", "doesn't transmit"),
          [](const DiagComparison& c) { EXPECT_FALSE(c.rows[0].same); EXPECT_TRUE(c.rows[0].must_match); }}},
        {"my region unset", [](File& m, File&) { m.radio.region = "UNSET"; }, with({"air-Region"}),
         {title("air-Region", "Ridge's radio has no region set")}},
        {"regions differ", [](File&, File& t) { t.radio.region = "US"; }, with({"air-Region"}),
         {title("air-Region", "Region differs: EU_868 vs US")}},
        {"presets and slots differ", [](File&, File& t) { t.radio.preset = "LONG_SLOW", t.radio.channel_num = 5; },
         with({"air-Preset", "air-Frequency slot"}), {title("air-Preset", "Preset differs: LONG_FAST vs LONG_SLOW")}},
        {"offsets differ", [](File&, File& t) { t.radio.frequency_offset = 0.5f; }, with({"air-Frequency offset"}),
         {title("air-Frequency offset", "Frequency offset differs: 0 Hz vs 0.5 Hz")}},
        {"hop limit, firmware and role differ", [](File&, File& t) {
             t.radio.hop_limit = 7, t.radio.firmware = "2.6.1", t.radio.role = "ROUTER", t.radio.hw_model = "T_ECHO";
         }, with({}), {[](const DiagComparison& c) {
             // Differences in these rows are shown to the reader but raise no finding. The
             // firmware pair, 2.6.11 and 2.6.1, shares its minor version, so it stays quiet too.
             EXPECT_FALSE(c.rows[5].same); EXPECT_FALSE(c.rows[6].same); EXPECT_FALSE(c.rows[8].same);
         }}},
        {"my transmitting off", [](File& m, File&) { m.radio.tx_enabled = false; }, with({}),
         {[](const DiagComparison& c) { EXPECT_EQ(c.rows[4].mine, "off"); EXPECT_EQ(c.rows[4].theirs, "on"); }}},
        {"2.4.3 against 2.5.6", firmware("2.4.3", "2.5.6"), with({"firmware"}),
         {title("firmware", "Only one radio has end-to-end encrypted messages"), level("firmware", L::problem),
          detail_has("firmware", "Ridge is on firmware 2.4.3 and Hut on 2.5.6.")}},
        {"2.5.6 against 2.7.1", firmware("2.5.6", "2.7.1"), with({"firmware"}),
         {title("firmware", "Firmware versions far apart"), level("firmware", L::warn), detail_has("firmware", "2.5.6 vs 2.7.1.")}},
        {"2.5 against 2.6", firmware("2.5", "2.6"), with({}), {}},
        {"2.3 against 2.6", firmware("2.3", "2.6"), with({"firmware"}), {level("firmware", L::problem)}},
        {"2.7 against 3.0", firmware("2.7", "3.0"), with({}), {}},
        {"1.2 against 2.3", firmware("1.2", "2.3"), with({}), {}},
        {"an empty firmware", firmware("", "2.3"), with({}), {}},
        {"a licensed radio", [](File&, File& t) { t.radio.licensed = true, t.radio.public_key = ""; },
         {"shared", "noMessages"}, {[](const DiagComparison& c) { EXPECT_EQ(c.rows[10].theirs, "true"); }}},
        {"their file without about", [](File&, File& t) { t.about.reset(); }, {"keyIHave", "shared", "noMessages"}, {}},
        {"about another radio", [](File&, File& t) { t.about->num = 0x77; }, with({"otherRadio"}),
         {detail_has("otherRadio", "It was saved about !00000077, not your radio (!0a1b2c3d).")}},
        {"they lack my key", [](File&, File& t) { t.about->key_i_have = ""; }, with({}),
         {title("keyTheyHave", "Hut's radio doesn't have Ridge's key"),
          detail_has("keyTheyHave", "Messages from Hut to Ridge can't be encrypted for Ridge.")}},
        {"they hold an old key", [](File&, File& t) { t.about->key_i_have = "OLD"; }, with({}),
         {title("keyTheyHave", "Hut's radio has an old key for Ridge"),
          detail_has("keyTheyHave", "Hut holds OLD\u2026 but Ridge's radio now uses key-of-R\u2026: Ridge's radio was")}},
        {"my radio without a key", [](File& m, File& t) { m.radio.public_key = "", t.radio.public_key = ""; },
         {"keyTheyHave", "keyIHave", "shared", "noMessages"},
         {title("keyTheyHave", "Ridge's radio has no key"), title("keyIHave", "Hut's radio has no key")}},
        {"the same key", [](File& m, File& t) { t.radio.public_key = m.radio.public_key, m.about->key_i_have = m.radio.public_key; },
         {"keyTheyHave", "keyIHave", "sameKey", "shared", "noMessages"}, {title("sameKey", "Both radios have the same key")}},
        {"channels with different keys", [](File& m, File& t) {
             m.channels = {{1, "Team", "SECONDARY", "aaaaaaaa"}};
             // `Team` comes second and at another index, so it has to be paired by name. The lists
             // replace the default channel on both sides, which leaves nothing shared once the
             // `Team` keys differ.
             t.channels = {{2, "Other", "SECONDARY", "cccccccc"}, {4, "Team", "SECONDARY", "bbbbbbbb"}};
         }, {"keyTheyHave", "keyIHave", "chan-Team", "shared", "noMessages"},
         {title("chan-Team", "Channel \"Team\" has different keys"),
          detail_has("chan-Team", "your key fingerprint is aaaaaaaa and theirs is bbbbbbbb"),
          title("shared", "No channel in common"), level("shared", L::warn)}},
        {"no channels of theirs", [](File& m, File& t) { m.channels = {{1, "Team", "SECONDARY", "a"}}, t.channels.clear(); },
         with({}), {title("shared", "No channel in common")}},
        {"shared channels listed", [](File& m, File& t) {
             m.channels.push_back({1, "Team", "SECONDARY", "a"});
             // Put at the front so the two lists are ordered differently. The expected detail
             // follows the order of my channels and gives each side's own index.
             t.channels.insert(t.channels.begin(), ChannelPart{3, "Team", "SECONDARY", "a"});
         }, with({}), {[](const DiagComparison& c) {
             EXPECT_EQ(find(c, "shared")->detail, "unnamed (your 0, their 0), Team (your 1, their 3)");
         }}},
        {"hops 4 against 3 and 7", [](File& m, File& t) { m.about->hops_away = 4, t.radio.hop_limit = 7; }, with({}, {"hops"}),
         {title("hops", "You're 4 hops apart"), detail_has("hops", "are 3 (yours) and 7 (theirs)")}},
        {"hops 3 against 3 and 3", [](File& m, File&) { m.about->hops_away = 3; }, with({}), {}},
        {"their list of 80", [](File&, File& t) { t.radio.node_count = 80; }, with({}, {"theirList"}),
         {title("theirList", "Hut's node list is full"), detail_has("theirList", "knows 80 nodes")}},
        {"their list of 79", [](File&, File& t) { t.radio.node_count = 79; }, with({}), {}},
        {"their list of 200 with me a favourite", [](File&, File& t) { t.radio.node_count = 200, t.about->favorite = true; },
         with({}), {}},
        {"their file two days old", [](File&, File& t) { t.created = t.created - 172'800'000; }, with({}), {}},
        {"their file older still", [](File&, File& t) { t.created = t.created - 172'800'001; }, {"keyTheyHave", "keyIHave", "shared", "noMessages", "old"}, {title("old", "Their file is a few days old")}},
        {"messages both ways", [](File& m, File& t) {
             // Sorted by time the messages are 1, 9, 2, 3. Message 1 is in their received list,
             // and message 2 counts as arrived because its sender saw it confirmed, though that
             // list lacks it. Message 3 failed inside their listening period and was not received,
             // so it is lost: 2 of 3 arrived.
             m.sent = {sent(1, t.created - 40'000, "unconfirmed"), sent(2, t.created - 30'000, "confirmed"),
                       sent(3, t.created - 20'000, "failed")};
             t.received = {{1, m.sent[0].time + 500, false, {}, {}}};
             // Message 9 did arrive, but its sender was still waiting for the confirmation, so
             // `match-in` is a warning and not a plain success.
             t.sent = {sent(9, t.created - 35'000, "waiting")};
             m.received = {{9, t.created - 34'000, false, {}, {}}};
         }, {"keyTheyHave", "keyIHave", "shared", "match-out", "match-in"},
         {arrived({true, true, true, false}), title("match-out", "2 of 3 messages from Ridge reached Hut"),
          level("match-out", L::warn),
          detail_has("match-out", "1 never arrived: lost on the way there. 1 arrived but Ridge's radio never got the confirmation"),
          level("match-in", L::warn), [](const DiagComparison& c) {
              EXPECT_EQ(c.messages[1].direction, "in");
              EXPECT_EQ(c.messages[1].packet_id, 9u);
          }}},
        {"30 s and 61 s past their period", [](File& m, File& t) {
             t.listening = {{t.created - day, t.created - 10 * 60'000}};
             // A minute of margin applies after a period ends. At 30 s past the end the first
             // message still counts as heard for, so it is lost; at 61 s the second is unknown and
             // is left out of the "0 of 1".
             m.sent = {sent(1, t.created - 10 * 60'000 + 30'000, "failed"), sent(2, t.created - 10 * 60'000 + 61'000, "failed")};
         }, {"keyTheyHave", "keyIHave", "shared", "match-out"},
         {arrived({false, std::nullopt}), title("match-out", "0 of 1 messages from Ridge reached Hut"),
          detail_has("match-out", "1 more were sent while Hut's Zorvi wasn't connected, so there's no telling.")}},
        {"all sent while they weren't recording", [](File& m, File& t) {
             // With no periods at all, a missing message proves nothing, so both are unknown and
             // the finding is only information.
             t.listening.clear();
             m.sent = {sent(1, t.created - 1000, "failed"), sent(2, t.created - 900, "waiting")};
         }, {"keyTheyHave", "keyIHave", "shared", "match-out"},
         {arrived({std::nullopt, std::nullopt}), level("match-out", L::info),
          title("match-out", "Can't tell whether Ridge's 2 messages reached Hut")}},
        // Their 7-day file can't speak for a message of my 30-day one sent before its window, even
        // inside a listening period that began earlier.
        {"sent before their window", [](File& m, File& t) {
             t.since = t.created - 7 * day;
             t.listening = {{t.created - 20 * day, t.created}};
             m.sent = {sent(1, t.created - 10 * day, "failed"), sent(2, t.created - 6 * day, "failed")};
         }, {"keyTheyHave", "keyIHave", "shared", "match-out"}, {arrived({std::nullopt, false})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case, so that one case's changes can't reach the next.
        Pair p;
        c.change(p.mine, p.theirs);
        const auto got = compare_diag_files(p.mine, p.theirs);
        EXPECT_EQ(ids_of(got), c.ids);
        for (const auto& f : got.findings) {
            // The finding type has room for fixes, links and commands, but findings from a
            // comparison must leave them empty.
            EXPECT_FALSE(f.fix || f.fix_label || f.link) << f.id;
            EXPECT_TRUE(f.commands.empty()) << f.id;
        }
        for (const auto& check : c.checks) check(got);
    }
}

// Their file may hold hundreds of thousands of messages and periods: each sent message is looked
// up, not compared with every received one.
TEST(Compare, LongListsAreMatchedByLookUp) {
    Pair p;
    // Large enough that comparing each sent message with each of the 100,000 received ones would
    // take some 20 billion steps and slow the run noticeably.
    constexpr std::uint32_t n = 200'000;
    // The default period would cover the first day of these messages by itself and hide what the
    // windows below are meant to test.
    p.theirs.listening.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        // Messages are 200 s apart. The product is taken in 64 bits because it reaches about 40
        // billion, far past what 32 bits hold.
        const std::int64_t at = t - day + std::int64_t{i} * 200'000;
        // Odd messages arrived; of the even ones, those in a recording window were lost.
        p.mine.sent.push_back(sent(i, at, "failed"));
        if (i % 2) p.theirs.received.push_back({i, at, false, {}, {}});
        // Windows overlap one another in pairs and come in no order.
        if (i % 4 == 0) {
            // The message at `at` lies 50 s before this window, inside the margin. Its partner
            // starts before this one ends, so the two overlap and together run from 50 s to 300 s
            // after the message.
            p.theirs.listening.push_back({at + 50'000, at + 70'000});
            p.theirs.listening.push_back({at + 60'000, at + 300'000});
        }
        // The pair opened two messages earlier ended 100 s before this message, which is too far.
        // This window ended 20 s before it and is what makes the message lost rather than unknown.
        if (i % 4 == 2) p.theirs.listening.push_back({at - 30'000, at - 20'000});
    }
    std::reverse(p.theirs.listening.begin(), p.theirs.listening.end());
    const auto c = compare_diag_files(p.mine, p.theirs);
    std::size_t reached = 0, lost = 0, unknown = 0;
    for (const auto& m : c.messages) {
        if (m.direction != "out") continue;
        // Tests whether the optional is empty, not whether the message was lost; the value itself
        // is read in the next branch.
        if (!m.arrived) ++unknown;
        else if (*m.arrived) ++reached;
        else ++lost;
    }
    // Every even message lies within a minute (the margin) of a window, so none is unknown.
    EXPECT_EQ(reached, n / 2);
    EXPECT_EQ(lost, n / 2);
    EXPECT_EQ(unknown, 0u);

    // Past the margins a message is unknown; a window that ends before it starts is no window.
    Pair q;
    // The first window runs backwards and must be ignored, so message 1, sent exactly at its
    // start, is unknown. The second is widened by 60,000 ms at both ends: messages 4 and 2 sit
    // exactly on those limits and are lost, while message 3 is 1 ms beyond and unknown. By time
    // the order is 1, 4, 2, 3.
    q.theirs.listening = {{t - 10 * day, t - 10 * day - 200'000}, {t - 5 * day, t - 4 * day}};
    q.mine.sent = {sent(1, t - 10 * day, "failed"), sent(2, t - 4 * day + 60'000, "failed"),
                   sent(3, t - 4 * day + 60'001, "failed"), sent(4, t - 5 * day - 60'000, "failed")};
    // The answer lists the messages by time.
    arrived({std::nullopt, false, false, std::nullopt})(compare_diag_files(q.mine, q.theirs));
}

TEST(Compare, AFileComparedWithItselfSaysSoFirstAndRunsToTheEnd) {
    Pair p;
    // The one sent message is read from both sides, so it also shows up as incoming. That is how
    // `match-in` below proves the comparison carried on after the `self` finding.
    p.mine.sent = {sent(1, t - 5000, "confirmed")};
    const auto got = compare_diag_files(p.mine, p.mine);
    ASSERT_FALSE(got.findings.empty());
    EXPECT_EQ(got.findings.front().id, "self");
    EXPECT_EQ(got.findings.front().title, "That's your own file");
    for (const auto& r : got.rows) EXPECT_TRUE(r.same) << r.label;
    const auto ids = ids_of(got);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "sameKey"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "match-in"), ids.end());
}

TEST(Compare, AFileOfOnlyItsFormatComparesWithDefaults) {
    // Everything but the format and version is left to the defaults. The radio number becomes zero
    // and is shown as `!00000000`, transmitting counts as off and the file counts as old. Without
    // an `about` part there is no `keyTheyHave` finding, and the empty firmware raises none.
    auto theirs = parse_diag_file(R"({"format": "zorvi-diagnostics", "version": 1})");
    ASSERT_TRUE(theirs) << theirs.error().message();
    Pair p;
    const auto got = compare_diag_files(p.mine, *theirs);
    EXPECT_EQ(got.theirs, "!00000000");
    EXPECT_EQ(ids_of(got), (std::vector<std::string>{"air-Region", "air-Preset", "theirTx", "keyIHave", "shared", "noMessages", "old"}));
    EXPECT_EQ(got.rows[0].theirs, "");
    EXPECT_EQ(got.rows[3].theirs, "0 Hz");
}

TEST(Compare, TheAnswerIsCompactJsonInDeclaredOrder) {
    Pair p;
    p.mine.radio.name = "Ridge \"R\"";
    p.mine.sent = {sent(7, t - 5000, "failed")};
    // Without periods the failed message is unknown, which is what puts `null` rather than `false`
    // in the JSON below.
    p.theirs.listening.clear();
    const auto text = comparison_json(compare_diag_files(p.mine, p.theirs));
    EXPECT_TRUE(text.starts_with(
        R"({"mine":"Ridge \"R\"","theirs":"Hut","rows":[{"label":"Region","mine":"EU_868","theirs":"EU_868","mustMatch":true,"same":true},)"))
        << text;
    EXPECT_NE(text.find(R"(],"findings":[{"id":"keyTheyHave","level":"ok","title":)"), std::string::npos) << text;
    // The time is 1,700,000,000,000 less 5,000. The closing brackets are part of the match, so
    // `messages` has to be the last member and hold this one entry.
    EXPECT_NE(text.find(R"(],"messages":[{"direction":"out","packetId":7,"time":1699999995000,"senderSaw":"failed","arrived":null}]})"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The checks above look at pieces of the text; this one parses all of it, so a stray comma or
    // a badly escaped quote elsewhere would fail here.
    EXPECT_TRUE(nlohmann::json::accept(text));
}

}  // namespace
}  // namespace zorvi::diagfile
