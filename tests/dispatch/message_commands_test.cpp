/*
 * Runs the messaging, node list and conversation deletion commands through the dispatcher, against
 * a store in a temporary folder and a session that records packets instead of sending them. The
 * base fixture can restart the program with start(), which rebuilds app, radio and mesh over the
 * same folder and keyring, and then connect() attaches a session and opens the history. Tests
 * compare three things: the command's answer, the packets the session recorded and the rows
 * counted by SQL, which needs an open history. The deletion tests add a fixed set of rows and
 * check the encryption key too. The last test blocks the worker threads to show that quick
 * requests still get through.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/dispatch/dispatcher.hpp"
#include "app/tiles.hpp"
#include "runtime/runtime.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "store/store.hpp"
#include "support/fake_session.hpp"
#include "support/temp_dir.hpp"
#include "support/store_access.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint32_t me = 0x0a1b2c3d, peer = 0x55;

// Keeps what it was asked to send, and can refuse it like a closed link would.
class SendingSession : public test_support::FakeSession {
public:
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket packet, std::chrono::milliseconds,
                                               bool) override {
        std::lock_guard lock(mutex);
        // Recorded before the refusal, so a test can still read the id of a packet whose send
        // failed. The lock is held to the end of the body, which has no co_await in it.
        sent.push_back(std::move(packet));
        if (refuse) co_return fail("The connection closed");
        co_return Status{};
    }
    std::mutex mutex;
    std::vector<meshtastic::MeshPacket> sent;
    bool refuse = false;
};

// Lives outside the mesh and keeps the key as plain bytes, so the key survives a restart and tests
// can compare it before and after a deletion.
class MemoryKeyring : public vault::Keyring {
public:
    Status set_secret(std::span<const std::byte> s) override {
        stored.assign(s.begin(), s.end());
        return {};
    }
    Result<vault::SecretBytes> get_secret() override {
        if (stored.empty()) return fail("No matching entry found in secure storage");
        return vault::SecretBytes::copy_of(stored);
    }
    Status delete_secret() override {
        stored.clear();
        return {};
    }
    std::vector<std::byte> stored;
};

struct MessageCommands : ::testing::Test {
    // dir comes first so that it is destroyed last, after the members that work inside it. The
    // keyring is made once and handed to each new mesh, which is what lets start() find the same
    // key.
    test_support::TempDir dir;
    std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
    std::shared_ptr<testing::FakeApp> app;
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Radio> radio;
    std::shared_ptr<SendingSession> session;

    MessageCommands() { start(); }

    // A fresh program start over the same data directory, not connected. The run before it ends
    // as the program does, saving its open history, so the new one finds that history on disk
    // rather than racing a final save still held up by the flush task.
    void start() {
        if (auto history = mesh ? mesh->history() : nullptr) {
            auto saved = history->save();
            EXPECT_TRUE(saved) << saved.error().message();
        }
        app = std::make_shared<testing::FakeApp>();
        radio = std::make_shared<Radio>();
        mesh::MeshStorageOptions o;
        o.keyring = keyring;
        o.vault.kdf = vault::KdfCost::cheap();
        // The outcome timers of direct messages never run out during a test.
        mesh::MeshTimings timings;
        timings.outcome_delay = [](std::uint32_t) { return std::chrono::hours(1); };
        mesh = std::make_shared<Mesh>(dir / "history", nullptr, std::move(o), std::move(timings));
        // Opens the storage only. The history stays closed until connect() or open_history(), and
        // count() can't be used before that.
        mesh->open_storage();
        app->state().put(mesh);
        app->state().put(radio);
        app->state().put(testing::idle_engine());
    }
    // Connected to a radio that knows its node number, with its history open.
    void connect() {
        // A new session per connect, so sent starts empty again and packets from an earlier
        // connection are no longer seen.
        session = std::make_shared<SendingSession>();
        session->state.my_info.emplace().my_node_num = me;
        radio->set_connection({radio::TcpTarget{"127.0.0.1", 4403}, session, std::make_shared<std::atomic<bool>>(false)});
        ASSERT_TRUE(mesh->open_history(me));
    }

    Result<json> call(const std::string& name, json payload) {
        return testing::call_command(*app, name, std::move(payload));
    }
    // Folds a result into one string, so a single comparison checks for success or an exact
    // refusal and prints the reason on a mismatch.
    static std::string error_of(const Result<json>& r) { return r ? "ok" : r.error().message(); }

    std::size_t sent() {
        if (!session) return 0;
        std::lock_guard lock(session->mutex);
        return session->sent.size();
    }
    // Queries the store directly instead of asking a command, so a check doesn't rely on the code
    // it checks. The query must give a row with an integer in its first column, as COUNT(*) does.
    std::int64_t count(const std::string& sql) {
        auto connection = store::ConnectionAccess::of(*mesh->history());
        auto statement = store::sql::Stmt::prepare(connection.db(), sql);
        EXPECT_TRUE(statement && *statement->step()) << sql;
        return *statement->int64(0);
    }
};

TEST_F(MessageCommands, SendingRepliesWithTheStoredMessage) {
    connect();
    // replyId null and 0 mean the same: no reply marker.
    for (const json& reply : {json(nullptr), json(0)}) {
        auto message = call("send_message", {{"conv", "ch:1"}, {"text", "  hello there \n"}, {"replyId", reply}});
        ASSERT_TRUE(message) << message.error().message();
        EXPECT_EQ((*message)["text"], "hello there");
        EXPECT_EQ((*message)["conv"], "ch:1");
        EXPECT_EQ((*message)["status"], "sending");
        EXPECT_EQ((*message)["outgoing"], true);
        EXPECT_EQ((*message)["replyId"], 0);
        EXPECT_EQ((*message)["emoji"], false);
        EXPECT_EQ(session->sent.back().payload_variant.decoded()->reply_id, 0u);
        EXPECT_EQ(session->sent.back().channel, 1u);
    }
    auto first = call("send_message", {{"conv", "dm:85"}, {"text", "to you"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(session->sent.back().to, peer);
    EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries"), 3);

    const std::uint32_t target = (*first)["packetId"];
    // A reaction is a message of its own that names its target by packet id, so the id is taken
    // from the first answer.
    auto reaction = call("send_reaction", {{"conv", "dm:85"}, {"replyId", target}, {"emoji", "\xF0\x9F\x91\x8D"}});
    ASSERT_TRUE(reaction) << reaction.error().message();
    EXPECT_EQ((*reaction)["text"], "\xF0\x9F\x91\x8D");
    EXPECT_EQ((*reaction)["emoji"], true);
    EXPECT_EQ((*reaction)["replyId"], target);
    // A reference into the session's vector: another send could move the elements, so nothing may
    // be sent while it is in use.
    const auto& data = *session->sent.back().payload_variant.decoded();
    EXPECT_EQ(data.portnum, 1);
    EXPECT_EQ(data.reply_id, target);
    EXPECT_EQ(data.emoji, 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE emoji = 1"), 1);
}

TEST_F(MessageCommands, RefusedSendsStoreAndSendNothing) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // Taken first: the session, so a malformed id reads as not connected.
    EXPECT_EQ(error_of(call("send_message", {{"conv", "bogus"}, {"text", "hi"}})), "No radio connected");
    EXPECT_EQ(error_of(call("send_reaction", {{"conv", "ch:0"}, {"replyId", 7}, {"emoji", "x"}})),
              "No radio connected");

    connect();
    // The text of 201 bytes is one over the limit. An empty error accepts a refusal in whatever
    // wording; it is used for the two reactions whose replyId is null or absent, which
    // send_message would take as no reply.
    const Case cases[] = {
        {"send_message", {{"conv", "ch:0"}, {"text", "   "}}, "Nothing to send"},
        {"send_message", {{"conv", "dm:" + std::to_string(me)}, {"text", "me"}}, "That's this radio"},
        {"send_message", {{"conv", "xx:1"}, {"text", "hi"}}, "Unknown conversation xx:1"},
        {"send_message", {{"conv", "ch:8"}, {"text", "hi"}}, "No such channel"},
        {"send_message", {{"conv", "ch:0"}, {"text", std::string(201, 'a')}}, "Too long: 201 of 200 bytes"},
        {"send_reaction", {{"conv", "ch:0"}, {"replyId", nullptr}, {"emoji", "x"}}, ""},
        {"send_reaction", {{"conv", "ch:0"}, {"emoji", "x"}}, ""},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer) << c.args.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error().message(), c.error) << c.args.dump();
        }
    }
    EXPECT_EQ(sent(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(MessageCommands, AFailedHandOverKeepsTheMessageWithItsFailure) {
    connect();
    session->refuse = true;
    EXPECT_EQ(error_of(call("send_message", {{"conv", "dm:85"}, {"text", "lost"}})), "The connection closed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE text = 'lost'"), 1);
    // The refused call returns no message, so the packet id comes from what the session recorded.
    auto delivery = call("delivery", {{"packetId", session->sent.back().id}});
    ASSERT_TRUE(delivery) << delivery.error().message();
    EXPECT_EQ((*delivery)["delivery"]["events"].back()["kind"], "sendFailed");
}

TEST_F(MessageCommands, NodeListMostRecentlyHeardFirst) {
    EXPECT_EQ(error_of(call("list_nodes", json::object())), store::history_not_open);
    connect();
    ASSERT_TRUE(mesh->history()->upsert_node(peer, {{"user", {{"longName", "Peer"}}}}, true));
    auto nodes = call("list_nodes", json::object());
    ASSERT_TRUE(nodes) << nodes.error().message();
    ASSERT_EQ(nodes->size(), 1u);
    const auto& node = (*nodes)[0];
    EXPECT_EQ(node["num"], peer);
    EXPECT_EQ(node["info"]["user"]["longName"], "Peer");
    EXPECT_EQ(node["keyChanged"], false);
    EXPECT_TRUE(node["previousKey"].is_null());
    EXPECT_GT(node["lastHeard"].get<std::int64_t>(), 0);
}

// The deletion tests share one starting state and compare against fixed row counts, so a message
// added to fill() changes the numbers in the checks below.
struct Deleting : MessageCommands {
    // Two conversations with an outgoing message each, an incoming one and a read mark.
    void fill() {
        connect();
        ASSERT_TRUE(call("send_message", {{"conv", "dm:85"}, {"text", "going"}}));
        ASSERT_TRUE(call("send_message", {{"conv", "ch:0"}, {"text", "staying"}}));
        // Written straight to the store, as if received. It has no delivery record, so dm:85 holds
        // two messages while the store holds two deliveries, one per outgoing message.
        store::StoredMessage incoming;
        incoming.conv = "dm:85";
        incoming.packet_id = 999;
        incoming.from = peer;
        incoming.to = me;
        incoming.text = "hi from the peer";
        incoming.status = "received";
        ASSERT_TRUE(mesh->history()->insert_message(incoming));
        ASSERT_TRUE(mesh->history()->mark_read("dm:85"));
    }
    void expect_kept(const char* why) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conv = 'dm:85'"), 2) << why;
        EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries"), 2) << why;
    }
    // The deletion must take the messages, the read mark and the delivery of dm:85 and leave ch:0
    // alone, so deliveries fall from two to one.
    void expect_deleted() {
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conv = 'dm:85'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM reads WHERE conv = 'dm:85'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conv = 'ch:0'"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries"), 1) << "the other conversation's delivery stays";
    }
    // The file on disk, read back by a fresh start with the current key.
    void expect_deleted_on_disk() {
        start();
        // A store that starts locked needs its passphrase first, so the check stops here; the
        // hardened mode test does its own unlocking.
        if (mesh->storage() && !(*mesh->storage())->status().unlocked) return;
        ASSERT_TRUE(mesh->open_history(me));
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
    }
};

TEST_F(Deleting, InKeyringModeDeletesSavesAndChangesTheKey) {
    fill();
    // A copy, since set_secret() overwrites stored in place.
    const auto old_key = keyring->stored;
    ASSERT_EQ(error_of(call("delete_conversation", {{"conv", "dm:85"}, {"passphrase", nullptr}})), "ok");
    expect_deleted();
    EXPECT_NE(keyring->stored, old_key);
    expect_deleted_on_disk();

    // A conversation without messages still goes through every step.
    connect();
    const auto key = keyring->stored;
    // ch:5 was never written to, and the passphrase is left out rather than null; the key has to
    // change all the same.
    EXPECT_EQ(error_of(call("delete_conversation", {{"conv", "ch:5"}})), "ok");
    EXPECT_NE(keyring->stored, key);
}

TEST_F(Deleting, InHardenedModeNeedsThePassphrase) {
    ASSERT_TRUE(call("storage_set_passphrase", {{"passphrase", "correct horse"}}));
    fill();
    for (const json& passphrase : {json(nullptr), json("wrong horse")}) {
        EXPECT_EQ(error_of(call("delete_conversation", {{"conv", "dm:85"}, {"passphrase", passphrase}})),
                  "Wrong passphrase. Nothing was deleted.");
        expect_kept("refused");
    }
    std::ifstream before_in(dir / "history" / "storage.json");
    const auto before = json::parse(before_in);
    ASSERT_EQ(error_of(call("delete_conversation", {{"conv", "dm:85"}, {"passphrase", "correct horse"}})), "ok");
    expect_deleted();
    std::ifstream after_in(dir / "history" / "storage.json");
    EXPECT_NE(json::parse(after_in)["wrapped"], before["wrapped"]) << "the key was changed and wrapped again";

    // The same passphrase must open the newly wrapped key after a restart, and the store then
    // holds just the ch:0 message.
    start();
    ASSERT_TRUE(call("storage_unlock", {{"passphrase", "correct horse"}}));
    ASSERT_TRUE(mesh->open_history(me));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(Deleting, WithoutAnOpenHistoryNothingIsDeleted) {
    EXPECT_EQ(error_of(call("delete_conversation", {{"conv", "dm:85"}})), store::history_not_open);
    fill();
    // Here the passphrase is set over a history that already has messages; expect_kept() at the
    // end shows they come through that as well.
    ASSERT_TRUE(call("storage_set_passphrase", {{"passphrase", "correct horse"}}));
    start();  // locked now
    // Giving the right passphrase to the deletion doesn't stand in for unlocking. Only the refusal
    // is checked, not its wording.
    auto locked = call("delete_conversation", {{"conv", "dm:85"}, {"passphrase", "correct horse"}});
    ASSERT_FALSE(locked);
    ASSERT_TRUE(call("storage_unlock", {{"passphrase", "correct horse"}}));
    ASSERT_TRUE(mesh->open_history(me));
    expect_kept("locked");
}

// A keyring that answers only once the test lets it.
class HeldKeyring : public vault::Keyring {
public:
    // The gate is kept by reference and must outlive the keyring. Once let through, reads find no
    // entry and writes succeed without keeping anything.
    explicit HeldKeyring(test_support::Gate& gate) : gate_(gate) {}
    Status set_secret(std::span<const std::byte>) override { return pass(); }
    Result<vault::SecretBytes> get_secret() override {
        gate_.pass();
        return fail("No matching entry found in secure storage");
    }
    Status delete_secret() override { return pass(); }

private:
    Status pass() {
        gate_.pass();
        return {};
    }
    test_support::Gate& gate_;
};

// Fills the threads with blocked jobs, then asks for a tile and a message list. If either needed a
// held thread, it would wait for a gate that opens only after both have answered, and the test
// would fail or hang.
TEST_F(MessageCommands, TilesAndMessagesComeWhileLongJobsHoldEveryOtherThread) {
    connect();
    store::StoredMessage incoming;
    incoming.conv = "ch:0";
    incoming.packet_id = 77;
    incoming.from = peer;
    incoming.text = "still here";
    incoming.status = "received";
    ASSERT_TRUE(mesh->history()->insert_message(incoming));
    app->state().put(std::make_shared<Maps>(dir / "maps"));

    test_support::Gate gate;
    // Four times the worker count and at least 16: 2 workers give 16, 8 give 32.
    const int threads = static_cast<int>(4 * std::max(4u, runtime::worker_count()));
    // Slow keyrings: storage openings of other data folders that wait on theirs, as the set-up starts them.
    std::vector<std::shared_ptr<mesh::MeshStorage>> openings;
    for (int i = 0; i < threads; ++i) {
        mesh::MeshStorageOptions o;
        o.keyring = std::make_shared<HeldKeyring>(gate);
        openings.push_back(std::make_shared<mesh::MeshStorage>(dir / ("other" + std::to_string(i)), std::move(o)));
        runtime::start_long([storage = openings.back()] { storage->open_storage(); });
    }
    // Browses that never end, and every short blocking thread held as well.
    for (int i = 0; i < threads; ++i)
        asio::co_spawn(
            runtime::scheduler(), test_support::long_job_at(gate),
            asio::detached);
    const int short_threads = static_cast<int>(std::max(4u, runtime::worker_count()));
    for (int i = 0; i < short_threads; ++i) asio::post(runtime::blocking_pool(), [&gate] { gate.pass(); });
    // Waits until the blockers are really in place. With 8 workers that is 32 openings, 32 browses
    // and 8 short jobs, 72 in all; asking earlier could find a free thread and prove nothing.
    ASSERT_TRUE(test_support::eventually([&] { return gate.waiting() == 2 * threads + short_threads; }));

    // Nothing is released until both have answered.
    auto tile = std::make_shared<std::promise<int>>();
    tiles_handler(*app, "/v/1/1/1", shell::SchemeResponder([tile](shell::SchemeResponse r) { tile->set_value(r.status); }));
    auto listed = call("messages", {{"conv", "ch:0"}});
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["text"], "still here");
    auto answered = tile->get_future();
    ASSERT_EQ(answered.wait_for(test_support::hang_limit), std::future_status::ready);
    // 204 is No Content: the test puts no tile in the maps folder.
    EXPECT_EQ(answered.get(), 204);
    // The unchanged count shows that no blocker was let go to make room for the answers.
    EXPECT_EQ(gate.waiting(), 2 * threads + short_threads);
    gate.open();
    // The openings use the gate until they end.
    EXPECT_TRUE(test_support::eventually([&] {
        return std::ranges::none_of(openings, [](const auto& o) { return o->waiting(); });
    }));
}

}  // namespace
}  // namespace zorvi::app::dispatch
