/*
 * Tests the Logbook, which gathers log lines in an open chunk in memory and, at a flush, writes
 * that chunk whole to an encrypted file named by its start time. The fixture sets up a temporary
 * directory, a keyring in memory and a clock that the tests set by hand, so chunks age without
 * waiting. Lines go in through add or logbook_add, and the tests decrypt the files or list the
 * chunks to see what was kept. Write failures are provoked by a directory that stands where the
 * chunk file should go.
 */
#include "logbook/logbook.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "logging/log.hpp"
#include "support/memory_keyring.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::logbook {
namespace {

namespace fs = std::filesystem;
using test_support::MemoryKeyring;
using test_support::TempDir;

constexpr std::int64_t t0 = 1'700'000'000'000;
// Times are in milliseconds: 24 × 60 × 60 × 1000 = 86,400,000.
constexpr std::int64_t day = 86'400'000;

// Opens storage right away but passes no failure on, so a test can also get a storage that is
// locked or didn't open and look at how the logbook copes. A second call on the same root acts
// like a restart of the program.
std::shared_ptr<mesh::MeshStorage> storage_at(const fs::path& root, std::shared_ptr<vault::Keyring> keyring) {
    mesh::MeshStorageOptions o;
    o.keyring = std::move(keyring);
    // A low key derivation cost keeps the tests that set a passphrase quick.
    o.vault.kdf = vault::KdfCost::cheap();
    auto storage = std::make_shared<mesh::MeshStorage>(root, std::move(o));
    storage->open_storage();
    return storage;
}

// The order of the members matters: storage needs the directory and the keyring, and the book
// needs the storage and reads `now`. On destruction the book goes first, while all of these still
// exist.
struct LogbookTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
    std::shared_ptr<mesh::MeshStorage> storage = storage_at(dir / "history", keyring);
    std::int64_t now = t0;
    std::shared_ptr<Logbook> book = make_book(storage);

    std::shared_ptr<Logbook> make_book(std::shared_ptr<mesh::MeshStorage> s) {
        // The clock reads the fixture's `now` at each call, so assigning to it moves time for
        // books that already exist.
        return std::make_shared<Logbook>(std::move(s), LogbookOptions{[this] { return now; }});
    }
    // Valid only while the fixture's storage is open, as the result is dereferenced unchecked.
    std::shared_ptr<vault::Vault> vault() { return *storage->storage(); }
    fs::path chunk(std::int64_t start) { return Logbook::chunk_file(dir / "history", start); }
    void keep_logs() { ASSERT_TRUE(vault()->set_keep_logs(true)); }
    // Sets the clock first, because the line takes its time from there. The clock stays at t
    // afterwards, which also decides the age seen by the next flush.
    void add_at(std::int64_t t, const std::string& text, const std::string& source = "app") {
        now = t;
        book->add(source, text);
    }
    // The decrypted file, or "(none)".
    std::string plaintext(std::int64_t start) {
        // There are two levels to check: the read may fail, which is a test failure, or succeed
        // without a file, which is a plain "(none)".
        auto p = vault()->read(chunk(start));
        EXPECT_TRUE(p) << p.error().message();
        if (!p || !*p) return "(none)";
        return std::string(reinterpret_cast<const char*>((*p)->data()), (*p)->size());
    }
    // Keeps the order of list_chunks, which the tests expect to be newest first.
    std::vector<std::int64_t> chunk_ids() {
        std::vector<std::int64_t> ids;
        auto chunks = book->list_chunks();
        for (const auto& c : *chunks) ids.push_back(c.id);
        return ids;
    }
    // A chunk file written straight through the vault.
    void put_chunk(std::int64_t start, vault::Vault& through) {
        // Bypasses the logbook, so it has no such chunk in memory, and the file is under the key
        // of whichever vault is passed in. The content doesn't matter to the tests that use it.
        const std::byte some[] = {std::byte{'x'}};
        fs::create_directories(dir / "history" / "logs");
        ASSERT_TRUE(through.write(chunk(start), some));
    }
    // One line as a chunk file holds it, line feed included. The text must be valid UTF-8, or
    // there is no stored form to dereference.
    static std::string stored(std::int64_t t, const std::string& source, const std::string& text) {
        return *stored_form({t, source, text}) + "\n";
    }
};

