/*
 * Checks how the store keeps messages: which inserts count as duplicates, which status moves are
 * allowed, and what search, conversation summaries and paging return. The builders make plain
 * rows, and the fixture's insert() stores them in a history opened anew for each test, giving back
 * the row with its assigned id. Rows share one time, so the expected orders rest on the order of
 * insertion. The JSON test needs no store and compares the two serialised forms with each other
 * and with fixed text.
 */
#include <gtest/gtest.h>

#include "test_vault.hpp"
#include "store/store.hpp"
#include "support/store_access.hpp"

namespace zorvi::store {
namespace {

using testing::TempDir;

// Many tests pass packet 0, which is exempt from the duplicate check, so they can insert any
// number of rows without inventing ids.
StoredMessage received(std::string conv, std::uint32_t packet, std::string text, std::uint32_t from = 0xabcd) {
    StoredMessage m;
    m.conv = std::move(conv);
    m.packet_id = packet;
    m.from = from;
    m.to = 0xffffffff;
    m.text = std::move(text);
    m.time = 1000;
    m.status = "received";
    return m;
}

StoredMessage sent(std::string conv, std::uint32_t packet, std::string text) {
    auto m = received(std::move(conv), packet, std::move(text), 0x1234);
    m.outgoing = true;
    m.status = "sending";
    return m;
}

StoredMessage reaction(std::string conv, std::uint32_t packet, std::uint32_t reply_to) {
    auto m = received(std::move(conv), packet, "👍");
    m.emoji = true;
    m.reply_id = reply_to;
    return m;
}

class MessagesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Store::open(vault, 0x1234);
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
    }
    // Reports a failure both for an error and for a row that wasn't stored, then returns a blank
    // message so the test can go on. Tests that expect a duplicate call the store directly.
    StoredMessage insert(const StoredMessage& m) {
        auto r = store->insert_message(m);
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : StoredMessage{};
    }
    std::vector<std::string> texts(const std::vector<StoredMessage>& list) {
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m.text);
        return out;
    }

    TempDir dir;
    std::shared_ptr<vault::Vault> vault = testing::unlocked_vault(dir.path());
    std::shared_ptr<Store> store;
};

TEST_F(MessagesFixture, StatusOnlyMovesForward) {
    struct Row {
        const char* from;
        const char* to;
        bool applied;
    };
    // "sending" can move to each outcome listed, and "sent" and "failed" can replace one another,
    // but nothing here goes back to "sending" from a known status. "delivered" is final: it
    // accepts itself and refuses the rest. An unknown current status gives way.
    const Row rows[] = {
        {"sending", "sent", true},         {"sending", "failed", true},       {"sending", "unconfirmed", true},
        {"sending", "delivered", true},    {"sending", "received", true},     {"failed", "sent", true},
        {"sent", "failed", true},          {"unconfirmed", "sent", true},     {"sent", "sending", false},
        {"failed", "received", false},     {"delivered", "failed", false},    {"delivered", "unconfirmed", false},
        {"delivered", "sent", false},      {"delivered", "delivered", true},  {"delivered", "whatever", false},
        {"whatever", "sending", true},
    };
    std::uint32_t packet = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
        // A packet number of its own for each row, because the update finds its message by that
        // number.
        auto m = sent("dm:1", ++packet, "x");
        m.status = row.from;
        m.error = "earlier failure";
        insert(m);
        auto moved = store->update_message_status(packet, row.to, std::nullopt);
        ASSERT_TRUE(moved);
        // A refused move is no error: the outer result holds, and the inner one is empty.
        EXPECT_EQ(moved->has_value(), row.applied);
        auto stored = (*store->messages("dm:1", std::nullopt, 1))[0];
        EXPECT_EQ(stored.status, row.applied ? row.to : row.from);
        // A move without an error text clears the earlier one.
        EXPECT_EQ(stored.error, row.applied ? std::nullopt : std::optional<std::string>("earlier failure"));
        if (row.applied) {
            EXPECT_EQ(**moved, stored);
        }
    }
}

TEST_F(MessagesFixture, StatusMovesOnlyTheNewestSentRow) {
    // Alone in the history at first, so the update below finds no sent row with packet 5 and
    // changes nothing.
    insert(received("dm:1", 5, "incoming with the same id"));
    EXPECT_FALSE(*store->update_message_status(5, "sent", std::nullopt)) << "received rows never change";
    auto older = insert(sent("dm:1", 5, "older"));
    // Sent rows with equal packet numbers are both stored, unlike received ones; the higher id
    // decides which one moves.
    auto newer = insert(sent("dm:1", 5, "newer"));
    auto moved = store->update_message_status(5, "failed", "No route");
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ((*moved)->id, newer.id);
    EXPECT_EQ((*moved)->error, "No route");
    auto page = *store->messages("dm:1", std::nullopt, std::nullopt);
    // The page runs oldest first: index 0 is the received row, 1 the older sent one, 2 the newer.
    EXPECT_EQ(page[1].status, "sending");
    EXPECT_EQ(page[1].id, older.id);
    EXPECT_FALSE(*store->update_message_status(77, "sent", std::nullopt)) << "no such packet";
}

