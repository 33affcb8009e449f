/*
 * Runs the page's history and storage commands against a real Mesh in a temporary directory and
 * checks their replies, often as exact JSON text. The fixture opens the storage but no history, so
 * a test that needs messages first calls open_history and then insert. The tests share a clock
 * that the fixture holds still, which makes message ages exact. Two tests use a keyring that
 * blocks on request, to look at the mesh from one thread while another is stuck opening the
 * storage.
 */
#include "app/page/history_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "mesh/mesh.hpp"
#include "support/memory_keyring.hpp"

namespace zorvi::mesh {
namespace {

namespace commands = page;

namespace fs = std::filesystem;

using test_support::MemoryKeyring;

// Members are declared so that io outlives mesh, whose options hold an executor of it. The context
// is never run here.
class CommandsFixture : public ::testing::Test {
protected:
    CommandsFixture() {
        std::string tmpl = (fs::temp_directory_path() / "zorvi-cmd-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the real
        // name is read back from tmpl. The failure aborts because gtest's ASSERT macros can't be
        // used in a constructor.
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        MeshStorageOptions o;
        o.keyring = std::make_shared<MemoryKeyring>();
        o.flush.executor = io.get_executor();
        // The clock reads the member at each call, so the store sees the fixture's time and not
        // the real one.
        o.store.clock = [this] { return now; };
        mesh = std::make_unique<Mesh>(dir / "history", nullptr, std::move(o));
        mesh->open_storage();
    }
    ~CommandsFixture() override {
        // The mesh must go before its directory, or it could still have files open or write while
        // they are being removed.
        mesh.reset();
        fs::remove_all(dir);
    }
    // Needs an open history, since the pointer from history() is used unchecked. Returns the
    // message as stored, and the direction decides the status: outgoing messages start as
    // "sending", others as "received".
    store::StoredMessage insert(std::string conv, std::string text, std::int64_t time, bool outgoing = false) {
        store::StoredMessage m;
        m.conv = std::move(conv);
        m.text = std::move(text);
        m.time = time;
        m.outgoing = outgoing;
        m.status = outgoing ? "sending" : "received";
        return **mesh->history()->insert_message(m);
    }

    asio::io_context io;
    fs::path dir;
    std::int64_t now = 1'700'000'000'000;
    std::unique_ptr<Mesh> mesh;
};

TEST_F(CommandsFixture, WithoutAnOpenHistory) {
    const std::string sentence = "This radio's history isn't open (locked, or not connected)";
    EXPECT_EQ(commands::conversations(*mesh).error().message(), sentence);
    EXPECT_EQ(commands::messages(*mesh, "ch:0", std::nullopt, std::nullopt).error().message(), sentence);
    EXPECT_EQ(commands::search_messages(*mesh, "hello").error().message(), sentence);
    EXPECT_EQ(commands::mark_read(*mesh, "ch:0").error().message(), sentence);
    EXPECT_EQ(commands::accept_key(*mesh, 5).error().message(), sentence);
    // The query is trimmed first, and an empty one is answered before the history is looked up, so
    // this works where the search above fails.
    EXPECT_EQ(*commands::search_messages(*mesh, " \t "), "[]") << "an empty query needs no history";
}

// The texts these replies had before they moved to the page layer.
TEST_F(CommandsFixture, MessagePagesKeepTheirText) {
    ASSERT_TRUE(mesh->open_history(0x1234));
    insert("ch:0", "hello", now);
    insert("dm:5", "direct", now, true);
    EXPECT_EQ(*commands::messages(*mesh, "ch:0", std::nullopt, std::nullopt),
              R"([{"id":1,"conv":"ch:0","packetId":0,"fromNode":0,"toNode":0,"channel":0,)"
              R"("text":"hello","time":1700000000000,"outgoing":false,"status":"received","error":null,"snr":null,)"
              R"("rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false}])");
    // The search ignores case and surrounding blanks: "  DIRECT " finds "direct".
    EXPECT_EQ(*commands::search_messages(*mesh, "  DIRECT "),
              R"([{"id":2,"conv":"dm:5","packetId":0,"fromNode":0,"toNode":0,"channel":0,)"
              R"("text":"direct","time":1700000000000,"outgoing":true,"status":"sending","error":null,"snr":null,)"
              R"("rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false}])");
}

