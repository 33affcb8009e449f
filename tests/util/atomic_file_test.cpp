/*
 * Exercises whole-file replacement on a real file system: the contents, the permissions and what
 * is left in the directory afterwards. Each fixture test works in its own scratch directory and
 * reads results back with plain streams, so the code under test doesn't vouch for itself. Two
 * tests change process-wide state, the umask and the file size limit, and put it back before
 * asserting, since a failed ASSERT returns at once.
 */
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace zorvi;

namespace {

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/zorvi-atomic-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Bare file names, sorted because directory_iterator promises no order. Comparing the full
    // list catches a leftover sibling whatever its name.
    std::vector<fs::path> entries() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(AtomicFile, NewFileIsPrivateEvenUnderPermissiveUmask) {
    // With umask 0 nothing is stripped from the requested mode, so 0600 can only come from the
    // writer itself.
    mode_t old = ::umask(0);
    auto target = dir / "a.vault";
    auto r = write_file_atomic(target, std::string_view("hello"));
    ::umask(old);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(read(target), "hello");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(), std::vector<fs::path>{"a.vault"});
}

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoSibling) {
    auto target = dir / "radios.vault";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("old content that is longer")));
    // Shorter than the first text: overwriting in place without truncating would leave "new
    // content that is longer".
    ASSERT_TRUE(write_file_atomic(target, std::string_view("new")));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries(), std::vector<fs::path>{"radios.vault"});
}

TEST_F(AtomicFile, StaleSiblingFromEarlierCrashIsReplaced) {
    auto target = dir / "x.vault";
    std::ofstream(dir / "x.tmp") << "junk";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("fresh")));
    EXPECT_EQ(read(target), "fresh");
    EXPECT_FALSE(fs::exists(dir / "x.tmp"));
}

TEST_F(AtomicFile, FailedWriteKeepsOldFileAndRemovesSibling) {
    auto target = dir / "h.vault";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("precious")));

    // A file size limit makes the write fail part-way through.
    std::string big(64 * 1024, 'x');
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    // Only the soft limit drops, to 1024 bytes against 65536 to write. The hard limit stays, so
    // the process may raise the soft one again afterwards.
    lim.rlim_cur = 1024;
    // SIGXFSZ kills the process by default; when it is ignored, the oversized write returns an
    // error instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_file_atomic(target, std::string_view(big));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_EQ(read(target), "precious");
    EXPECT_EQ(entries(), std::vector<fs::path>{"h.vault"});
}

TEST_F(AtomicFile, MissingDirectoryIsAnErrorNotACrash) {
    auto r = write_file_atomic(dir / "no" / "such" / "f.vault", std::string_view("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), errno_text(ENOENT));
}

TEST_F(AtomicFile, ExplicitTemporaryName) {
    auto target = dir / "storage.json";
    ASSERT_TRUE(write_file_atomic(target, std::string_view("{}"), {.temp = dir / "storage.json.tmp", .flush = false}));
    EXPECT_EQ(read(target), "{}");
    EXPECT_EQ(entries(), std::vector<fs::path>{"storage.json"});
}

TEST_F(AtomicFile, PrivateFileReplacesExisting) {
    auto p = dir / "storage.key";
    // The old file is made world-readable, so 0600 afterwards shows that its mode isn't carried
    // over.
    std::ofstream(p) << "old";
    ::chmod(p.c_str(), 0644);
    std::string data = "key";
    ASSERT_TRUE(write_private_file(p, std::as_bytes(std::span(data))));
    EXPECT_EQ(read(p), "key");
    EXPECT_EQ(mode_of(p), 0600u);
}

TEST(WithExtension, ReplacesLastExtension) {
    // The extension is passed without its dot and may hold one itself: storage.json loses .json
    // and gains .json.tmp.
    struct Case { const char* in; const char* ext; const char* out; } cases[] = {
        {"radios/0000abcd.vault", "tmp", "radios/0000abcd.tmp"},
        {"scripts.vault", "rekey", "scripts.rekey"},
        {"storage.json", "json.tmp", "storage.json.tmp"},
        {"noext", "tmp", "noext.tmp"},
    };
    for (auto& c : cases) EXPECT_EQ(with_extension(c.in, c.ext), fs::path(c.out)) << c.in;
}

}  // namespace