TEST_F(LogbookTest, ChunkFilesHoldEveryLineOfTheChunk) {
    keep_logs();
    add_at(t0, "booting \"radio\"", "radio");
    add_at(t0 + 1000, "flash: 50% \\ done é", "flash");
    ASSERT_TRUE(book->flush());
    // Spelled out in full here, so that a change of the stored format is noticed; the later checks
    // build their expectation with stored_form itself.
    EXPECT_EQ(plaintext(t0), "{\"t\":1700000000000,\"source\":\"radio\",\"text\":\"booting \\\"radio\\\"\"}\n"
                             "{\"t\":1700000001000,\"source\":\"flash\",\"text\":\"flash: 50% \\\\ done é\"}\n");
    EXPECT_EQ(chunk(t0).filename(), "1700000000000.vault");
    // A line added after a flush joins the same chunk, and the next flush writes the file again
    // with all three lines.
    add_at(t0 + 2000, "third");
    ASSERT_TRUE(book->flush());
    EXPECT_EQ(plaintext(t0), stored(t0, "radio", "booting \"radio\"") + stored(t0 + 1000, "flash", "flash: 50% \\ done é") +
                                 stored(t0 + 2000, "app", "third"));
    auto chunks = *book->list_chunks();
    ASSERT_EQ(chunks.size(), 1u);
    // The size reported is that of the encrypted file on disk, not of the text in it.
    EXPECT_EQ(chunks[0], (LogChunk{t0, t0, fs::file_size(chunk(t0))}));
}