TEST_F(CommandsFixture, RepliesAreJsonTextInRecordOrder) {
    ASSERT_TRUE(mesh->open_history(0x1234));
    insert("ch:0", "hello", now);
    insert("dm:5", "direct", now, true);

    // Compared as text and not as parsed JSON, because parsing would hide the order of the keys.
    // Both messages carry the same time, and dm:5, whose message has the higher id, is listed
    // first. Only the incoming message counts as unread, so dm:5 has 0 and ch:0 has 1.
    EXPECT_EQ(*commands::conversations(*mesh),
              R"([{"conv":"dm:5","last":{"id":2,"conv":"dm:5","packetId":0,"fromNode":0,"toNode":0,"channel":0,)"
              R"("text":"direct","time":1700000000000,"outgoing":true,"status":"sending","error":null,"snr":null,)"
              R"("rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false},"unread":0},)"
              R"({"conv":"ch:0","last":{"id":1,"conv":"ch:0","packetId":0,"fromNode":0,"toNode":0,"channel":0,)"
              R"("text":"hello","time":1700000000000,"outgoing":false,"status":"received","error":null,"snr":null,)"
              R"("rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false},"unread":1}])");
    auto page = nlohmann::json::parse(*commands::messages(*mesh, "ch:0", std::nullopt, std::nullopt));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["text"], "hello");
    auto found = nlohmann::json::parse(*commands::search_messages(*mesh, "  DIRECT "));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["conv"], "dm:5");

    ASSERT_TRUE(commands::mark_read(*mesh, "ch:0"));
    // Index 1 is still ch:0, as reading a conversation doesn't move it in the list.
    EXPECT_EQ(nlohmann::json::parse(*commands::conversations(*mesh))[1]["unread"], 0);
}

TEST_F(CommandsFixture, RetentionIsSavedAndAppliedAtOnce) {
    ASSERT_TRUE(mesh->open_history(0x1234));
    // One day is 86,400,000 ms. This message is 90,000,000 ms old and falls outside it, the next
    // is 82,800,000 ms old and stays.
    insert("ch:0", "25 hours old", now - 25 * 3'600'000);
    insert("ch:0", "23 hours old", now - 23 * 3'600'000);
    auto vault = *mesh->storage();

    ASSERT_TRUE(commands::storage_set_retention(*mesh, 1));
    EXPECT_EQ(vault->retention_days(), 1u);
    // Reads storage.json back from disk, to show that the setting was written out and not only
    // changed in the open vault.
    EXPECT_NE(vault::parse_meta([&] {
                  std::ifstream in(dir / "history" / "storage.json");
                  return std::string(std::istreambuf_iterator<char>(in), {});
              }())->retention_days,
              std::nullopt);
    // Nothing is called between setting the limit and this read, so the old message must have gone
    // as part of the command itself.
    auto left = nlohmann::json::parse(*commands::messages(*mesh, "ch:0", std::nullopt, std::nullopt));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["text"], "23 hours old");

    // Zero and no value both mean that there is no limit. The limit is set to 1 again in each
    // round, or the second round would have nothing to clear.
    for (std::optional<std::uint32_t> clear : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>()}) {
        ASSERT_TRUE(commands::storage_set_retention(*mesh, 1));
        ASSERT_TRUE(commands::storage_set_retention(*mesh, clear));
        EXPECT_EQ(vault->retention_days(), std::nullopt);
    }
}

// A keyring whose first answer waits until the test lets it go, as one does while its unlock
// prompt is open.
class PromptingKeyring : public MemoryKeyring {
public:
    Result<vault::SecretBytes> get_secret() override {
        // The exchange disarms the flag in the same step that reads it, so one call waits and
        // later ones pass straight through. A second pass through here would throw, because a
        // promise can be fulfilled only once.
        if (prompting.exchange(false)) {
            asked.set_value();
            answer.wait();
        }
        return MemoryKeyring::get_secret();
    }
    // Starts disarmed, so a first Mesh can create the storage without a prompt. A test arms it
    // just before the opening it wants to hold up.
    std::atomic<bool> prompting{false};
    std::promise<void> asked;
    std::shared_future<void> answer;
};