TEST_F(MessagesFixture, ReceivedDuplicatesAreStoredOnce) {
    struct Row {
        const char* name;
        StoredMessage second;
        bool stored;
    };
    const Row rows[] = {
        {"same packet and sender", received("ch:0", 42, "again"), false},
        {"same packet, other sender", received("ch:0", 42, "other", 0x9999), true},
        {"outgoing with the same id and sender", [] {
             auto m = sent("ch:0", 42, "mine");
             // The sender now matches the first row too, so the outgoing flag is the one thing
             // that keeps this from being a duplicate.
             m.from = 0xabcd;
             return m;
         }(), true},
        {"packet id 0 is never a duplicate", received("ch:0", 0, "zero"), true},
    };
    std::uint32_t radio = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Another radio number opens another history, so each case starts empty and the count at
        // the end is 1 or 2.
        store = *Store::open(vault, ++radio);
        insert(received("ch:0", row.second.packet_id, "first"));
        // Clears the dirty mark set by the first insert, so the later check shows whether the
        // second one changed anything.
        store->save();
        ASSERT_FALSE(store->dirty());
        auto r = store->insert_message(row.second);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->has_value(), row.stored);
        EXPECT_EQ(store->dirty(), row.stored);
        EXPECT_EQ(store->messages("ch:0", std::nullopt, std::nullopt)->size(), row.stored ? 2u : 1u);
    }
}

TEST(StoredMessageJson, BothFormsCarryAllMembers) {
    StoredMessage m;
    m.id = 3;
    m.conv = "dm:7";
    // Above 2147483647, so it would come out negative if it passed through a signed 32-bit number.
    m.packet_id = 4000000000u;
    m.from = 1;
    m.to = 7;
    m.channel = 2;
    m.text = "hi \"you\"";
    m.time = 1700000000123;
    m.outgoing = true;
    m.status = "sending";

    EXPECT_EQ(serialize_stored_message(m),
              R"({"id":3,"conv":"dm:7","packetId":4000000000,"fromNode":1,"toNode":7,"channel":2,)"
              R"("text":"hi \"you\"","time":1700000000123,"outgoing":true,"status":"sending","error":null,)"
              R"("snr":null,"rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false})");
    // The same members as above but in alphabetical order, as nlohmann::json sorts its keys;
    // comparing parsed values further down ignores that difference.
    EXPECT_EQ(serialize_stored_message_value(m).dump(),
              R"({"channel":2,"conv":"dm:7","emoji":false,"error":null,"fromNode":1,"hops":null,"id":3,)"
              R"("outgoing":true,"packetId":4000000000,"pki":false,"replyId":0,"rssi":null,"snr":null,)"
              R"("status":"sending","text":"hi \"you\"","time":1700000000123,"toNode":7,"viaMqtt":false})");

    m.error = "No route";
    m.snr = 6.1f;
    m.rssi = -90;
    m.hops = 2;
    m.via_mqtt = m.pki = m.emoji = true;
    m.reply_id = 9;
    auto value = serialize_stored_message_value(m);
    EXPECT_EQ(value.size(), 18u);
    // 6.1f widened to double would print as 6.099999904632568, so the float has to be written in
    // its short form.
    EXPECT_EQ(value["snr"].dump(), "6.1");
    EXPECT_EQ(value["rssi"], -90);
    EXPECT_EQ(nlohmann::json::parse(serialize_stored_message(m)), value);

    // JSON has no NaN, so both forms must write null to stay readable.
    m.snr = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(serialize_stored_message_value(m)["snr"].is_null());
    EXPECT_TRUE(nlohmann::json::parse(serialize_stored_message(m))["snr"].is_null());
}

TEST_F(MessagesFixture, RowsReadBackAsStored) {
    auto m = received("ch:1", 9, "full row");
    m.channel = 1;
    m.error = "e";
    // -7.25 is exact in binary, so the comparison of whole rows below can ask for equality.
    m.snr = -7.25f;
    m.rssi = -120;
    m.hops = 3;
    m.via_mqtt = m.pki = true;
    m.reply_id = 0xfffffff0;
    m.to = 0xffffffff;
    auto stored = insert(m);
    EXPECT_GT(stored.id, 0);
    EXPECT_EQ((*store->messages("ch:1", std::nullopt, std::nullopt))[0], stored);
}

