/*
 * Exercises the life of a radio's history: opening it from the vault, changing it in memory,
 * saving it and opening it again. Changes are also journaled beside the saved file, so several
 * tests make a save fail and expect a reopened store to show what the journal carried. Releasing
 * the last holder of a store saves it, which is why tests call reset before looking at the file,
 * or open a second store while the first is still held. Further tests cover retention, the flush
 * task, the size cap and damage in memory. Raw SQL through ConnectionAccess sets up or inspects
 * what the public calls don't reach.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "support/run_until.hpp"
#include "test_vault.hpp"
#include "store/sqlite.hpp"
#include "support/store_access.hpp"

namespace zorvi::store {
namespace {

using testing::TempDir;
using zorvi::test_support::run_until;

// The history's file is named after this number as eight hex digits, giving 00001234.vault.
constexpr std::uint32_t node_num = 0x1234;
constexpr std::int64_t hour = 3'600'000;
constexpr std::int64_t t0 = 1'700'000'000'000;

// Builds a received message that a test can adjust before inserting. The sender 0xabcd is 43981 in
// decimal, the number used in the dm:43981 conversation.
StoredMessage message(std::string conv, std::uint32_t packet, std::string text, std::int64_t time = t0) {
    StoredMessage m;
    m.conv = std::move(conv);
    m.packet_id = packet;
    m.from = 0xabcd;
    m.to = 0xffffffff;
    m.text = std::move(text);
    m.time = time;
    m.status = "received";
    return m;
}

std::int64_t count(Store& store, const char* sql) {
    auto conn = store::ConnectionAccess::of(store);
    auto stmt = sql::Stmt::prepare(conn.db(), sql);
    EXPECT_TRUE(stmt) << stmt.error().message();
    EXPECT_TRUE(*stmt->step());
    return *stmt->int64(0);
}

// The clock given to a store points back into the fixture, and the vault lives in dir, so stores
// are kept as locals of each test and end before the fixture does.
class StoreFixture : public ::testing::Test {
protected:
    std::shared_ptr<Store> open(StoreOptions options = {}) {
        // A caller that sets only image_limit passes an empty clock and still gets the fixture's
        // time.
        if (!options.clock) options.clock = [this] { return now; };
        auto store = Store::open(vault, node_num, std::move(options));
        EXPECT_TRUE(store) << store.error().message();
        return store ? *store : nullptr;
    }
    std::filesystem::path file() const { return dir.path() / "radios" / "00001234.vault"; }

    TempDir dir;
    std::shared_ptr<vault::Vault> vault = testing::unlocked_vault(dir.path());
    std::int64_t now = t0;
};

TEST_F(StoreFixture, NewHistoryHasTheWholeSchemaAndIsNotWrittenUntilChanged) {
    auto store = open();
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 12);
    // Indexes that SQLite creates itself for primary keys and unique constraints have no sql text,
    // so this counts only those the schema declares.
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 6);
    EXPECT_EQ(count(*store, "PRAGMA secure_delete"), 1);
    EXPECT_EQ(count(*store, "PRAGMA temp_store"), 2);  // memory: no plaintext in temporary files
    EXPECT_EQ(Store::file_for(dir.path(), 0x1234), file());
    EXPECT_EQ(std::filesystem::status(dir.path() / "radios").permissions(), std::filesystem::perms::owner_all);

    // Saving an unchanged store succeeds without creating a file, and releasing it afterwards must
    // not create one either.
    ASSERT_TRUE(store->save());
    store.reset();
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "radios" / "00001234.tmp"));
}

// SQLite wipes each block it frees, the in-memory file too as it grows: a history that grows many
// times over, saved and read back, comes through whole.
TEST_F(StoreFixture, SqliteWipesWhatItFreesAndAGrowingHistoryStaysWhole) {
    EXPECT_TRUE(sql::memory_is_wiped());
    auto store = open();
    const std::string text(400, 'x');
    // 1500 messages of 400 bytes come to 600,000 bytes of text, so the in-memory file has to grow
    // many times. Each message gets its own packet number and time.
    for (std::uint32_t i = 0; i < 1500; ++i) ASSERT_TRUE(*store->insert_message(message("ch:0", i + 1, text, t0 + i)));
    ASSERT_TRUE(store->save());
    store.reset();
    auto reopened = open();
    EXPECT_EQ(count(*reopened, "SELECT COUNT(*) FROM messages"), 1500);
    // The plain count could pass with damaged rows; checking the length as well shows that each
    // text came back at full size.
    EXPECT_EQ(count(*reopened, "SELECT COUNT(*) FROM messages WHERE length(text) = 400"), 1500);
}

// Uses a message, a status change, a node and a read mark, so that each kind of change has to come
// through the file.
TEST_F(StoreFixture, HistorySurvivesARestart) {
    auto store = open();
    ASSERT_TRUE(*store->insert_message(message("ch:0", 7, "hello")));
    auto sent = message("dm:43981", 9, "hi there");
    sent.outgoing = true;
    sent.status = "sending";
    ASSERT_TRUE(*store->insert_message(sent));
    ASSERT_TRUE(store->update_message_status(9, "delivered", std::nullopt));
    ASSERT_TRUE(store->upsert_node(0xabcd, {{"user", {{"longName", "Base"}, {"publicKey", "a2V5MQ=="}}}}, true));
    ASSERT_TRUE(store->mark_read("ch:0"));
    // Whole rows are captured before the release and compared afterwards, so a field lost on the
    // way to disk shows up without being named here.
    auto before_msgs = *store->messages("ch:0", std::nullopt, std::nullopt);
    auto before_nodes = *store->list_nodes();
    store.reset();  // the last holder saves

    ASSERT_TRUE(std::filesystem::exists(file()));
    auto reopened = open();
    EXPECT_EQ(*reopened->messages("ch:0", std::nullopt, std::nullopt), before_msgs);
    EXPECT_EQ(*reopened->list_nodes(), before_nodes);
    EXPECT_EQ((*reopened->messages("dm:43981", std::nullopt, std::nullopt))[0].status, "delivered");
    auto convs = *reopened->conversations();
    ASSERT_EQ(convs.size(), 2u);
    EXPECT_EQ(convs[1].conv, "ch:0");
    EXPECT_EQ(convs[1].unread, 0u);
    // A loaded image can grow and be saved again.
    ASSERT_TRUE(*reopened->insert_message(message("ch:0", 8, "again")));
    ASSERT_TRUE(reopened->save());
    reopened.reset();
    // The temporary store lives until the end of the full expression, long enough for the size to
    // be read.
    EXPECT_EQ(open()->messages("ch:0", std::nullopt, std::nullopt)->size(), 2u);
}

TEST_F(StoreFixture, InterruptedSaveLeavesThePreviousHistoryReadable) {
    auto store = open();
    ASSERT_TRUE(*store->insert_message(message("ch:0", 1, "first")));
    ASSERT_TRUE(store->save());

    ASSERT_TRUE(*store->insert_message(message("ch:0", 2, "second")));
    // Something in the way of the temporary sibling: the write fails before any rename.
    const auto temp = dir.path() / "radios" / "00001234.tmp";
    // A directory of that name can't be opened as a file for writing, which makes the save fail on
    // demand.
    std::filesystem::create_directory(temp);
    EXPECT_FALSE(store->save());
    EXPECT_TRUE(store->dirty()) << "a failed save must be retried";
    // The saved image holds the first; the journal beside it still carries the second.
    auto peek = Store::open(vault, node_num);
    ASSERT_TRUE(peek) << peek.error().message();
    EXPECT_EQ((*peek)->messages("ch:0", std::nullopt, std::nullopt)->size(), 2u);
    // Releases the second store itself and not just the result around it, before the first one
    // saves again.
    peek->reset();

    std::filesystem::remove(temp);
    ASSERT_TRUE(store->save());
    EXPECT_FALSE(store->dirty());
    store.reset();
    EXPECT_EQ(open()->messages("ch:0", std::nullopt, std::nullopt)->size(), 2u);
}

// Wipes and survey deletions are journaled like every other change: when their save never lands
// (a crash, a full disk), replaying the journal over the older image ends without the rows.
TEST_F(StoreFixture, WipesAndDeletionsSurviveASaveThatNeverLanded) {
    // Drops the counts that wipe returns, so wipes and the survey deletion fit the same function
    // type in the table.
    auto wiped = [](Store& s, bool location, bool chat) -> Status {
        auto counts = s.wipe(location, chat);
        if (!counts) return std::unexpected(counts.error());
        return {};
    };
    const struct {
        const char* what;
        std::function<Status(Store&)> remove;
        const char* left;
    } rows[] = {
        {"chat wipe", [&](Store& s) { return wiped(s, false, true); },
         "SELECT COUNT(*) FROM messages"},
        {"location wipe", [&](Store& s) { return wiped(s, true, false); },
         "SELECT COUNT(*) FROM surveys"},
        {"survey deletion", [](Store& s) { return s.delete_survey(1); }, "SELECT COUNT(*) FROM surveys"},
    };
    for (const auto& row : rows) {
        // Each row starts without a file or journal. That also lets the survey deletion rely on
        // the new survey getting id 1.
        std::filesystem::remove_all(dir.path() / "radios");
        auto store = open();
        ASSERT_TRUE(*store->insert_message(message("ch:0", 1, "saved")));
        ASSERT_TRUE(store->start_survey("wardrive", "saved"));
        ASSERT_TRUE(store->save());
        // This row exists only in the journal, so replay has to insert it and then apply the
        // removal after it, in that order.
        ASSERT_TRUE(*store->insert_message(message("ch:0", 2, "journaled only")));
        const auto temp = dir.path() / "radios" / "00001234.tmp";
        std::filesystem::create_directory(temp);  // every save fails from here on
        // The removal reports failure because its save fails, yet the deletion itself must already
        // be in the journal.
        EXPECT_FALSE(row.remove(*store)) << row.what;
        // The release tries a last save, which must fail as well, so the blocking directory is
        // removed only afterwards. Swapping the two lines would let that save succeed and leave
        // the journal untested.
        store.reset();
        std::filesystem::remove(temp);
        auto reopened = open();
        EXPECT_EQ(count(*reopened, row.left), 0) << row.what;
    }
}

// Opening must read only the real file, and the next save must replace the leftover.
TEST_F(StoreFixture, HalfWrittenTemporaryFileFromACrashIsIgnored) {
    auto store = open();
    ASSERT_TRUE(*store->insert_message(message("ch:0", 1, "kept")));
    store.reset();
    std::ofstream(dir.path() / "radios" / "00001234.tmp") << "ZOV1 cut short";
    auto reopened = open();
    ASSERT_EQ(reopened->messages("ch:0", std::nullopt, std::nullopt)->size(), 1u);
    ASSERT_TRUE(*reopened->insert_message(message("ch:0", 2, "more")));
    ASSERT_TRUE(reopened->save()) << "a stale temporary file must not block the next save";
}

// The flush task, a command and the exit path may save at once: none of them may fail on another's
// temporary file, and the file ends with the latest image, never an older one written last.
TEST_F(StoreFixture, SavesAtOnceAllSucceedAndLeaveTheLatestImage) {
    // Two threads share one store, and each saves after each insert. Packet numbers run from 1 to
    // 25 and from 1000 to 1024, so none collide and 2 * 25 = 50 rows are expected.
    auto store = open();
    constexpr int rounds = 25;
    auto writer = [&](std::uint32_t first) {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_TRUE(*store->insert_message(message("ch:0", first + static_cast<std::uint32_t>(i), "m")));
            auto saved = store->save();
            EXPECT_TRUE(saved) << saved.error().message();
        }
    };
    std::thread other(writer, 1000);
    writer(1);
    other.join();
    // Both writers end with a save, so after the join no change may be left unsaved.
    EXPECT_FALSE(store->dirty());
    // Read while the store is still held, so no final save can mend what the saves left.
    auto peek = Store::open(vault, node_num);
    ASSERT_TRUE(peek) << peek.error().message();
    EXPECT_EQ(count(**peek, "SELECT COUNT(*) FROM messages"), 2 * rounds);
    peek->reset();
}

TEST_F(StoreFixture, OpeningFailuresComeFromTheVault) {
    // The store is a temporary, so it is released at the end of this statement and the file exists
    // for the cases below.
    ASSERT_TRUE(*open()->insert_message(message("ch:0", 1, "x")));  // saved when released

    auto locked_vault = testing::locked_vault(dir.path());
    auto locked = Store::open(locked_vault, node_num);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "Storage is locked");
    // A radio without a file opens empty even while locked; saving it is refused.
    auto fresh = Store::open(locked_vault, 0x99);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE((*fresh)->conversations()->empty());
    ASSERT_TRUE(*(*fresh)->insert_message(message("ch:0", 1, "y")));
    EXPECT_EQ((*fresh)->save().error().message(), "Storage is locked");
    EXPECT_TRUE((*fresh)->dirty());

    // Another vault over the same directory has a different key, so this failure comes from
    // decryption and not from a lock.
    auto other_key = testing::unlocked_vault(dir.path());
    auto wrong = Store::open(other_key, node_num);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Stored data couldn't be decrypted (wrong key, or the file is damaged)");

    // Decrypts fine but is no database.
    ASSERT_TRUE(vault->write(file(), std::as_bytes(std::span("not a database image at all, just text"))));
    auto garbage = Store::open(vault, node_num);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(), "file is not a database");
}

// A retention of one day puts the limit at 24 hours, so the 25-hour-old message goes and the
// 23-hour-old one stays.
TEST_F(StoreFixture, RetentionPrunesOldRowsAndSparesRunningSurveys) {
    auto store = open();
    ASSERT_TRUE(*store->insert_message(message("ch:0", 1, "25 hours old", now - 25 * hour)));
    ASSERT_TRUE(*store->insert_message(message("ch:0", 2, "23 hours old", now - 23 * hour)));
    {
        auto conn = store::ConnectionAccess::of(*store);
        // These times are a few seconds after 1970 at most, far past any retention limit. Survey 1
        // has a sample and survey 2 has none, which gives the two ways of ending a survey below.
        ASSERT_TRUE(conn.db().exec(
            "INSERT INTO surveys(id, kind, name, started, ended) VALUES (1, 'walk', 'running', 1000, NULL);"
            "INSERT INTO survey_samples(survey, time, from_node) VALUES (1, 2000, 5);"
            "INSERT INTO surveys(id, kind, name, started, ended) VALUES (2, 'walk', 'empty', 3000, NULL);"
            "INSERT INTO telemetry(num, time, data) VALUES (5, 1, '{}');"
            "INSERT INTO nodes(num, info, first_seen, last_heard) VALUES (5, '{}', 1, 1);"));
    }
    ASSERT_TRUE(store->prune());  // retention unset: nothing goes
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 2);
    // Makes sure that the release below saves the rows put in through the raw connection.
    store->mark_dirty();
    store.reset();

    ASSERT_TRUE(vault->set_retention_days(1));
    // Pruning comes first, while the surveys still count as running, so they survive this open
    // despite their age. Ending them first would delete them at once.
    store = open();  // prunes, then ends the surveys left running
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ((*store->messages("ch:0", std::nullopt, std::nullopt))[0].text, "23 hours old");
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM telemetry"), 0);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM nodes"), 1) << "nodes are never pruned by age";
    // A survey left running ends at its last sample, here 2000. Without samples it ends at its own
    // start, here 3000.
    EXPECT_EQ(count(*store, "SELECT ended FROM surveys WHERE id = 1"), 2000);
    EXPECT_EQ(count(*store, "SELECT ended FROM surveys WHERE id = 2"), 3000);
    // Pruning and ending surveys on open are changes too and have to be saved.
    EXPECT_TRUE(store->dirty());

    ASSERT_TRUE(store->prune());  // now ended long ago: pruned with their samples
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM surveys"), 0);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM survey_samples"), 0);
}

// Drives the task through a local io_context, which runs only inside run_until, so the test
// decides when the task makes progress.
TEST_F(StoreFixture, FlushTaskSavesChangesAndEndsWithTheStore) {
    asio::io_context io;
    auto store = open();
    Store::spawn_flush_task(store, {std::chrono::milliseconds(1), 3, io.get_executor()});
    ASSERT_TRUE(*store->insert_message(message("ch:0", 1, "flushed")));
    // Waits for the file as well as the flag, since the file is what shows that a save reached the
    // disk.
    run_until(io, [&] { return !store->dirty() && std::filesystem::exists(file()); });
    EXPECT_FALSE(store->dirty());
    EXPECT_TRUE(std::filesystem::exists(file()));

    // Retention is applied by the task's periodic prune too.
    ASSERT_TRUE(*store->insert_message(message("ch:0", 2, "old", now - 48 * hour)));
    ASSERT_TRUE(vault->set_retention_days(1));
    run_until(io, [&] { return count(*store, "SELECT COUNT(*) FROM messages") != 2; });
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 1);

    // The weak pointer shows that the task doesn't keep the store alive. Once the store is gone
    // the task must end, which leaves the io_context without work and lets it stop.
    std::weak_ptr<Store> weak = store;
    store.reset();
    run_until(io, [&] { return io.stopped(); }, std::chrono::seconds(5));
    EXPECT_TRUE(io.stopped());
    EXPECT_TRUE(weak.expired());
}

TEST_F(StoreFixture, ImageLimitIsRaisedAboveSqlitesDefault) {
    // This is 1,073,741,824 bytes, or 1 GiB.
    constexpr std::int64_t sqlite_default = std::int64_t{1} << 30;
    EXPECT_GT(open()->image_limit(), sqlite_default);

    // The same mechanism with a small cap: the history stops growing at the cap, which is what a
    // history just over 1 GiB ran into before the cap was raised.
    auto small = open({.clock = {}, .image_limit = 256 * 1024});
    EXPECT_EQ(small->image_limit(), 256 * 1024);
    Status grew;
    // Each row holds 8192 zero bytes as hex, which is 16,384 characters. Against a cap of 262,144
    // bytes the insert must fail by about the sixteenth row, well before the 64 tries run out.
    for (int i = 0; i < 64 && grew; ++i) {
        auto conn = store::ConnectionAccess::of(*small);
        grew = conn.db().exec("INSERT INTO telemetry(num, time, data) VALUES (1, 1, hex(zeroblob(8192)))");
    }
    ASSERT_FALSE(grew);
    EXPECT_EQ(grew.error().message(),
              "This radio's history is full (256 KiB): delete old conversations or set a retention period to make "
              "room");

    // And a history over that cap still loads, grows and saves with the default cap.
    small->mark_dirty();
    // A full history must still be savable, since the cap limits growth and not writing out what
    // is there.
    ASSERT_TRUE(small->save());
    small.reset();
    auto big = open();
    auto before = count(*big, "SELECT COUNT(*) FROM telemetry");
    // Adds 64 * 16,384 = 1,048,576 characters, four times the earlier cap, so success shows that
    // the cap is not stored with the history.
    for (int i = 0; i < 64; ++i) {
        auto conn = store::ConnectionAccess::of(*big);
        ASSERT_TRUE(conn.db().exec("INSERT INTO telemetry(num, time, data) VALUES (1, 1, hex(zeroblob(8192)))"));
    }
    big->mark_dirty();
    ASSERT_TRUE(big->save());
    big.reset();
    EXPECT_EQ(count(*open(), "SELECT COUNT(*) FROM telemetry"), before + 64);
}

// Returns the sealed bytes as they lie on disk, so a test can tell whether a save replaced the
// file without opening it. A missing file gives an empty string.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// SQLite answers with the single row "ok" for a sound database and otherwise lists the problems,
// so the first row is enough.
std::string quick_check(Store& store) {
    auto conn = store::ConnectionAccess::of(store);
    auto stmt = sql::Stmt::prepare(conn.db(), "PRAGMA quick_check");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->text(0).value_or("?");
}

// Reaches the cap through insert_message, where a refusal must leave neither half a message nor a
// damaged image.
TEST_F(StoreFixture, FullHistoryRefusesTheInsertAndStaysSound) {
    constexpr std::int64_t cap = 512 * 1024;
    auto store = open({.clock = {}, .image_limit = cap});
    std::vector<std::string> texts;
    Result<std::optional<StoredMessage>> inserted;
    // Each text is over 900 bytes, so fewer than 583 fit into 524,288 bytes. The loop bound only
    // keeps a missing cap from running on without end.
    for (std::uint32_t i = 1; i < 10'000; ++i) {
        std::string text(900, static_cast<char>('a' + i % 26));
        // The appended number makes each text distinct, so a lost, repeated or misplaced message
        // shows in the comparison.
        text += std::to_string(i);
        inserted = store->insert_message(message("ch:0", i, text));
        if (!inserted) break;
        // Kept only after a successful insert, so the list holds exactly what the store accepted.
        texts.push_back(std::move(text));
    }
    ASSERT_FALSE(inserted) << "the cap was never reached";
    EXPECT_EQ(inserted.error().message(),
              "This radio's history is full (512 KiB): delete old conversations or set a retention period to make "
              "room");
    ASSERT_GT(texts.size(), 100u);
    EXPECT_EQ(quick_check(*store), "ok");

    // Every message inserted before the refusal reads back, in order, and nothing of the refused one.
    auto read = [&](Store& s) {
        std::vector<std::string> out;
        // The explicit limit is above the highest packet number the loop can reach, so the result
        // isn't cut short by it.
        auto rows = s.messages("ch:0", std::nullopt, 20'000);
        EXPECT_TRUE(rows);
        for (auto& m : *rows) out.push_back(m.text);
        return out;
    };
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print hundreds of long texts.
    EXPECT_TRUE(read(*store) == texts);
    // Changes that need no new page still go in; the flush keeps saving.
    ASSERT_TRUE(store->mark_read("ch:0"));
    ASSERT_TRUE(store->save());
    store.reset();

    auto reopened = open({.clock = {}, .image_limit = cap});
    EXPECT_EQ(quick_check(*reopened), "ok");
    EXPECT_TRUE(read(*reopened) == texts);
    // Packet 20'000 was not used before, so the refusal can come only from the cap, which applies
    // to a reloaded history as well.
    auto again = reopened->insert_message(message("ch:0", 20'000, std::string(900, 'z')));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), inserted.error().message());
}

// Goes through the same reported write failure twice, first over a sound image and then over a
// damaged one, to show that the state of the image decides whether the save goes ahead.
TEST_F(StoreFixture, SaveNeverWritesAnImageThatFailsItsCheck) {
    auto store = open();
    ASSERT_TRUE(*store->insert_message(message("ch:0", 1, "kept")));
    ASSERT_TRUE(store->save());
    const auto good = file_bytes(file());

    // A failure that may damage the image alone does not stop a save of a sound one.
    ASSERT_TRUE(*store->insert_message(message("ch:0", 2, "also kept")));
    // Records the error code on the connection without any write having failed, which is enough to
    // put the image under suspicion.
    store::ConnectionAccess::of(*store).db().note(SQLITE_IOERR_WRITE);
    ASSERT_TRUE(store->save());
    const auto sound = file_bytes(file());
    // The bytes differ, so the save really replaced the file and wasn't skipped.
    EXPECT_NE(sound, good);

    // The same failure over an image that is damaged: the file stays as it was, now and later.
    ASSERT_TRUE(*store->insert_message(message("ch:0", 3, "lost with the damage")));
    {
        auto conn = store::ConnectionAccess::of(*store);
        // The table's root page is looked up because its place depends on the schema.
        auto root = sql::Stmt::prepare(conn.db(), "SELECT rootpage FROM sqlite_master WHERE name = 'messages'");
        ASSERT_TRUE(root && *root->step());
        const auto page = *root->int64(0);
        sqlite3_int64 size = 0;
        // With the NOCOPY flag SQLite returns its own live memory and not a duplicate, so the
        // write below damages the open database itself. The pointer belongs to SQLite and must not
        // be freed here.
        auto* image = sqlite3_serialize(conn.db().get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
        ASSERT_NE(image, nullptr);
        // Pages are numbered from 1 and are 4096 bytes here, so page 5 would start at byte 16,384.
        // The first byte of a b-tree page gives its type.
        image[(page - 1) * 4096] = 0x42;  // no b-tree page type
        conn.db().note(SQLITE_IOERR_WRITE);
    }
    // Tries twice, because the first refusal must not clear the suspicion and let the next save
    // through.
    for (int attempt = 0; attempt < 2; ++attempt) {
        store->mark_dirty();
        auto saved = store->save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(),
                  "This radio's history was damaged in memory by a failed write, so it isn't saved: the file keeps "
                  "its last sound state, and the journal beside it the changes made since");
        EXPECT_EQ(file_bytes(file()), sound);
    }
    // The release tries to save as well and must also leave the sound file alone, or the reopened
    // history would lack its base.
    store.reset();

    // The last sound file and the journal give back every change that went in.
    auto reopened = open();
    EXPECT_EQ(quick_check(*reopened), "ok");
    // Two messages come from the saved file and the third, inserted before the damage, from the
    // journal.
    EXPECT_EQ(count(*reopened, "SELECT COUNT(*) FROM messages"), 3);
}

// Copies the database image out of SQLite's live memory, so the result stays valid after the store
// is released and can be compared with a later one.
std::string image_of(Store& store) {
    auto conn = store::ConnectionAccess::of(store);
    sqlite3_int64 size = 0;
    auto* view = sqlite3_serialize(conn.db().get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
    EXPECT_NE(view, nullptr);
    return std::string(reinterpret_cast<const char*>(view), static_cast<std::size_t>(size));
}

// Several MiB, so the file is read, authenticated and decrypted in many pieces at once.
TEST_F(StoreFixture, HistoryReadInPlaceSavesAndReopensEqual) {
    auto store = open();
    {
        auto conn = store::ConnectionAccess::of(*store);
        // 500 random bytes as hex make 1000 characters, so 5000 rows hold 5,000,000 characters,
        // above the 4,194,304 bytes checked below.
        ASSERT_TRUE(conn.db().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                                   "INSERT INTO telemetry(num, time, data) SELECT i, i, hex(randomblob(500)) FROM n"));
    }
    ASSERT_TRUE(*store->insert_message(message("ch:0", 1, "first")));
    ASSERT_TRUE(store->save());
    const auto saved = image_of(*store);
    ASSERT_GT(saved.size(), 4u << 20);
    store.reset();

    store = open();
    // Comparing the images byte for byte is stricter than comparing rows, since it covers free
    // pages and the header too.
    EXPECT_TRUE(image_of(*store) == saved);
    EXPECT_EQ(quick_check(*store), "ok");
    // The image just loaded has to accept changes and be saved again, not only be readable.
    ASSERT_TRUE(*store->insert_message(message("ch:0", 2, "second")));
    ASSERT_TRUE(store->save());
    const auto resaved = image_of(*store);
    store.reset();

    store = open();
    EXPECT_TRUE(image_of(*store) == resaved);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM telemetry"), 5000);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM messages"), 2);
}

// The helper takes a single text value, so a statement with no parameter or with two has to be
// refused before it runs.
TEST(ExecuteWithText, BindsExactlyOneTextParameter) {
    auto db = sql::Db::open_memory();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(conv TEXT); INSERT INTO t VALUES ('a'), ('a'), ('b');"));
    // The result is the number of rows changed, here the two rows holding a.
    EXPECT_EQ(*execute_with_text(*db, "DELETE FROM t WHERE conv = ?1", "a"), 2);
    for (const char* bad : {"DELETE FROM t", "DELETE FROM t WHERE conv = ?1 OR conv = ?2"}) {
        auto r = execute_with_text(*db, bad, "b");
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message().find("Wrong number of parameters"), std::string::npos);
    }
    auto left = sql::Stmt::prepare(*db, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(*left->step());
    // Either refused statement would have deleted the b row had it run, so the one row left shows
    // that neither did.
    EXPECT_EQ(*left->int64(0), 1);
}

}  // namespace
}  // namespace zorvi::store