TEST_F(CommandsFixture, StorageStatusSaysStorageWaitsForTheKeyring) {
    auto keyring = std::make_shared<PromptingKeyring>();
    std::promise<void> release;
    keyring->answer = release.get_future().share();
    MeshStorageOptions options;
    options.keyring = keyring;
    {
        Mesh first(dir / "prompted", nullptr, options);
        first.open_storage();  // the key goes to the keyring on the first run
    }
    Mesh mesh(dir / "prompted", nullptr, options);
    keyring->prompting = true;
    auto asked = keyring->asked.get_future();
    // The opening needs its own thread, since it stays blocked until this one fulfils release.
    std::thread opening([&] { mesh.open_storage(); });
    // Waits until the other thread is really inside get_secret; without it the status could be
    // read before the opening had begun.
    asked.wait();
    // The reply must come while the keyring is still held: release is fulfilled only below, so a
    // status that waited for the storage would hang here.
    EXPECT_EQ(*commands::storage_status(mesh), R"({"waiting":"keyring","error":null,"open":null})");
    release.set_value();
    opening.join();
    EXPECT_EQ(*commands::storage_status(mesh),
              R"({"mode":"keyring","unlocked":true,"keyFile":false,"retentionDays":null,"error":null,"open":null})");
}

// A link that ends while its history waits for storage must not wait too: the history lock is
// free, and the late opening leaves no history of a radio that is gone.
TEST_F(CommandsFixture, TakingTheHistoryOutNeverWaitsForTheKeyring) {
    auto keyring = std::make_shared<PromptingKeyring>();
    std::promise<void> release;
    keyring->answer = release.get_future().share();
    MeshStorageOptions options;
    options.keyring = keyring;
    options.flush.executor = io.get_executor();
    {
        Mesh first(dir / "prompted", nullptr, options);
        first.open_storage();
    }
    Mesh mesh(dir / "prompted", nullptr, options);
    keyring->prompting = true;
    auto asked = keyring->asked.get_future();
    std::thread opening([&] { mesh.open_storage(); });
    asked.wait();
    // The async policy is given on purpose: a deferred call wouldn't start by itself, and wait_for
    // would report deferred and not timeout.
    auto history = std::async(std::launch::async, [&] { return mesh.open_history(0x1234); });
    // The history opening now waits for storage.
    EXPECT_EQ(history.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto taken = std::async(std::launch::async, [&] { return mesh.storage_side()->take_history(); });
    // The 30 seconds are only an upper limit for slow machines; a call that doesn't wait is ready
    // long before.
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "taking out waited for storage";
    EXPECT_EQ(taken.get(), nullptr);
    release.set_value();
    opening.join();
    // The history was taken out while this opening waited, so it gives up and returns null even
    // though the storage did open.
    EXPECT_EQ(history.get(), nullptr);
    EXPECT_EQ(mesh.history(), nullptr);
    EXPECT_TRUE(mesh.open_history(0x1234)) << "a later opening works";
}

TEST_F(CommandsFixture, StorageStatusShowsTheVaultTheErrorAndTheOpenHistory) {
    EXPECT_EQ(*commands::storage_status(*mesh),
              R"({"mode":"keyring","unlocked":true,"keyFile":false,"retentionDays":null,"error":null,"open":null})");
    ASSERT_TRUE(mesh->open_history(0x1234));
    ASSERT_TRUE(commands::storage_set_retention(*mesh, 30));
    EXPECT_EQ(*commands::storage_status(*mesh),
              R"({"mode":"keyring","unlocked":true,"keyFile":false,"retentionDays":30,"error":null,"open":4660})");

    MeshStorageOptions options;
    options.keyring = std::make_shared<MemoryKeyring>();
    Mesh broken(dir / "broken", nullptr, options);
    fs::create_directories(dir / "broken");
    // Valid JSON, but an array where an object is expected. It is written before the first
    // command, and the status has to report the damage although the test never calls open_storage.
    std::ofstream(dir / "broken" / "storage.json") << "[]";
    auto status = nlohmann::json::parse(*commands::storage_status(broken));
    EXPECT_EQ(status.size(), 2u);
    // rfind with position 0 is a starts-with test, so the rest of the message is left open.
    EXPECT_EQ(status["error"].get<std::string>().rfind("storage.json is damaged", 0), 0u);
    EXPECT_TRUE(status["open"].is_null());
}

TEST_F(CommandsFixture, AcceptKeyClearsTheMark) {
    auto history = mesh->open_history(0x1234);
    ASSERT_TRUE(history);
    ASSERT_TRUE(history->upsert_node(9, {{"user", {{"publicKey", "QUFB"}}}}, false));
    // A second, different key for the same node sets the mark; the first key alone is simply taken
    // over.
    ASSERT_TRUE(history->upsert_node(9, {{"user", {{"publicKey", "QkJC"}}}}, false));
    EXPECT_TRUE((*history->node(9))->key_changed);
    ASSERT_TRUE(commands::accept_key(*mesh, 9));
    EXPECT_FALSE((*history->node(9))->key_changed);
}

}  // namespace
}  // namespace zorvi::mesh
