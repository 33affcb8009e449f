/*
 * Checks how MeshStorage gets its key, opens radio histories and reports what went wrong, all over
 * a temporary root. A keyring whose failures are chosen by a mode stands in for the system one,
 * and it outlives the storages a test builds, so one storage can leave files and a key behind for
 * the next to reopen. Background saving is tied to an io_context that stays idle unless a test
 * runs it, so tests that need a history on disk save it explicitly or drive that context. The last
 * test goes to a real keyring service instead.
 */
#include "support/memory_keyring.hpp"
#include "support/needs.hpp"
#include "support/eventually.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "mesh/mesh_storage.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "logging/log.hpp"
#include "mesh/mesh.hpp"

#include <spdlog/sinks/ostream_sink.h>

namespace zorvi::mesh {
namespace {

namespace fs = std::filesystem;

// An in-memory stand-in for the system keyring that can refuse, lie or be locked.
class FakeKeyring : public test_support::MemoryKeyring {
public:
    // `refuses_set` fails writes alone, `locked` fails writes and reads, and `reads_back_other`
    // accepts a write but answers a successful read with different bytes.
    enum class Mode { works, refuses_set, reads_back_other, locked };

    Status set_secret(std::span<const std::byte> secret) override {
        {
            // Counted before the mode is looked at, so `sets` is the number of attempts, refused
            // ones included. The guard ends before the base class is called.
            std::lock_guard lock(mu);
            ++sets;
            if (mode == Mode::refuses_set || mode == Mode::locked) return fail("No such secret collection");
        }
        return MemoryKeyring::set_secret(secret);
    }
    Result<vault::SecretBytes> get_secret() override {
        {
            std::lock_guard lock(mu);
            if (mode == Mode::locked) return fail("Cannot get secret of a locked object");
        }
        auto secret = MemoryKeyring::get_secret();
        // The mode is consulted again after the lookup, and a failed lookup is passed on as it is:
        // even in `reads_back_other`, a key that was never stored still reads as an error.
        std::lock_guard lock(mu);
        if (secret && mode == Mode::reads_back_other)
            return vault::SecretBytes::copy_of(std::as_bytes(std::span("other")));
        return secret;
    }
    // Keeps only the first `n` bytes of the stored key, as a damaged entry would.
    void truncate_key(std::size_t n) {
        // Goes straight to the base class, so the mode doesn't interfere and `sets` doesn't
        // change. The `min` keeps `first` within range when `n` is longer than the secret.
        auto secret = MemoryKeyring::get_secret();
        if (secret) (void)MemoryKeyring::set_secret(secret->bytes().first(std::min(n, secret->bytes().size())));
    }

