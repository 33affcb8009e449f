/*
 * Checks that changes made since a history's last save outlive a crash, because the store also
 * puts them in a journal that the next opening replays over the saved image. The tests before the
 * last one change an open store, copy its files with crash_copy() and open the copy as a new run
 * would. The copy has to be taken while the store is still open, since releasing it saves the
 * history and removes the journal. Between copy and opening, a test may damage, swap, rename or
 * link the files. The last test uses a real child process and SIGKILL instead.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <random>
#include <set>

#include "support/stress.hpp"
#include "test_vault.hpp"
#include "vault/journal.hpp"

namespace zorvi::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint32_t node_num = 0x1234;
constexpr std::int64_t t0 = 1'700'000'000'000;

// The conversation is fixed to the one texts() reads. Tests give a new packet number to each
// message they expect to be stored, since a received repeat of packet and sender is not stored
// again.
StoredMessage incoming(std::uint32_t packet, std::string text) {
    StoredMessage m;
    m.conv = "dm:abcd";
    m.packet_id = packet;
    m.from = 0xabcd;
    m.to = node_num;
    m.text = std::move(text);
    m.time = t0 + packet;
    m.status = "received";
    return m;
}

// Swaps the two ends but keeps the conversation, so texts() lists sent and received messages
// together.
StoredMessage outgoing(std::uint32_t packet) {
    StoredMessage m = incoming(packet, "sent " + std::to_string(packet));
    m.from = node_num;
    m.to = 0xabcd;
    m.outgoing = true;
    m.status = "sending";
    return m;
}

std::vector<std::byte> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::vector<std::byte>(reinterpret_cast<std::byte*>(raw.data()),
                                  reinterpret_cast<std::byte*>(raw.data()) + raw.size());
}

void write_bytes(const fs::path& path, std::span<const std::byte> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The records of a journal file, each with its length prefix.
std::vector<std::vector<std::byte>> records_of(const std::vector<std::byte>& file) {
    // Meant for journals the store has just written: the length is taken as it stands, and tests
    // apply damage to the split records afterwards.
    std::vector<std::vector<std::byte>> out;
    std::size_t at = 0;
    while (at + 4 <= file.size()) {
        std::size_t n = 0;
        // The prefix is little-endian and doesn't count itself: 05 01 00 00 gives 5 + 256 = 261,
        // so the record takes 265 bytes with its prefix.
        for (int i = 0; i < 4; ++i) n |= std::size_t(std::to_integer<unsigned>(file[at + i])) << (8 * i);
        out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
        at += 4 + n;
    }
    return out;
}

// The inverse of records_of(). A record that a test has cut keeps its old length prefix, just as a
// write broken off midway would.
std::vector<std::byte> joined(const std::vector<std::vector<std::byte>>& records) {
    std::vector<std::byte> out;
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

std::vector<std::string> texts(Store& store) {
    std::vector<std::string> out;
    auto rows = store.messages("dm:abcd", std::nullopt, std::nullopt);
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& m : *rows) out.push_back(m.text);
    return out;
}

class JournalFixture : public ::testing::Test {
protected:
    // Installs a clone, so the same key can go on to open further roots. A new vault object stands
    // for a new run that has the key and the files.
    std::shared_ptr<vault::Vault> vault_at(const fs::path& root, const vault::SecretKey& k) {
        auto v = testing::locked_vault(root);
        v->install_key(k.clone());
        return v;
    }
    // The clock stands still at t0, so no result depends on when the test runs. A failed opening
    // is reported here and gives null; tests that expect a refusal call Store::open() themselves.
    std::shared_ptr<Store> open(const std::shared_ptr<vault::Vault>& v) {
        auto store = Store::open(v, node_num, StoreOptions{.clock = [] { return t0; }});
        EXPECT_TRUE(store) << store.error().message();
        return store ? *store : nullptr;
    }
    fs::path history(const fs::path& root) const { return Store::file_for(root, node_num); }
    fs::path journal(const fs::path& root) const { return vault::Journal::path_for(history(root)); }

    // What a crash leaves now: every file of the history, as it lies on disk, under another root.
    fs::path crash_copy() { return crash_copy(dir.path()); }
    // Files that don't exist are skipped: right after a save there is no journal, and the copy
    // then has none either. storage.json and storage.key come along for copies opened through
    // vault::open_storage().
    fs::path crash_copy(const fs::path& from) {
        copies.emplace_back();
        const fs::path root = copies.back().path();
        fs::create_directories(root / "radios");
        for (const auto& f : {history(from), journal(from)})
            if (fs::exists(f)) fs::copy_file(f, root / "radios" / f.filename());
        for (const char* name : {"storage.json", "storage.key"})
            if (fs::exists(from / name)) fs::copy_file(from / name, root / name);
        return root;
    }

    TempDir dir;
    std::list<TempDir> copies;
    // Must be declared before vault, whose initialiser reads dir and key; members are initialised
    // in declaration order.
    vault::SecretKey key = vault::SecretKey::random();
    std::shared_ptr<vault::Vault> vault = vault_at(dir.path(), key);
};

TEST_F(JournalFixture, ChangesSinceTheLastSaveSurviveACrashAndASaveFoldsThemIn) {
    auto store = open(vault);
    // The result is wrapped twice: the outer layer is empty on an error, the inner one when
    // nothing was stored. The star opens the outer layer, so the assertion checks that a row
    // really went in.
    ASSERT_TRUE(*store->insert_message(incoming(1, "saved")));
    ASSERT_TRUE(store->save());
    EXPECT_FALSE(fs::exists(journal(dir.path()))) << "a save with nothing after it leaves no journal";

    // Nothing is saved from here to the copy, so these changes reach the disk through the journal
    // alone. The status change needs the message before it, so the replay has to keep their order.
    ASSERT_TRUE(*store->insert_message(incoming(2, "after the save")));
    ASSERT_TRUE(*store->insert_message(outgoing(3)));
    ASSERT_TRUE(store->insert_delivery(StoredDelivery{.packet_id = 3, .from_node = node_num, .to_node = 0xabcd}));
    ASSERT_TRUE(*store->append_delivery_event(3, Event{.t = t0, .kind = "queued"}));
    ASSERT_TRUE(*store->update_message_status(3, "delivered", std::nullopt));
    ASSERT_TRUE(store->insert_receipt(Receipt{.packet_id = 9, .from_node = 0xabcd, .time = t0}));
    ASSERT_TRUE(store->upsert_node(0xabcd, {{"user", {{"longName", "Heard"}}}}, true));
    ASSERT_TRUE(store->mark_read("dm:abcd"));
    const auto before_save = crash_copy();

    ASSERT_TRUE(store->save());
    EXPECT_FALSE(fs::exists(journal(dir.path())));
    const auto after_save = crash_copy();
    // A crash between the image's rename and the journal's shortening: the new image with the
    // old journal, every change in both.
    const auto between = crash_copy();
    fs::copy_file(journal(before_save), journal(between));

    for (const auto& root : {before_save, after_save, between}) {
        SCOPED_TRACE(root.string());
        auto reopened = open(vault_at(root, key));
        ASSERT_TRUE(reopened);
        EXPECT_TRUE(reopened->journal_warnings().empty());
        // In the third root the image already holds all three messages, so a replay that inserted
        // blindly would list five.
        EXPECT_EQ(texts(*reopened), (std::vector<std::string>{"saved", "after the save", "sent 3"}));
        auto messages = *reopened->messages("dm:abcd", std::nullopt, std::nullopt);
        EXPECT_EQ(messages[2].status, "delivered");
        auto delivery = *reopened->delivery(3);
        ASSERT_TRUE(delivery);
        EXPECT_EQ(delivery->events.size(), 1u) << "a replayed event is not appended twice";
        EXPECT_EQ(reopened->receipts_since(0xabcd, 0)->size(), 1u);
        auto node = *reopened->node(0xabcd);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->info["user"]["longName"], "Heard");
        // The conversation has two received messages, so a lost read mark would show as 2 unread.
        EXPECT_EQ((*reopened->conversations())[0].unread, 0u);
    }
}

TEST_F(JournalFixture, ReplayedChangesKeepGoingAfterTheReopening) {
    auto store = open(vault);
    ASSERT_TRUE(*store->insert_message(incoming(1, "one")));
    const auto crashed = crash_copy();
    auto first = open(vault_at(crashed, key));
    // first is still open at the second copy, so this message too has to come from the journal,
    // behind the replayed one and in valid record order.
    ASSERT_TRUE(*first->insert_message(incoming(2, "two")));
    // Crashed again before any save: the journal it went on with holds both.
    auto reopened = open(vault_at(crash_copy(crashed), key));
    EXPECT_EQ(texts(*reopened), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(reopened->journal_warnings().empty());
}

TEST_F(JournalFixture, DeletionsAreReplayedAndNotUndone) {
    auto store = open(vault);
    ASSERT_TRUE(*store->insert_message(incoming(1, "gone")));
    ASSERT_TRUE(store->save());
    // The deleted message lies in the saved image, so its removal has to come from the journal.
    // Order counts as well: replayed after the insert below, the deletion would take "kept" with
    // it.
    ASSERT_TRUE(store->delete_conversation("dm:abcd"));
    ASSERT_TRUE(*store->insert_message(incoming(2, "kept")));
    auto reopened = open(vault_at(crash_copy(), key));
    EXPECT_EQ(texts(*reopened), std::vector<std::string>{"kept"});
}

TEST_F(JournalFixture, HandshakeNodesRideWithTheNextRecord) {
    auto store = open(vault);
    // With false as the last argument the nodes wait in memory for a later record, which the
    // message below then brings.
    for (std::uint32_t n = 1; n <= 50; ++n) ASSERT_TRUE(store->upsert_node(n, {{"num", n}}, false));
    EXPECT_FALSE(fs::exists(journal(dir.path()))) << "a burst of handshake nodes writes no record of its own";
    ASSERT_TRUE(*store->insert_message(incoming(1, "after the handshake")));
    EXPECT_EQ(records_of(bytes_of(journal(dir.path()))).size(), 2u) << "the start and one change";
    auto reopened = open(vault_at(crash_copy(), key));
    EXPECT_EQ(reopened->list_nodes()->size(), 50u);
    EXPECT_EQ(texts(*reopened).size(), 1u);
}

// Four changes after the start record: messages m1..m4, each one record, numbered 2..5 (m0 went
// into the image as record 1; numbers go on across saves).
struct Damage {
    const char* name;
    // The records come by value, so a case can edit them without touching what the next case
    // starts from.
    std::function<std::vector<std::byte>(std::vector<std::vector<std::byte>> records,
                                          const std::vector<std::byte>& foreign)>
        damage;
    bool with_history;
    std::vector<std::string> kept;
    const char* warning;  // a part of the sentence, or empty for none
};

// Replay stops at the first record it can't accept and keeps what came before it. After checking
// that, each case makes sure the store works on: a new message must survive another crash without
// a warning, and the release must fold the journal in.
TEST_F(JournalFixture, DamagedJournalsOpenWhatCanBeOpenedAndWarn) {
    // A record sealed under another key, from another journal.
    std::vector<std::byte> foreign;
    {
        TempDir other;
        auto store = open(vault_at(other.path(), vault::SecretKey::random()));
        ASSERT_TRUE(*store->insert_message(incoming(5, "m5")));
        // back() is the change record, behind the start record. It is read while that store is
        // open, because the release would remove the journal.
        foreign = records_of(bytes_of(journal(other.path()))).back();
    }
    auto store = open(vault);
    ASSERT_TRUE(*store->insert_message(incoming(1, "m0")));
    ASSERT_TRUE(store->save());
    // Packets 11 to 14 differ from m0's packet 1 and the foreign record's 5, so none of them can
    // be dropped as a duplicate.
    for (std::uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(*store->insert_message(incoming(10 + i, "m" + std::to_string(i))));
    const auto original = bytes_of(journal(dir.path()));
    ASSERT_EQ(records_of(original).size(), 5u);

    using Records = std::vector<std::vector<std::byte>>;
    // In the split records index 0 is the start, and the record at index i is number i + 1: r[3]
    // holds m3 and is record 4.
    const std::vector<Damage> cases = {
        {"intact", [](Records r, auto&) { return joined(r); }, true, {"m0", "m1", "m2", "m3", "m4"}, ""},
        {"last record cut short",
         [](Records r, auto&) {
             r.back().resize(r.back().size() - 7);
             return joined(r);
         },
         true, {"m0", "m1", "m2", "m3"}, "cut short"},
        {"only a length left of the last record",
         [](Records r, auto&) {
             r.back().resize(2);
             return joined(r);
         },
         true, {"m0", "m1", "m2", "m3"}, "cut short"},
        {"flipped byte in a middle record",
         [](Records r, auto&) {
             // One flipped bit makes the decryption refuse m3. m4 behind it is intact but isn't
             // replayed either, which keeps a gap out of the history.
             r[3][40] ^= std::byte{0x01};
             return joined(r);
         },
         true, {"m0", "m1", "m2"}, "record 4 couldn't be decrypted"},
        {"record from another key",
         [](Records r, const std::vector<std::byte>& f) {
             // The foreign record follows record 5, so it stands in the place of record 6 and the
             // ones before it still count.
             r.push_back(f);
             return joined(r);
         },
         true, {"m0", "m1", "m2", "m3", "m4"}, "record 6 couldn't be decrypted"},
        {"repeated record",
         [](Records r, auto&) {
             // The order becomes start, m1, m2, m2, m3, m4. The second m2 decrypts but carries
             // number 3 where 4 is due, so m3 and m4 are left out too.
             r.insert(r.begin() + 3, r[2]);
             return joined(r);
         },
         true, {"m0", "m1", "m2"}, "record 4 is missing, repeated or out of order"},
        {"reordered records",
         [](Records r, auto&) {
             // m3, number 4, now stands where number 3 is due, so m1 is the last change replayed.
             std::swap(r[2], r[3]);
             return joined(r);
         },
         true, {"m0", "m1"}, "record 3 is missing, repeated or out of order"},
        {"start record damaged",
         [](Records r, auto&) {
             // Without a readable start record none of the changes are taken, though they are
             // undamaged themselves; m0 comes from the image.
             r[0][10] ^= std::byte{0x80};
             return joined(r);
         },
         true, {"m0"}, "couldn't be decrypted (another key, or damage)"},
        {"journal without its history", [](Records r, auto&) { return joined(r); }, false, {"m1", "m2", "m3", "m4"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = crash_copy();
        write_bytes(journal(root), c.damage(records_of(original), foreign));
        if (!c.with_history) fs::remove(history(root));
        auto v = vault_at(root, key);
        {
            auto reopened = open(v);
            ASSERT_TRUE(reopened);
            EXPECT_EQ(texts(*reopened), c.kept);
            if (*c.warning) {
                ASSERT_EQ(reopened->journal_warnings().size(), 1u);
                EXPECT_NE(reopened->journal_warnings()[0].find(c.warning), std::string::npos)
                    << reopened->journal_warnings()[0];
            } else {
                EXPECT_TRUE(reopened->journal_warnings().empty());
            }
            // Appending goes on after the readable part, and a crash keeps that too.
            ASSERT_TRUE(*reopened->insert_message(incoming(99, "later")));
            // Copied while reopened is still open, so "later" has to come from the journal. No
            // warning this time means the replay no longer meets the rejected part.
            auto crashed = open(vault_at(crash_copy(root), key));
            auto expected = c.kept;
            expected.push_back("later");
            EXPECT_EQ(texts(*crashed), expected);
            EXPECT_TRUE(crashed->journal_warnings().empty());
        }
        // Released: saved, and the journal folded in.
        EXPECT_FALSE(fs::exists(journal(root)));
        auto saved = open(v);
        EXPECT_EQ(texts(*saved).size(), c.kept.size() + 1);
    }
}

TEST_F(JournalFixture, ReKeyingSealsThePendingChangesAgainAndAnOldCopyNoLongerOpens) {
    // No keyring here: the key lies in storage.key, where the re-keying keeps the new one.
    ASSERT_TRUE(vault->store_key(key));
    ASSERT_TRUE(vault->save_meta());
    auto store = open(vault);
    ASSERT_TRUE(*store->insert_message(incoming(1, "before")));
    const auto old_copy = crash_copy();
    // The store is open with an unsaved change, so its journal has to move to the new key along
    // with the other files. The next insert is then sealed under the new key from the start, and
    // both must open together.
    ASSERT_TRUE(vault->rekey(std::nullopt));
    ASSERT_TRUE(*store->insert_message(incoming(2, "after")));

    const auto root = crash_copy();
    auto rekeyed = vault::open_storage(root, std::make_shared<testing::NoKeyring>());
    ASSERT_TRUE(rekeyed) << rekeyed.error().message();
    {
        auto reopened = open(*rekeyed);
        EXPECT_EQ(texts(*reopened), (std::vector<std::string>{"before", "after"}));
        EXPECT_TRUE(reopened->journal_warnings().empty());
    }
    // The journal copied before the re-keying, put back beside the re-keyed files.
    const auto stale = crash_copy(root);
    // The release of reopened has saved both messages into the image. With the image gone, the old
    // journal is the one place "before" could come from, so an empty list shows that the old key's
    // records stayed closed.
    fs::remove(history(stale));
    fs::copy_file(journal(old_copy), journal(stale), fs::copy_options::overwrite_existing);
    auto with_stale = vault::open_storage(stale, std::make_shared<testing::NoKeyring>());
    ASSERT_TRUE(with_stale);
    auto reopened = open(*with_stale);
    EXPECT_TRUE(texts(*reopened).empty());
    ASSERT_EQ(reopened->journal_warnings().size(), 1u);
    EXPECT_NE(reopened->journal_warnings()[0].find("couldn't be decrypted"), std::string::npos);
}

TEST_F(JournalFixture, AJournalOfAnotherRadioIsLeftOut) {
    auto store = open(vault);
    ASSERT_TRUE(*store->insert_message(incoming(1, "for 1234")));
    const auto root = crash_copy();
    const auto other = Store::file_for(root, 0x5678);
    // The key is right, so the journal can be decrypted; it is left out because it was written for
    // 0x1234 and now lies where 0x5678's belongs. That costs a warning, not the opening.
    fs::rename(journal(root), vault::Journal::path_for(other));
    auto v = vault_at(root, key);
    auto opened = Store::open(v, 0x5678);
    ASSERT_TRUE(opened);
    EXPECT_TRUE((*opened)->messages("dm:abcd", std::nullopt, std::nullopt)->empty());
    ASSERT_EQ((*opened)->journal_warnings().size(), 1u);
    EXPECT_NE((*opened)->journal_warnings()[0].find("belongs to another history"), std::string::npos);
}

TEST_F(JournalFixture, AJournalReachedThroughALinkIsRefusedAsTheHistoryIs) {
    auto store = open(vault);
    ASSERT_TRUE(*store->insert_message(incoming(1, "x")));
    const auto root = crash_copy();
    // The link leads to a complete journal under the right key, so the refusal is about the link
    // alone. Damage gives a warning, but this fails the whole opening.
    fs::rename(journal(root), root / "elsewhere");
    fs::create_symlink(root / "elsewhere", journal(root));
    auto opened = Store::open(vault_at(root, key), node_num);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("is a symbolic link"), std::string::npos) << opened.error().message();
    EXPECT_TRUE(fs::is_symlink(journal(root))) << "the link stays";
}

TEST_F(JournalFixture, LockedStorageWithAJournalOpensNothing) {
    auto store = open(vault);
    ASSERT_TRUE(*store->insert_message(incoming(1, "x")));
    // No install_key() here, the step vault_at() adds. The caller gets an error, not an empty
    // history that would look like lost messages.
    auto locked = Store::open(testing::locked_vault(crash_copy()), node_num);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "Storage is locked");
}

// A child works the history (messages in and out, delivery states, saves every few changes) and
// tells the parent over a pipe each change it would show; the parent kills it at a random moment.
// Whatever was told must be in the history the next run opens.
TEST_F(JournalFixture, KilledAtRandomMomentsLosesNothingThatWasShown) {
    // The seed repeats the save intervals and kill counts, but not the exact moment a signal
    // lands, which depends on scheduling.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Both collections grow over all runs, so a message shown in the first run is still looked for
    // after the last.
    std::set<std::uint32_t> shown_in;
    std::map<std::uint32_t, std::string> shown_status;
    std::uint32_t next_packet = 1;
    // The narrowest moment is a save's, between shortening the journal and the new image landing:
    // with those two swapped, ten seeds caught it by runs 0, 1, 2, 13, 16, 18, 24, 36, 42 and 102.
    // Sixty runs catch nine in ten, in a fraction of the full run's time (which grows with the
    // history); a record written late is caught in the first run.
    const int runs = test_support::stress_rounds(60, 120);
    for (int run = 0; run < runs; ++run) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::uint32_t first = next_packet;
        const unsigned save_every = 1 + rng() % 12;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            // The child ends by _exit() or the signal, so no destructor runs and no release saves
            // the store on the way out. Its exit codes name the part that failed: 3 the opening, 4
            // a change, 5 the pipe.
            auto opened = Store::open(vault, node_num, StoreOptions{.clock = [] { return t0; }});
            if (!opened) ::_exit(3);
            auto& store = *opened;
            std::uint32_t packet = first;
            // Steps go round in threes. With first at 10, step 0 tells "i 10", step 1 "o 11", and
            // step 2 finds packet at 12 and tells "s 11". The loop runs until the parent kills the
            // child.
            for (unsigned step = 0;; ++step) {
                char line[64];
                int n = 0;
                if (step % 3 == 2) {
                    // A delivery state for the last message sent.
                    const std::uint32_t p = packet - 1;
                    if (!store->append_delivery_event(p, Event{.t = t0 + step, .kind = "acked"})) ::_exit(4);
                    if (!store->update_message_status(p, "delivered", std::nullopt)) ::_exit(4);
                    n = std::snprintf(line, sizeof line, "s %u\n", p);
                } else if (step % 3 == 1) {
                    if (!store->insert_message(outgoing(packet))) ::_exit(4);
                    if (!store->insert_delivery(StoredDelivery{.packet_id = packet, .from_node = node_num}))
                        ::_exit(4);
                    n = std::snprintf(line, sizeof line, "o %u\n", packet++);
                } else {
                    if (!store->insert_message(incoming(packet, "in"))) ::_exit(4);
                    n = std::snprintf(line, sizeof line, "i %u\n", packet++);
                }
                // Told after the store calls have returned, by a direct write() with no buffer a
                // kill could swallow, so a line in the pipe stands for a change the store had
                // accepted. It is far shorter than PIPE_BUF and arrives whole or not at all.
                if (::write(fds[1], line, static_cast<std::size_t>(n)) != n) ::_exit(5);
                if (step % save_every == 0) (void)store->save();
            }
        }
        ::close(fds[1]);
        // Killed after a random number of shown changes, mid-way through whatever comes next.
        const unsigned kill_after = rng() % 40;
        // The parent's own write end is closed by now; with it open, the reading would never reach
        // an end of file after the child's death.
        FILE* in = ::fdopen(fds[0], "r");
        char kind = 0;
        unsigned packet = 0;
        unsigned seen = 0;
        while (std::fscanf(in, " %c %u", &kind, &packet) == 2) {
            if (kind == 'i') shown_in.insert(packet);
            if (kind == 'o') shown_status[packet] = "sending";
            if (kind == 's') shown_status[packet] = "delivered";
            next_packet = std::max(next_packet, packet + 1);
            if (++seen > kill_after) break;
        }
        ::kill(child, SIGKILL);
        // Shown after the kill was sent but before it landed: still shown.
        while (std::fscanf(in, " %c %u", &kind, &packet) == 2) {
            if (kind == 'i') shown_in.insert(packet);
            if (kind == 'o') shown_status[packet] = "sending";
            if (kind == 's') shown_status[packet] = "delivered";
            next_packet = std::max(next_packet, packet + 1);
        }
        std::fclose(in);
        int status = 0;
        // The child must be gone before the same files are opened below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the worker ended by itself with " << WEXITSTATUS(status);
        next_packet += 2;  // a message the child stored but never told of is not reused

        auto reopened = Store::open(vault, node_num, StoreOptions{.clock = [] { return t0; }});
        ASSERT_TRUE(reopened) << "run " << run << ": " << reopened.error().message();
        std::set<std::uint32_t> stored_in;
        std::map<std::uint32_t, std::string> stored_status;
        // Without a limit a page ends at 200 messages, and this history grows with the runs.
        auto rows = (*reopened)->messages("dm:abcd", std::nullopt, 1'000'000);
        ASSERT_TRUE(rows);
        for (const auto& m : *rows) {
            if (m.outgoing)
                stored_status[m.packet_id] = m.status;
            else
                stored_in.insert(m.packet_id);
        }
        // The check goes one way: a stored message that was never shown is fine, as the kill may
        // fall between storing and telling.
        for (auto p : shown_in) ASSERT_TRUE(stored_in.count(p)) << "run " << run << ": message " << p << " lost";
        for (const auto& [p, s] : shown_status) {
            ASSERT_TRUE(stored_status.count(p)) << "run " << run << ": sent message " << p << " lost";
            // A message last shown as "sending" may already be "delivered" on disk for the same
            // reason, so its state isn't compared.
            if (s == "delivered") {
                ASSERT_EQ(stored_status[p], s) << "run " << run << ": the state of " << p << " went back";
                ASSERT_TRUE(*(*reopened)->delivery(p));
            }
        }
        // Released here: saved, as a clean exit would; the next child starts from there.
    }
}

}  // namespace
}  // namespace zorvi::store
