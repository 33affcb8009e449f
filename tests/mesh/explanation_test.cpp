/*
 * Feeds made-up delivery histories to explain_delivery and compares the outcome, title, detail,
 * causes and steps it returns, mostly word for word. A history is a list of events, each built by
 * ev from a kind and a few setter lambdas. The fixture's explain wraps the list in a delivery row
 * and hands it over with a store that knows a few nodes, so the texts can use their names. One
 * table covers the verdicts, a second test covers causes, steps and the JSON form, and the last
 * checks upper_first, which needs no store.
 */
#include <gtest/gtest.h>

#include "mesh/explanation.hpp"
#include "radio/routing.hpp"
#include "store/store.hpp"
#include "store/test_vault.hpp"
#include "support/delivery_rows.hpp"

namespace zorvi::mesh {
namespace {

using store::Event;

// The last byte of hilltop is 0x1b, so the rows that pair relay(0x1b) with via(hilltop) are
// consistent. A relay given without a via is expected in the text by its ID ending only, as in
// "ends in 07".
constexpr std::uint32_t me = 1, bob = 0x10, hilltop = 0x0203041b, x_node = 0x20;
constexpr std::int64_t sent_at = 1'700'000'000'000;

// Starts from an event at sent_at and applies the setters from left to right, so a later setter
// overrides an earlier one and at() can move the time. An event without setters keeps whatever
// event_at gives it.
Event ev(std::string kind, auto&&... set) {
    Event e = store::event_at(sent_at, std::move(kind));
    (set(e), ...);
    return e;
}
auto code(std::string c) { return [c](Event& e) { e.code = c; }; }
auto by(std::uint32_t n) { return [n](Event& e) { e.by = n; }; }
auto hops(std::uint32_t n) { return [n](Event& e) { e.hops = n; }; }
auto relay(std::uint32_t n) { return [n](Event& e) { e.relay = n; }; }
auto via(std::uint32_t n) { return [n](Event& e) { e.via = n; }; }
auto snr(float v) { return [v](Event& e) { e.snr = v; }; }
auto at(std::int64_t dt) { return [dt](Event& e) { e.t = sent_at + dt; }; }
auto queue(std::uint32_t free, std::uint32_t max) { return [=](Event& e) { e.free = free, e.max = max; }; }
auto detail(std::string d) { return [d](Event& e) { e.detail = d; }; }

// Keeps one store per test, opened for node me. The members depend on their order: vault is
// initialised from dir.path(), so dir must be declared first, and on destruction the store goes
// before the vault and the vault before the directory.
class ExplanationFixture : public ::testing::Test {
protected:
    void SetUp() override {
        store = *store::Store::open(vault, me);
        ASSERT_TRUE(store->upsert_node(bob, {{"user", {{"longName", "bob"}}}}, false));
        ASSERT_TRUE(store->upsert_node(hilltop, {{"user", {{"longName", "Hilltop"}}}}, false));
        ASSERT_TRUE(store->upsert_node(x_node, {{"user", {{"longName", "X"}}}}, false));
        // An empty long name, so that explanations have to fall back to the node number, written
        // as !00000030.
        ASSERT_TRUE(store->upsert_node(0x30, {{"user", {{"longName", ""}}}}, false));
    }
    // Builds the row for a message from me to the given node and explains it. The pki flag is set
    // on the finished row, because it belongs to the message and not to an event; it changes the
    // wording for NO_CHANNEL.
    Explanation explain(std::uint32_t to, std::vector<Event> events, bool pki = false) {
        auto d = test_support::delivery_row(77, to, sent_at, std::move(events), me);
        d.pki = pki;
        // The context carries me as well as the store: an error reported by me reads as the own
        // radio giving up, while the same code from another node reads as a radio on the way.
        return explain_delivery(d, {store.get(), me});
    }