TEST_F(LogbookTest, AChunkClosesOnlyOnceOlderThanTenMinutes) {
    keep_logs();
    add_at(t0, "a");
    // At exactly 600,000 ms the chunk isn't older than ten minutes yet, so this flush writes it
    // and leaves it open. One millisecond later the flush writes it, "c" included, and closes it,
    // and "d" starts a new chunk under its own time.
    now = t0 + 600'000;
    ASSERT_TRUE(book->flush());
    add_at(t0 + 600'000, "b");  // still the same chunk
    add_at(t0 + 600'001, "c");
    ASSERT_TRUE(book->flush());  // written whole, then closed
    add_at(t0 + 600'002, "d");
    ASSERT_TRUE(book->flush());
    EXPECT_EQ(plaintext(t0), stored(t0, "app", "a") + stored(t0 + 600'000, "app", "b") + stored(t0 + 600'001, "app", "c"));
    EXPECT_EQ(plaintext(t0 + 600'002), stored(t0 + 600'002, "app", "d"));
    EXPECT_EQ(chunk_ids(), (std::vector<std::int64_t>{t0 + 600'002, t0}));
}

TEST_F(LogbookTest, PruningKeepsTheRetentionOrThirtyDays) {
    struct Case {
        std::optional<std::uint32_t> retention;
        std::int64_t keep;
    };
    for (const Case c : {Case{7, 7 * day}, Case{std::nullopt, 30 * day}}) {
        ASSERT_TRUE(vault()->set_retention_days(c.retention));
        // A chunk is named by its start but may cover ten minutes, so these are added to the
        // retention. For 7 days the limit is 604,800,000 + 600,000 = 605,400,000 ms: a chunk of
        // exactly that age stays, and one a millisecond older goes.
        const std::int64_t old = now - c.keep - 600'000 - 1;
        const std::int64_t edge = now - c.keep - 600'000;
        for (auto start : {old, edge}) put_chunk(start, *vault());
        book->prune();
        EXPECT_FALSE(fs::exists(chunk(old))) << c.keep;
        EXPECT_TRUE(fs::exists(chunk(edge))) << c.keep;
        // Deletes all chunks, so that the next case starts with none.
        book->remove(std::nullopt);
    }
}

TEST_F(LogbookTest, TheFlushTaskPrunesAtItsFirstTickAndEndsWithTheLogbook) {
    // One millisecond past the default of thirty days plus ten minutes, so it is due for pruning.
    const std::int64_t old = now - 30 * day - 600'001;
    put_chunk(old, *vault());
    keep_logs();
    add_at(t0, "line");
    asio::io_context io;
    Logbook::spawn_flush_task(book, LogbookSchedule{.interval = std::chrono::milliseconds(10), .executor = io.get_executor()});
    // The task advances only while this loop runs the io_context. Both effects are awaited, the
    // old file gone and the new line written.
    ASSERT_TRUE(test_support::run_until(io, [&] { return !fs::exists(chunk(old)) && fs::exists(chunk(t0)); }));
    // The task must not keep the logbook alive. Once the last owner lets go the task ends, and the
    // io_context stops because it has no work left.
    book.reset();
    EXPECT_TRUE(test_support::run_until(io, [&] { return io.stopped(); })) << "the task ends with the logbook";
}

TEST_F(LogbookTest, OnlyChunkFileNamesAreListed) {
    fs::create_directories(dir / "history" / "logs");
    // A name counts if it is a whole number, perhaps negative, followed by exactly ".vault".
    // Blanks, letters or a second extension rule it out.
    const std::pair<std::string, std::optional<std::int64_t>> names[] = {
        {"123.vault", 123},      {"-5.vault", -5},       {"0.vault", 0},          {"12a.vault", std::nullopt},
        {"abc.vault", std::nullopt}, {"12.vault.tmp", std::nullopt}, {"12.tmp", std::nullopt},
        {"12.tmp.vault", std::nullopt}, {".vault", std::nullopt}, {"\xff.vault", std::nullopt},
        {" 7.vault", std::nullopt},
    };
    for (const auto& [name, _] : names) std::ofstream(dir / "history" / "logs" / name) << "xyz";
    auto chunks = book->list_chunks();
    ASSERT_TRUE(chunks);
    std::vector<std::int64_t> want;
    for (const auto& [name, id] : names)
        if (id) want.push_back(*id);
    // Sorting through reverse iterators gives descending order: 123, 0, -5.
    std::sort(want.rbegin(), want.rend());
    EXPECT_EQ(chunk_ids(), want);
    // The files hold plain "xyz", so listing must get by with names and sizes and decrypt nothing.
    for (const auto& c : *chunks) EXPECT_EQ(c.bytes, 3u);
}

TEST_F(LogbookTest, ReadingAnIdWithoutAFileGivesNothingAlsoWhileLocked) {
    auto empty = logbook_read(*book, 42);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());

    // With a passphrase set, storage opened anew on the same directory comes up locked. Reading an
    // id without a file must still succeed, so the missing file is noticed before a key is needed.
    ASSERT_TRUE(vault()->set_passphrase("secret words", std::nullopt));
    auto locked = storage_at(dir / "history", keyring);
    ASSERT_FALSE((*locked->storage())->status().unlocked);
    auto locked_book = make_book(locked);
    auto still_empty = logbook_read(*locked_book, 42);
    ASSERT_TRUE(still_empty) << still_empty.error().message();
    EXPECT_TRUE(still_empty->empty());
}

TEST_F(LogbookTest, AChunkUnderAnotherKeyGivesTheDecryptionSentence) {
    // A second vault on the same directory with a random key of its own. The file it writes is
    // intact, but the book's vault can't decrypt it.
    auto other = std::make_shared<vault::Vault>(dir / "history", vault::Meta{}, keyring);
    other->install_key(vault::SecretKey::random());
    put_chunk(5, *other);
    auto read = logbook_read(*book, 5);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Stored data couldn't be decrypted (wrong key, or the file is damaged)");
}

TEST_F(LogbookTest, DeletingTheOpenChunkOrAllChunksDropsThemFromMemoryToo) {
    keep_logs();
    add_at(t0, "first");
    ASSERT_TRUE(book->flush());
    auto status = logbook_delete(*book, t0);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->chunks.empty());
    // The chunk was still open in memory when its file was deleted. Had it stayed there, this
    // flush would bring the file back.
    ASSERT_TRUE(book->flush());
    EXPECT_FALSE(fs::exists(chunk(t0))) << "a flush after the deletion writes nothing back";

    add_at(t0 + 1000, "old");
    // The chunk started at t0 + 1000 and is now 699,000 ms old, so this flush writes and closes
    // it. The line after it opens another chunk, which isn't listed because it has no file yet.
    now = t0 + 700'000;
    ASSERT_TRUE(book->flush());
    add_at(t0 + 800'000, "open, in memory only");
    EXPECT_EQ(chunk_ids(), std::vector<std::int64_t>{t0 + 1000});
    auto all = logbook_delete(*book, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(to_json(*all).dump(), R"({"enabled":true,"chunks":[],"error":null})");
    ASSERT_TRUE(book->flush());
    // Deleting everything removes the directory as well, and the flush has nothing left that would
    // create it again.
    EXPECT_FALSE(fs::exists(dir / "history" / "logs"));
}

TEST_F(LogbookTest, NothingIsKeptWhileKeepLogsIsOffOrStorageIsLocked) {
    // Fresh storage doesn't keep logs until that is switched on, so neither way of adding leaves
    // anything to write.
    add_at(t0, "not wanted");
    ASSERT_TRUE(logbook_add(*book, nlohmann::json::array({{"app", "not wanted either"}})));
    ASSERT_TRUE(book->flush());
    EXPECT_TRUE(chunk_ids().empty());

    keep_logs();
    ASSERT_TRUE(vault()->set_passphrase("secret words", std::nullopt));
    // The setting is on now, but this storage comes up locked. The line is dropped, and the flush
    // succeeds because there is nothing to write.
    auto locked_book = make_book(storage_at(dir / "history", keyring));
    locked_book->add("app", "locked out");
    ASSERT_TRUE(locked_book->flush());
    EXPECT_FALSE(fs::exists(dir / "history" / "logs"));
}

TEST_F(LogbookTest, AddingRefusesTheWholeBatchForOneBadElement) {
    keep_logs();
    // All elements are checked before the first is added, so the good one isn't kept either. The
    // message counts from 0, which makes the second element number 1.
    auto bad = logbook_add(*book, nlohmann::json::array({{"app", "fine"}, {"app", 3}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "invalid args `lines` for command `logbook_add`: element 1 is not a [source, text] pair of strings");
    ASSERT_TRUE(book->flush());
    EXPECT_TRUE(chunk_ids().empty());
}

TEST_F(LogbookTest, StatusWhileStorageIsUnavailable) {
    // Directories can't be created under /proc, so this storage fails to open. The status still
    // has all its keys and carries the storage's own error text.
    auto none = make_book(storage_at("/proc/zorvi-none/history", keyring));
    auto status = to_json(logbook_status(*none));
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["chunks"], nlohmann::ordered_json::array());
    EXPECT_TRUE(status["error"].is_string());
    EXPECT_EQ(status["error"], (*none->storage()).storage().error().message());
}

// A write that fails keeps its lines, and the chunk it would have closed, for the next flush.
TEST_F(LogbookTest, AFailedWriteLosesNoLine) {
    keep_logs();
    add_at(t0, "a");
    fs::create_directories(chunk(t0));  // the rename over it fails
    ASSERT_FALSE(book->flush());
    // By now the chunk is old enough to close, but closing depends on a successful write. So it
    // stays open, and "b" still joins the chunk of t0 although it is over ten minutes old.
    now = t0 + 700'000;
    ASSERT_FALSE(book->flush()) << "still dirty: the write is tried again";
    fs::remove(chunk(t0));
    add_at(t0 + 700'001, "b");
    ASSERT_TRUE(book->flush());
    EXPECT_EQ(plaintext(t0), stored(t0, "app", "a") + stored(t0 + 700'001, "app", "b"));
    // The successful flush wrote the old chunk and closed it, so this line starts a new one under
    // its own time.
    add_at(t0 + 700'002, "c");
    ASSERT_TRUE(book->flush());
    EXPECT_EQ(plaintext(t0 + 700'002), stored(t0 + 700'002, "app", "c")) << "the closed chunk went once written";
}

// While writes keep failing the open chunk stops growing at its bound; what it holds is written
// once the disk takes it again.
TEST_F(LogbookTest, WhileWritesFailTheOpenChunkStaysBounded) {
    keep_logs();
    const auto one = stored(t0, "app", "line 0").size();
    book = std::make_shared<Logbook>(storage, LogbookOptions{[this] { return now; }, 3 * one});
    fs::create_directories(chunk(t0));  // every write fails
    for (int i = 0; i < 10; ++i) {
        add_at(t0 + i, fmt::format("line {}", i));
        EXPECT_FALSE(book->flush());
    }
    now = t0 + 700'000;
    EXPECT_FALSE(book->flush());
    fs::remove(chunk(t0));
    // The first write that succeeds stores the three lines and, as the chunk is past ten minutes,
    // closes it. That frees the room for the line added next.
    ASSERT_TRUE(book->flush());
    EXPECT_EQ(plaintext(t0), stored(t0, "app", "line 0") + stored(t0 + 1, "app", "line 1") +
                                 stored(t0 + 2, "app", "line 2"));
    add_at(t0 + 700'001, "after");
    ASSERT_TRUE(book->flush());
    EXPECT_EQ(plaintext(t0 + 700'001), stored(t0 + 700'001, "app", "after")) << "room again once it closed";
}

// A line that finds storage not open is dropped, and has the flush task open it again.
TEST_F(LogbookTest, ALineWithoutStorageHasItOpenedAgain) {
    keep_logs();
    const auto settings = dir / "history" / "storage.json";
    std::string kept;
    {
        std::ifstream in(settings);
        kept.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The temporary stream is closed at the end of the statement, so the damaged settings are on
    // disk before the next storage tries to open and fails.
    std::ofstream(settings) << "not json";
    auto later = storage_at(dir / "history", keyring);
    ASSERT_FALSE(later->vault_if_open());
    auto other = make_book(later);
    other->reopen_if_wanted();
    std::ofstream(settings) << kept;
    // The settings are whole again, but no line had been added when the reopening was tried, so it
    // didn't open the storage.
    ASSERT_FALSE(later->vault_if_open()) << "no line asked for it yet";
    now = t0;
    // This line is lost, as there is no open storage to take it. It leaves the wish to reopen
    // behind, which the next call acts on.
    other->add("app", "dropped");
    other->reopen_if_wanted();
    ASSERT_TRUE(later->vault_if_open());
    other->add("app", "kept");
    ASSERT_TRUE(other->flush());
    EXPECT_EQ(plaintext(t0), stored(t0, "app", "kept"));
}

TEST_F(LogbookTest, TheLastFlushReportsItsFailure) {
    std::ostringstream records;
    // Sends the log records to a string, so that the test can search them.
    log::init(log::parse_filter("info"), log::Colour::never, std::make_shared<spdlog::sinks::ostream_sink_mt>(records));
    keep_logs();
    add_at(t0, "a");
    fs::create_directories(chunk(t0));
    // Letting go of the last owner makes the logbook flush once more. That write fails on the
    // directory, and with no caller left to take the error it goes to the log.
    book.reset();
    EXPECT_NE(records.str().find("couldn't save logs: "), std::string::npos) << records.str();
    // The sink writes to `records`, which ends with this test, so logging must be set back before
    // then. The check above is an EXPECT, so this line runs even if it fails.
    log::init(log::parse_filter("info"), log::Colour::never);
}

}  // namespace
}  // namespace zorvi::logbook