TEST_F(MessagesFixture, SearchMatchesTextThroughParametersOnly) {
    for (const char* t : {"50% off", "500 off", "axb", "a_b", "back\\slash", "Hello World",
                          "it's'; DROP TABLE messages; --"})
        insert(received("ch:0", 0, t));
    insert(reaction("ch:0", 0, 1));
    insert(sent("dm:5", 0, "hello from me"));

    struct Row {
        const char* query;
        std::vector<std::string> found;  // newest first
    };
    // Unescaped, "50%" would also find "500 off" and "a_b" would find "axb", as % and _ are LIKE
    // wildcards. The last query has a match in the reaction's text, which search leaves out.
    const Row rows[] = {
        {"50%", {"50% off"}},
        {"a_b", {"a_b"}},
        {"k\\s", {"back\\slash"}},
        {"HELLO", {"hello from me", "Hello World"}},
        {"  world\t", {"Hello World"}},
        {"'; DROP TABLE messages; --", {"it's'; DROP TABLE messages; --"}},
        {"' OR '1'='1", {}},
        {"👍", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        std::string_view q = row.query;
        // Trims blanks as the query needs: "  world\t" loses two characters in front and one
        // behind. The min() handles npos, so a query of blanks alone would become empty.
        q.remove_prefix(std::min(q.find_first_not_of(" \t"), q.size()));
        q.remove_suffix(q.size() - std::min(q.find_last_not_of(" \t") + 1, q.size()));
        auto found = store->search_messages(q);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(texts(*found), row.found);
    }
    // Seven texts and the reaction; the sent message is in dm:5.
    EXPECT_EQ(store->messages("ch:0", std::nullopt, std::nullopt)->size(), 8u) << "the table is intact";
    // Backslash, percent sign and underscore each get a backslash in front, and the whole is
    // wrapped in percent signs to match anywhere in a text.
    EXPECT_EQ(like_pattern("a\\%_"), "%a\\\\\\%\\_%");
}

TEST_F(MessagesFixture, SearchReturnsAtMostAHundred) {
    for (int i = 0; i < 105; ++i) insert(received("ch:0", 0, "needle " + std::to_string(i)));
    auto found = *store->search_messages("needle");
    // Newest first, so the limit drops the five oldest, "needle 0" to "needle 4".
    ASSERT_EQ(found.size(), 100u);
    EXPECT_EQ(found.front().text, "needle 104");
}

TEST_F(MessagesFixture, ConversationsCountUnreadAfterTheReadMark) {
    insert(received("ch:0", 1, "a"));
    insert(received("ch:0", 2, "b"));
    insert(received("dm:5", 3, "c", 5));
    insert(reaction("ch:1", 4, 1));  // a conversation of reactions only has no summary

    auto convs = *store->conversations();
    ASSERT_EQ(convs.size(), 2u);
    // dm:5 leads because its message was stored after both in ch:0.
    EXPECT_EQ(convs[0].conv, "dm:5");
    EXPECT_EQ(convs[1].conv, "ch:0");
    EXPECT_EQ(convs[1].unread, 2u);
    EXPECT_EQ(convs[1].last.text, "b");

    ASSERT_TRUE(store->mark_read("ch:0"));
    EXPECT_EQ((*store->conversations())[1].unread, 0u);

    insert(sent("ch:0", 5, "mine"));
    insert(reaction("ch:0", 6, 5));
    convs = *store->conversations();
    EXPECT_EQ(convs[0].conv, "ch:0") << "the newest stored message leads";
    EXPECT_EQ(convs[0].unread, 0u) << "sent messages and reactions are never unread";
    EXPECT_EQ(convs[0].last.text, "mine") << "a reaction never becomes last";

    insert(received("ch:0", 7, "new"));
    // The mark still stands at "b": of the three rows stored since, the sent one and the reaction
    // don't count.
    EXPECT_EQ((*store->conversations())[0].unread, 1u);

    ASSERT_TRUE(store->mark_read("ch:9"));  // no messages: mark 0
    auto conn = store::ConnectionAccess::of(*store);
    auto mark = sql::Stmt::prepare(conn.db(), "SELECT last_id FROM reads WHERE conv = 'ch:9'");
    ASSERT_TRUE(*mark->step());
    EXPECT_EQ(*mark->int64(0), 0);
}

TEST_F(MessagesFixture, MessagesPageBackwardsOldestFirst) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 205; ++i) ids.push_back(insert(received("ch:0", 0, std::to_string(i))).id);
    insert(reaction("ch:0", 0, 1));
    insert(received("ch:1", 0, "elsewhere"));

    auto newest = *store->messages("ch:0", std::nullopt, std::nullopt);
    ASSERT_EQ(newest.size(), 200u);
    // ch:0 has 205 texts and a reaction, 206 rows. The newest 200 leave out "0" to "5", so the
    // page starts at "6".
    EXPECT_EQ(newest.front().text, "6");
    EXPECT_TRUE(newest.back().emoji) << "reactions are included";

    // The id is an exclusive upper bound. The limit takes the three rows nearest below it, and the
    // page still lists them oldest first.
    auto page = *store->messages("ch:0", newest.front().id, 3);
    EXPECT_EQ(texts(page), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_TRUE(store->messages("ch:0", std::nullopt, 0)->empty());
    EXPECT_TRUE(store->messages("ch:0", ids.front(), std::nullopt)->empty());
}

}  // namespace
}  // namespace zorvi::store