    store::testing::TempDir dir;
    std::shared_ptr<vault::Vault> vault = store::testing::unlocked_vault(dir.path());
    std::shared_ptr<store::Store> store;
};

TEST_F(ExplanationFixture, VerdictsTitlesAndDetails) {
    const auto all = meshtastic::broadcast_address;
    // The wording is fetched from the routing table and not copied here, so the row for a relay
    // that gave up follows a change of that text.
    const std::string gave_up = radio::routing_error_text(5);
    std::string lowered = gave_up;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An empty detail means that the detail is not compared for that row.
    struct Row {
        const char* name;
        std::uint32_t to;
        std::vector<Event> events;
        const char* outcome;
        std::string title;
        std::string detail;
    };
    // The rows also fix which event decides when several are present. A confirmation beats an
    // earlier error or noConfirmation, an error beats a refusal, and noConfirmation beats repeated
    // in whichever order the two come. Attempts are the transmitted event plus the retries: one
    // transmitted and two retry events give "3 times", a single transmitted gives "once". With
    // hops(0) the relay byte is left out of the text, while with hops(2) and relay(7) it appears
    // as 07.
    const Row rows[] = {
        {"direct, only handed", bob, {ev("handed")}, "waiting", "Sending", "Your radio has been given it."},
        {"channel, only handed", all, {ev("handed")}, "waiting", "Waiting to hear it repeated", "Your radio has queued it."},
        {"three attempts", bob, {ev("queued"), ev("transmitted"), ev("retry"), ev("retry")}, "waiting", "Sending",
         "Your radio has queued it. Your radio sent it 3 times."},
        {"one attempt", bob, {ev("queued"), ev("transmitted")}, "waiting", "Sending",
         "Your radio has queued it. It was sent once."},
        {"confirmed directly", bob, {ev("confirmed", by(bob), hops(0), relay(7), at(2400))}, "confirmed",
         "bob confirmed it", "bob's radio acknowledged it directly (no relays), 2.4 s after you sent it."},
        {"confirmed over hops through an unknown relay", bob, {ev("confirmed", by(bob), hops(2), relay(7), at(2400))},
         "confirmed", "bob confirmed it",
         "bob's radio acknowledged it over 2 hops, 2.4 s after you sent it. The answer came back through a radio "
         "whose ID ends in 07."},
        {"confirmed over one hop, clock went back", bob, {ev("confirmed", by(bob), hops(1), relay(0x1b), via(hilltop), at(-1000))},
         "confirmed", "bob confirmed it",
         "bob's radio acknowledged it over 1 hop, -1.0 s after you sent it. The answer came back through Hilltop."},
        {"a late acknowledgement wins", bob, {ev("noConfirmation"), ev("error", code("NO_ROUTE")), ev("confirmed", at(500))},
         "confirmed", "bob confirmed it", "bob's radio acknowledged it, 0.5 s after you sent it."},
        {"own radio gave up", bob, {ev("transmitted"), ev("error", code("MAX_RETRANSMIT"), by(me))}, "failed",
         "Nobody heard it",
         "Your radio kept retrying, but never heard any radio repeat it or bob answer, then gave up. It was sent once."},
        {"a relay gave up", bob, {ev("error", code("MAX_RETRANSMIT"), by(x_node))}, "failed",
         "A radio on the way (X) gave up on it",
         "A radio on the way (X) reported " + lowered + " (MAX_RETRANSMIT). The message got that far and no further."},
        {"error without a code", bob, {ev("error", by(bob))}, "failed", "The mesh reported NONE", "Bob reported NONE."},
        {"error with an unknown name", bob, {ev("error", code("BOGUS"))}, "failed", "The mesh reported NONE",
         "A radio reported NONE."},
        {"no channel, not encrypted", bob, {ev("error", code("NO_CHANNEL"), by(bob))}, "failed", "Bob couldn't read it",
         "Bob has no channel matching the one this was sent on, and the message wasn't end-to-end encrypted because "
         "your radio didn't have their key."},
        {"an error wins over a refusal", bob, {ev("error", code("TOO_LARGE")), ev("refused", code("3"))}, "failed",
         "Too large", "The message is longer than one packet can carry."},
        {"refused with a full queue", bob, {ev("refused", code("3"), queue(0, 16))}, "failed",
         "Your radio wouldn't take it", "Your radio refused to queue it (code 3). Its send queue was full (16 of 16)."},
        {"refused with room left", bob, {ev("refused", queue(3, 16))}, "failed", "Your radio wouldn't take it",
         "Your radio refused to queue it (code ?). "},
        {"send failed", bob, {ev("handed"), ev("sendFailed", detail("No radio connected"))}, "failed",
         "It never reached your radio", "No radio connected"},
        {"relays heard, waiting for the answer", bob,
         {ev("relayHeard", relay(0x1a), snr(6.5f)), ev("relayHeard", relay(0x1b), via(hilltop)), ev("relayHeard", relay(3)),
          ev("repeated")},
         "repeated", "Passed on, waiting for the answer",
         "Your radio heard a radio whose ID ends in 1a (6.5 dB), Hilltop and a radio whose ID ends in 03 pass it on. "
         "Waiting for bob to confirm it arrived."},
        {"channel repeated, no relay named", all, {ev("repeated")}, "repeated", "Sent: a nearby radio passed it on",
         "Your radio heard another radio repeat it. That's all a channel message ever reports: nobody who reads it "
         "sends anything back, so \"sent\" only means at least one neighbour passed it on. This is why channel "
         "messages look more reliable than direct messages, which need the recipient's own answer."},
        {"channel, nobody repeated", all, {ev("noConfirmation"), ev("repeated")}, "unconfirmed", "No radio repeated it",
         "Your radio sent it, but never heard any other radio pass it on. It may still have been heard by radios that "
         "don't relay (clients set to not rebroadcast, or out of hops)."},
        {"direct, no report at all", bob, {ev("queued"), ev("noConfirmation")}, "unconfirmed", "No report back at all",
         "Your radio queued it but nothing came back: no relay was heard and bob didn't answer. Normally the radio "
         "reports \"gave up\" after its retries; this time it said nothing."},
        {"unnamed node", 0x30, {ev("repeated"), ev("noConfirmation")}, "unconfirmed",
         "Passed on, but !00000030 never confirmed it", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows are const, so the events are copied into the call and the table stays intact.
        auto x = explain(r.to, r.events);
        EXPECT_EQ(x.outcome, r.outcome);
        EXPECT_EQ(x.title, r.title);
        if (!r.detail.empty()) EXPECT_EQ(x.detail, r.detail);
    }
}

TEST_F(ExplanationFixture, CausesStepsAndJson) {
    // The title starts with "Bob" although the stored name is "bob": a name at the start of a
    // sentence gets a capital, while inside a sentence it stays as stored.
    auto x = explain(bob, {ev("error", code("PKI_UNKNOWN_PUBKEY"), by(bob))});
    EXPECT_EQ(x.title, "Bob doesn't have your key");
    EXPECT_EQ(x.causes.size(), 3u);
    EXPECT_EQ(x.steps, (std::vector<Step>{{"Exchange keys again (share your contact)", "shareContact"},
                                          {"Favourite the node on both radios, so it stays in the node list", "favourite"}}));
    // With pki set, the same error loses its second half, since the clause about missing
    // end-to-end encryption would be untrue for an encrypted message.
    auto encrypted = explain(bob, {ev("error", code("NO_CHANNEL"), by(bob))}, true);
    EXPECT_EQ(encrypted.detail, "Bob has no channel matching the one this was sent on.");

    auto waiting = explain(bob, {ev("handed")});
    // The keys come out in alphabetical order because nlohmann's default object type sorts them.
    // Empty causes and steps must still appear as arrays.
    EXPECT_EQ(explanation_json(waiting).dump(),
              R"({"causes":[],"detail":"Your radio has been given it.","outcome":"waiting","steps":[],"title":"Sending"})");
    auto refused = explanation_json(explain(bob, {ev("refused")}));
    EXPECT_EQ(refused["steps"][0].dump(), R"({"action":"resend","label":"Wait a minute and send it again"})");
}

// The mapping works on whole UTF-8 characters, not bytes: é takes two bytes and becomes É. The
// result may have more letters than the input, as ß becomes SS, and only the first character
// changes, so the second ß in the word stays. Text that starts with no letter, or is empty, comes
// back unchanged.
TEST(UpperFirst, UnicodeMapping) {
    EXPECT_EQ(upper_first(""), "");
    EXPECT_EQ(upper_first("a radio"), "A radio");
    EXPECT_EQ(upper_first("élan"), "Élan");
    EXPECT_EQ(upper_first("ßtraße"), "SStraße");
    EXPECT_EQ(upper_first("!0000001a"), "!0000001a");
}

}  // namespace
}  // namespace zorvi::mesh