    // Guards `mode` and `sets` inside the overrides. Tests touch both fields without it, so they
    // must do that while no other thread is using the keyring.
    std::mutex mu;
    Mode mode = Mode::works;
    int sets = 0;
};

// A missing file reads as an empty string, the same as an empty file; a caller that must tell them
// apart has to check for existence itself.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
    // The root may not exist yet, as in the rows that plant a damaged storage.json before the
    // first opening.
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file when
    // the function returns.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

unsigned mode_of(const fs::path& p) {
    // Masks off the file type and leaves the permission bits. A path that can't be examined gives
    // 0, which can't pass for an expected 0700.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

using zorvi::test_support::TempDir;

// Storages made here share the root and whatever keyring the member holds at that moment, so
// replacing `keyring` affects later calls to `make` and not storages that already exist.
class MeshStorageFixture : public ::testing::Test {
public:
    MeshStorageOptions options() {
        MeshStorageOptions o;
        o.keyring = keyring;
        o.vault.kdf = vault::KdfCost::cheap();
        o.flush.executor = io.get_executor();  // the flush tasks only run when a test runs io
        return o;
    }
    // Constructs without asking for an opening, so a test can set the keyring's mode or plant
    // files first.
    std::unique_ptr<MeshStorage> make() { return std::make_unique<MeshStorage>(root, options()); }
    // A first run in keyring mode (or with the key in storage.key), leaving one message behind.
    void prepare(FakeKeyring::Mode mode = FakeKeyring::Mode::works) {
        // The mode has to be set before the storage opens, because the key's place is decided on
        // the first run: a refused keyring write sends it to storage.key. The mode goes back to
        // `works` at the end, so a test that wants a failing keyring sets it after this call.
        keyring->mode = mode;
        auto storage = make();
        auto history = storage->open_history(0xabcd);
        ASSERT_TRUE(history) << storage->storage_error().value_or("");
        store::StoredMessage m;
        m.conv = "ch:0";
        m.text = "kept";
        m.status = "received";
        ASSERT_TRUE(history->insert_message(m));
        ASSERT_TRUE(history->save());
        keyring->mode = FakeKeyring::Mode::works;
    }

    asio::io_context io;
    TempDir dir;
    // Two levels below the temporary directory, so removing `data` wipes a run completely, and
    // opening has to create the root with its own permissions.
    fs::path root = dir.path() / "data" / "history";
    std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
};

// Runs a table of starting conditions through the same checks: a row prepares the disk and
// keyring, then a new storage opens over them.
TEST_F(MeshStorageFixture, EveryBranchOfOpening) {
    struct Row {
        const char* name;
        std::function<void(MeshStorageFixture&)> setup;
        bool opens;
        bool unlocked;
        bool key_file;
        std::string error_prefix;  // empty: no error
    };
    // `opens` means that a vault is returned, which isn't the same as being unlocked: the
    // passphrase row opens but stays locked, and so yields no history.
    const Row rows[] = {
        {"first run", [](auto&) {}, true, true, false, ""},
        {"first run, keyring refuses the key", [](auto& f) { f.keyring->mode = FakeKeyring::Mode::refuses_set; },
         true, true, true, ""},
        {"first run, keyring reads back something else",
         [](auto& f) { f.keyring->mode = FakeKeyring::Mode::reads_back_other; }, true, true, true, ""},
        {"keyring", [](auto& f) { f.prepare(); }, true, true, false, ""},
        {"key file", [](auto& f) { f.prepare(FakeKeyring::Mode::refuses_set); }, true, true, true, ""},
        {"keyring locked",
         [](auto& f) {
             // `prepare` puts the mode back to `works`, so the lock has to come after it.
             f.prepare();
             f.keyring->mode = FakeKeyring::Mode::locked;
         },
         false, false, false,
         "Zorvi's storage key isn't in the system keyring (is the keyring unlocked?): Cannot get secret"},
        {"key file missing",
         [](auto& f) {
             // The refused write puts the key in storage.key; with that file gone, opening must
             // report it and not start over with a new key.
             f.prepare(FakeKeyring::Mode::refuses_set);
             fs::remove(f.root / "storage.key");
         },
         false, false, false, "The storage key file is missing: "},
        {"damaged storage key",
         [](auto& f) {
             // The entry is still there and readable, only five bytes long, so the error must name
             // the damage and not a missing or locked keyring.
             f.prepare();
             f.keyring->truncate_key(5);
         },
         false, false, false, "damaged storage key"},
        {"locked (passphrase)",
         [](auto& f) {
             // This storage is gone when the lambda returns, so the one under test starts from
             // what is on disk.
             auto storage = f.make();
             auto vault = storage->storage();
             ASSERT_TRUE(vault);
             ASSERT_TRUE((*vault)->set_passphrase("correct horse", std::nullopt));
         },
         true, false, false, ""},
        {"damaged storage.json {}", [](auto& f) { spit(f.root / "storage.json", "{}"); }, false, false, false,
         "storage.json is damaged: "},
        {"damaged storage.json []", [](auto& f) { spit(f.root / "storage.json", "[]"); }, false, false, false,
         "storage.json is damaged: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path() / "data");
        // Replaced before `setup` runs, since `prepare` and `make` read this member. Without a new
        // keyring, a key from the previous row would turn a first run into a later one.
        keyring = std::make_shared<FakeKeyring>();
        row.setup(*this);
        // A failed ASSERT inside `prepare` or a setup lambda leaves just that function; this check
        // ends the test as well.
        if (HasFatalFailure()) return;
        // Taken after the setup, so the comparison below covers the opening alone. A missing file
        // counts as an empty string on both sides.
        const auto before = fs::exists(root / "storage.json") ? slurp(root / "storage.json") : std::string();

        auto storage = make();
        // No result is looked at here: a failure shows through `storage()` and `storage_error()`
        // afterwards.
        storage->open_storage();
        auto vault = storage->storage();
        ASSERT_EQ(bool(vault), row.opens) << (vault ? "" : vault.error().message());
        EXPECT_EQ(mode_of(root), 0700u);
        if (row.opens) {
            EXPECT_FALSE(storage->storage_error());
            auto status = (*vault)->status();
            EXPECT_EQ(status.unlocked, row.unlocked);
            EXPECT_EQ(status.key_file, row.key_file);
            EXPECT_EQ(fs::exists(root / "storage.key"), row.key_file);
            EXPECT_TRUE(fs::exists(root / "storage.json"));
            // A history written earlier under the same key reads back.
            auto history = storage->open_history(0xabcd);
            EXPECT_EQ(bool(history), row.unlocked);
            // On a first run the history opens with no file behind it, so the message is looked
            // for just in the rows that called `prepare`.
            if (history && fs::exists(store::Store::file_for(root, 0xabcd))) {
                EXPECT_EQ(history->messages("ch:0", std::nullopt, std::nullopt)->size(), 1u);
            }
        } else {
            // `rfind` at position 0 tests for a prefix, which leaves out the varying tail such as
            // the path of the missing key file.
            EXPECT_EQ(vault.error().message().rfind(row.error_prefix, 0), 0u) << vault.error().message();
            EXPECT_EQ(storage->storage_error(), vault.error().message());
            EXPECT_FALSE(storage->open_history(0xabcd));
            EXPECT_EQ(before, fs::exists(root / "storage.json") ? slurp(root / "storage.json") : std::string())
                << "a failed opening overwrites nothing";
        }
    }
}

TEST_F(MeshStorageFixture, FailedOpeningIsRetriedByTheNextUser) {
    // Leaves a key in the keyring, so the later opening has to read that one back.
    prepare();
    keyring->mode = FakeKeyring::Mode::locked;
    auto storage = make();
    storage->open_storage();
    EXPECT_FALSE(storage->storage());
    keyring->mode = FakeKeyring::Mode::works;  // the user unlocked the keyring
    auto vault = storage->storage();
    ASSERT_TRUE(vault) << vault.error().message();
    // A successful retry also clears the error that the failed attempts recorded.
    EXPECT_FALSE(storage->storage_error());
}

// Nobody opens the storage beforehand, so all eight threads may arrive at the first opening
// together. One write to the keyring means that one of them made the key and the rest got the same
// opening's result.
TEST_F(MeshStorageFixture, ConcurrentFirstUsersMakeOneKey) {
    auto storage = make();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (storage->storage()) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(keyring->sets, 1);
}

TEST_F(MeshStorageFixture, HistoriesOpenOnceAndReplaceEachOther) {
    auto storage = make();
    EXPECT_FALSE(storage->history_node());
    auto a = storage->open_history(1);
    ASSERT_TRUE(a);
    // Asking again for the node that is already open returns the same object, not a second store
    // over the same file.
    EXPECT_EQ(storage->open_history(1), a);
    EXPECT_EQ(storage->history_node(), 1u);
    auto b = storage->open_history(2);
    ASSERT_TRUE(b);
    // `a` is still held here, so the two pointers belong to two live stores and can't be equal
    // through a reused address.
    EXPECT_NE(a, b);
    EXPECT_EQ(storage->history(), b);
    EXPECT_EQ(storage->history_node(), 2u);
    // Hands the open history to the caller and leaves the storage with neither a history nor a
    // node.
    EXPECT_EQ(storage->take_history(), b);
    EXPECT_FALSE(storage->history());
    EXPECT_FALSE(storage->history_node());
}

TEST_F(MeshStorageFixture, UndecryptableHistoryIsReported) {
    auto storage = make();
    auto open = storage->open_history(1);
    ASSERT_TRUE(open);
    spit(store::Store::file_for(root, 2), "ZOV1 but not sealed under this key at all, not even close");
    EXPECT_FALSE(storage->open_history(2));
    // A history that fails to open is reported through the same `storage_error` as a vault that
    // fails, although the vault itself is fine here.
    EXPECT_EQ(storage->storage_error(),
              "Couldn't open this radio's history: Stored data couldn't be decrypted (wrong key, or the file is "
              "damaged)");
    EXPECT_EQ(storage->history(), open) << "the open history stays";
}

// True while thread `tid` of this process sleeps in openat(2), as in opening a pipe nobody writes.
bool sleeps_in_open(pid_t tid) {
    // While a thread is blocked, this file begins with the number of its system call; 257 is
    // openat on x86-64.
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    syscall >> number;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread's name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ") " is taken. In "812 (mesh) S" it is found at 9, and the state letter is at 11.
    const auto state = line.rfind(") ");
    return number == "257" && state != std::string::npos && line.compare(state + 2, 1, "S") == 0;
}

// A history whose file is slow to come (here a pipe that nobody writes yet) holds up no other user
// of storage while it opens: the open history, its node, the vault and the error all answer.
TEST_F(MeshStorageFixture, AnOpeningHistoryHoldsUpNoOtherUser) {
    auto storage = make();
    auto open = storage->open_history(1);
    ASSERT_TRUE(open);
    const auto slow = store::Store::file_for(root, 2);
    ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
    // Stays 0 until the opener has started, so the wait below doesn't look up a thread that isn't
    // there yet.
    std::atomic<pid_t> opener_tid{0};
    std::thread opener([&] {
        opener_tid = ::gettid();
        (void)storage->open_history(2);
    });
    // The checks that follow mean something only while the opener is really blocked, so they wait
    // for that and don't rely on a sleep.
    const bool stuck = test_support::eventually([&] { return opener_tid != 0 && sleeps_in_open(opener_tid); });
    EXPECT_TRUE(stuck) << "the opening never reached its file";
    EXPECT_EQ(storage->history(), open);
    EXPECT_EQ(storage->history_node(), 1u);
    EXPECT_TRUE(storage->storage());
    EXPECT_FALSE(storage->storage_error());
    // Taken in the middle of the opening: when that opening fails later, there is no earlier
    // history left to keep, hence the empty result at the end.
    EXPECT_EQ(storage->take_history(), open);

    // Let the opening go on: the pipe ends at once, an empty file that doesn't decrypt.
    const int writer = ::open(slow.c_str(), O_WRONLY | O_CLOEXEC);
    // Opening a pipe for writing waits for a reader, and the blocked opener is that reader, so
    // both calls complete together.
    ASSERT_GE(writer, 0);
    ::close(writer);
    opener.join();
    EXPECT_FALSE(storage->history());
    EXPECT_EQ(storage->storage_error(),
              "Couldn't open this radio's history: Stored data couldn't be decrypted (wrong key, or the file is "
              "damaged)");
}

// Every user of storage retries a failed opening; the log must not fill with the same sentence.
TEST_F(MeshStorageFixture, EachCauseOfAFailedOpeningIsLoggedOnce) {
    std::ostringstream records;
    log::init(log::parse_filter("info"), log::Colour::never, std::make_shared<spdlog::sinks::ostream_sink_mt>(records));
    // Counts over everything recorded so far, so the expected numbers add up: 1 after the first
    // cause, 2 after the second.
    auto failures_logged = [&] {
        const std::string text = records.str();
        int n = 0;
        for (auto at = text.find("storage couldn't be opened"); at != std::string::npos;
             at = text.find("storage couldn't be opened", at + 1))
            ++n;
        return n;
    };
    prepare();
    // Kept so that the damage done below can be undone and the same vault opened at the end.
    const std::string settings = slurp(root / "storage.json");
    keyring->mode = FakeKeyring::Mode::locked;
    auto storage = make();
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(storage->storage());
    EXPECT_EQ(failures_logged(), 1);
    // The keyring is still locked, but the opening now fails over the settings file, which counts
    // as a different cause.
    spit(root / "storage.json", "{}");
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(storage->storage());
    EXPECT_EQ(failures_logged(), 2) << "a new cause is logged";
    spit(root / "storage.json", settings);
    keyring->mode = FakeKeyring::Mode::works;
    ASSERT_TRUE(storage->storage());
    // The sink writes to `records` by reference, so logging is set up again without it before the
    // stream goes away.
    log::init(log::parse_filter("info"), log::Colour::never);
}

TEST_F(MeshStorageFixture, HistoryBehindASymbolicLinkIsRefusedAndLeftAlone) {
    auto storage = make();
    // Shows that the vault opens, so the failure below can come only from the history's path.
    ASSERT_TRUE(storage->storage());
    const auto file = store::Store::file_for(root, 0xabcd);
    fs::create_directories(file.parent_path());
    fs::create_symlink("gone.vault", file);
    EXPECT_FALSE(storage->open_history(0xabcd));
    EXPECT_EQ(storage->storage_error(), "Couldn't open this radio's history: " + file.string() +
                                            " is a symbolic link, and Zorvi reads and writes its stored files only in "
                                            "place; put the file itself there, or move the link away");
    // Neither way of writing may have happened: replacing the link with a file, or following it
    // and creating its target.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), "gone.vault");
    EXPECT_FALSE(fs::exists(file.parent_path() / "gone.vault"));
}

TEST_F(MeshStorageFixture, PassphraseStorageOpensHistoriesOnceUnlocked) {
    prepare();
    {
        // Changes storage that already holds a history over to a passphrase; the inner scope drops
        // this unlocked instance before the next one opens.
        auto first = make();
        ASSERT_TRUE((*first->storage())->set_passphrase("correct horse", std::nullopt));
    }
    auto storage = make();
    storage->open_storage();
    auto vault = storage->storage();
    ASSERT_TRUE(vault);
    EXPECT_FALSE((*vault)->status().unlocked);
    // Refused while locked, yet the same storage opens the same history after `unlock`, so the
    // refusal isn't remembered.
    EXPECT_FALSE(storage->open_history(0xabcd));
    ASSERT_TRUE((*vault)->unlock("correct horse"));
    auto history = storage->open_history(0xabcd);
    ASSERT_TRUE(history);
    // The message was written before the passphrase was set, so the change must leave older
    // histories readable.
    EXPECT_EQ(history->messages("ch:0", std::nullopt, std::nullopt)->size(), 1u);
}

TEST_F(MeshStorageFixture, FlushTaskOfAnOpenHistorySaves) {
    auto storage = make();
    auto history = storage->open_history(7);
    ASSERT_TRUE(history);
    store::StoredMessage m;
    m.conv = "ch:0";
    m.text = "flushed";
    m.status = "received";
    ASSERT_TRUE(history->insert_message(m));
    const auto file = store::Store::file_for(root, 7);
    // Running `io` is what lets the flush task work; there is no call to `save` in this test.
    zorvi::test_support::run_until(io, [&] { return fs::exists(file); });
    EXPECT_TRUE(fs::exists(file)) << "the first tick saves at once";

    // The save's completion is posted back to `io` after the pool lets go of the store; take it
    // before `io` goes, or the pool would post to a destroyed context.
    std::weak_ptr<store::Store> weak = history;
    // With both owners released, `weak` expires once the flush work has let go of the store too.
    history.reset();
    storage.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        // Sampled before a handler runs, so the loop ends on a handler that ran after the store
        // was gone. A context that ran out of work has to be restarted first, or `run_one_for`
        // would return at once; the deadline bounds the wait.
        const bool gone = weak.expired();
        if (io.run_one_for(std::chrono::milliseconds(1)) > 0 && gone) break;
    }
    EXPECT_TRUE(weak.expired());
}

TEST(MeshSystemKeyring, FirstRunKeepsTheKeyInTheDesktopKeyring) {
    if (!test_support::test_keyring_started()) ZORVI_MISSING(test_support::no_test_keyring);
    // An entry of its own, so tests running at the same time don't share one key.
    auto keyring = vault::system_keyring(vault::keyring_service, "test-mesh-" + std::to_string(::getpid()));
    // A one-byte trial write finds out whether the keyring takes secrets at all. It is deleted
    // again, or the storage would find it in place of a first run's empty entry.
    const std::byte probe[1] = {std::byte{1}};
    if (auto set = keyring->set_secret(probe); !set) ZORVI_MISSING("the test keyring refuses secrets: " << set.error().message());
    (void)keyring->delete_secret();

    TempDir dir;
    const auto root = dir.path() / "history";
    MeshStorageOptions options;
    options.keyring = keyring;
    asio::io_context io;
    // Never run here, so no flush task gets going; it is declared before the storages and so
    // outlives them.
    options.flush.executor = io.get_executor();
    {
        MeshStorage storage(root, options);
        auto vault = storage.storage();
        ASSERT_TRUE(vault) << vault.error().message();
        EXPECT_TRUE((*vault)->status().unlocked);
        EXPECT_FALSE((*vault)->status().key_file);
        EXPECT_FALSE(fs::exists(root / "storage.key"));
        auto history = storage.open_history(5);
        ASSERT_TRUE(history);
        ASSERT_TRUE(history->mark_read("ch:0"));
    }
    // This instance has just the root and the keyring entry to go on, and there is no storage.key,
    // so it must read the key back from the keyring.
    MeshStorage again(root, options);
    auto history = again.open_history(5);
    EXPECT_TRUE(history) << again.storage_error().value_or("");
    (void)keyring->delete_secret();
}

}  // namespace
}  // namespace zorvi::mesh
