#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fake_session.hpp"
#include "ipc/server.hpp"
#include "logging/log.hpp"
#include "support.hpp"
#include "support/eventually.hpp"
#include "support/needs.hpp"

using namespace zorvi;
using namespace zorvi::ipc;
using namespace std::chrono_literals;
using ipc_test::TempDir;
using Lines = std::vector<std::string>;

namespace {

// What the stand-in command line saw and did.
struct Record {
    std::atomic<int> runs{0};
    std::atomic<int> started{0};
    std::atomic<int> ticks{0};
    // Can be set only once, so a test may cancel at most one `forever` run per record.
    std::promise<void> cancelled;
};

// Waits on the calling coroutine's own executor, so cancelling that coroutine ends the wait with
// an exception.
asio::awaitable<void> sleep_briefly() {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
}

// A stand-in for the command line, chosen by the first word:
//   emit W...    one line per word ("warn:" makes a warning), then success
//   fail         one line, then a failure
//   stream TAG   20 lines "TAG i", waiting after the first until two streams have started
//   forever      a line every millisecond until cancelled
// Anything else goes to the real `run_cli_words`.
asio::awaitable<Status> fake_cli(std::shared_ptr<Record> record, ExecContext ctx, std::vector<std::string> words) {
    // Counts each call, including those handed on to the real command line at the end.
    ++record->runs;
    std::string first = words.empty() ? "" : words[0];
    std::string prefix = ctx.dry_run ? "(dry) " : "";
    if (first == "emit") {
        for (std::size_t i = 1; i < words.size(); ++i) {
            // The marker has five characters, so "warn:two" is put out as the warning "two".
            bool warn = words[i].starts_with("warn:");
            ctx.output(OutputLine{warn, prefix + (warn ? words[i].substr(5) : words[i])});
        }
        co_return Status{};
    }
    if (first == "fail") {
        ctx.output(OutputLine{false, "partial"});
        co_return fail("The radio didn't answer");
    }
    if (first == "stream") {
        for (int i = 0; i < 20; ++i) {
            ctx.output(OutputLine{false, words.at(1) + " " + std::to_string(i)});
            if (i == 0) {
                ++record->started;
                // Holds the first stream back until a second has started, so that their output
                // overlaps. After 5000 waits of a millisecond it goes on alone, so a server that
                // takes one client at a time fails the test instead of hanging it.
                for (int wait = 0; record->started < 2 && wait < 5000; ++wait) co_await sleep_briefly();
            }
            co_await sleep_briefly();
        }
        co_return Status{};
    }
    if (first == "forever") {
        try {
            for (;;) {
                ctx.output(OutputLine{false, "tick " + std::to_string(record->ticks++)});
                co_await sleep_briefly();
            }
        } catch (...) {
            // Tells the waiting test first, then passes the exception on, so that the run still
            // ends as cancelled and not as a success.
            record->cancelled.set_value();
            throw;
        }
    }
    co_return co_await run_cli_words(std::move(ctx), std::move(words));
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        // Two threads let two connections make progress at the same time, so shared state in the
        // handlers has to be atomic.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        // The work guard keeps `run` from returning by itself, so without this stop the joins
        // would wait for ever.
        io.stop();
        for (auto& t : threads_) t.join();
    }

    IpcHandler handler() {
        // The session is looked up anew for each request, so a test can take the radio away from a
        // running server through `connected`. The record is captured as a shared pointer and stays
        // alive as long as any run uses it.
        IpcRunner runner{
            .current_session = [this]() -> SessionRef { return connected ? session : nullptr; },
            .mesh = nullptr,
            .run_words = [r = record](ExecContext ctx, std::vector<std::string> words) {
                return fake_cli(r, std::move(ctx), std::move(words));
            },
        };
        return desktop_ipc_handler([this] { ++shows; }, std::move(runner));
    }

    // Starts a server and waits until it serves; gives the error instead when it ends first.
    std::optional<Error> start(ServerOptions options = {}) {
        if (options.path.empty()) options.path = path;
        // Two callbacks compete for this promise: serving has begun, or the server has ended with
        // an error. The flag lets only the first one set it, since a second `set_value` would
        // throw, as when a server ends after having served. Both objects are shared because the
        // callbacks outlive this function.
        auto first = std::make_shared<std::promise<std::optional<Error>>>();
        auto once = std::make_shared<std::once_flag>();
        options.on_serving = [first, once] { std::call_once(*once, [&] { first->set_value(std::nullopt); }); };
        asio::co_spawn(io, serve_ipc(handler(), options), [first, once](std::exception_ptr, Error e) {
            std::call_once(*once, [&] { first->set_value(e); });
        });
        auto f = first->get_future();
        if (f.wait_for(20s) != std::future_status::ready) return Error("the server did not start");
        return f.get();
    }

    // Declared first and so destroyed last. Servers still suspended after the stop are destroyed
    // with it, when no thread runs their code any more.
    asio::io_context io;
    // The threads start before any server is spawned; without pending work `run` would return at
    // once.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads_;
    TempDir dir;
    // Not created here: the server has to make these nested folders itself unless a test makes
    // them first.
    std::filesystem::path run_dir = dir.path() / "data" / "org.zorvi-mesh.app" / "run";
    std::filesystem::path path = run_dir / "zorvi.sock";
    std::shared_ptr<Record> record = std::make_shared<Record>();
    SessionRef session = std::make_shared<zorvi::test_support::FakeSession>();
    std::atomic<bool> connected{true};
    std::atomic<int> shows{0};
};

// Looks at the entry itself and not at a link's target. A missing entry gives 0, which matches
// none of the modes expected here.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(Server, FolderAndSocketArePrivateEvenUnderUmask000) {
    // With an empty umask nothing is masked away, so the modes below can only come from the
    // server. The umask belongs to the whole process and is put back before the first assertion,
    // which may leave the test early.
    mode_t old = ::umask(0);
    auto error = start();
    ::umask(old);
    ASSERT_FALSE(error) << error->message();
    EXPECT_EQ(mode_of(run_dir), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(Server, ReplacesAStaleSocketAndTightensAnOpenFolder) {
    // Left by an earlier run: a folder open to everybody and a socket file with nobody listening.
    // The server must repair both and not merely refuse to start.
    std::filesystem::create_directories(run_dir);
    ::chmod(run_dir.c_str(), 0777);
    ipc_test::leave_stale_socket(path);
    auto error = start();
    ASSERT_FALSE(error) << error->message();
    EXPECT_EQ(mode_of(run_dir), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(ipc_test::talk(path, "{\"words\":[]}\n"), Lines{R"({"type":"done","ok":true})"});
}

TEST_F(Server, AFolderWhereTheSocketGoesFailsTheBind) {
    // Creating the inner folder makes the socket path itself a folder that is not empty. The bind
    // fails with an address in use, yet this must not be taken for a running instance, so callers
    // have to ask `is_another_instance` and not go by the text.
    std::filesystem::create_directories(path / "inside");
    auto bound = bind_ipc_socket(path);
    ASSERT_FALSE(bound);
    EXPECT_FALSE(is_another_instance(bound.error()));
    EXPECT_EQ(bound.error().message(), "Address already in use");
    EXPECT_TRUE(std::filesystem::is_directory(path / "inside")) << "the folder is left alone";
}

TEST_F(Server, ClientsBeyondTheLimitAreClosedAtOnce) {
    ServerOptions few;
    few.max_clients = 4;
    ASSERT_FALSE(start(few));
    std::vector<int> idle;
    // These connections send nothing, yet each holds one of the four places until it is closed or
    // its time runs out.
    for (int i = 0; i < 4; ++i) idle.push_back(ipc_test::connect_to(path));
    // Accepted in the order they came, so each latecomer meets a full house.
    for (int i = 0; i < 3; ++i) {
        int late = ipc_test::connect_to(path);
        ipc_test::write_all(late, "{\"words\":[],\"show\":true}\n");
        EXPECT_EQ(ipc_test::read_to_end(late), "") << "closed without an answer";
        ::close(late);
    }
    EXPECT_EQ(shows, 0);
    for (int fd : idle) ::close(fd);
    // Their places come free as their tasks end.
    EXPECT_TRUE(test_support::eventually([&] {
        return ipc_test::talk(path, "{\"words\":[],\"show\":true}\n") == Lines{R"({"type":"done","ok":true})"};
    }));
}

TEST_F(Server, AnswersEachKindOfRequest) {
    ASSERT_FALSE(start());
    const std::string no_radio = R"({"type":"line","level":"error","text":"Zorvi isn't connected to a radio"})";
    const std::string done_true = R"({"type":"done","ok":true})";
    const std::string done_false = R"({"type":"done","ok":false})";
    struct Case {
        const char* name;
        std::string bytes;
        bool radio;
        Lines want;
        int shows = 0;
    };
    // Showing comes first: it needs no radio and runs no words, even with a dry run. A request
    // that was read ends in a "done" line, with true only if the run succeeded. One that cannot be
    // read gets a single error line and no "done", and one that is empty or not UTF-8 gets nothing
    // at all. Only the first line of a connection counts.
    const Case cases[] = {
        {"probe", "{\"words\":[],\"dryRun\":false,\"show\":true}\n", true, {done_true}, 1},
        {"show with words and dry run runs nothing", "{\"words\":[\"--reboot\"],\"dryRun\":true,\"show\":true}\n", false,
         {done_true}, 1},
        {"no radio", "{\"words\":[\"emit\",\"x\"]}\n", false, {no_radio, done_false}},
        {"no radio, empty command line", "{\"words\":[]}\n", false, {no_radio, done_false}},
        {"empty command line", "{\"words\":[]}\n", true, {done_true}},
        {"only the program name", "{\"words\":[\"zorvi\"]}\n", true, {done_true}},
        {"capitalised program name reaches the command line", "{\"words\":[\"Zorvi\"]}\n", true,
         {R"x({"type":"line","level":"error","text":"unexpected value Zorvi (options start with --)"})x", done_false}},
        {"output then success", "{\"words\":[\"emit\",\"one\",\"warn:two\"]}\n", true,
         {R"({"type":"line","level":"did","text":"one"})", R"({"type":"line","level":"warn","text":"two"})",
          done_true}},
        {"output then failure", "{\"words\":[\"fail\"]}\n", true,
         {R"({"type":"line","level":"did","text":"partial"})",
          R"({"type":"line","level":"error","text":"The radio didn't answer"})", done_false}},
        {"dry run reaches the command line", "{\"words\":[\"emit\",\"x\"],\"dryRun\":true}\n", true,
         {R"({"type":"line","level":"did","text":"(dry) x"})", done_true}},
        {"array form", "[[\"emit\",\"a\"]]\n", true, {R"({"type":"line","level":"did","text":"a"})", done_true}},
        {"CRLF", "{\"words\":[\"emit\",\"a\"]}\r\n", true, {R"({"type":"line","level":"did","text":"a"})", done_true}},
        {"no line feed, sending side closed", "{\"words\":[\"emit\",\"a\"]}", true,
         {R"({"type":"line","level":"did","text":"a"})", done_true}},
        {"a second line is never answered", "{\"words\":[\"emit\",\"a\"]}\n{\"words\":[\"emit\",\"b\"]}\n", true,
         {R"({"type":"line","level":"did","text":"a"})", done_true}},
        {"escaped output", "{\"words\":[\"emit\",\"say \\\"hi\\\"\\n\xC3\xA9\"]}\n", true,
         {"{\"type\":\"line\",\"level\":\"did\",\"text\":\"say \\\"hi\\\"\\n\xC3\xA9\"}", done_true}},
        {"duplicate field", "{\"words\":[],\"dryRun\":true,\"dryRun\":false}\n", true,
         {R"({"type":"line","level":"error","text":"duplicate field `dryRun` at line 1 column 35"})"}},
        {"missing field", "{\"show\":true}\n", true,
         {R"({"type":"line","level":"error","text":"missing field `words` at line 1 column 13"})"}},
        {"empty line", "\n", true,
         {R"({"type":"line","level":"error","text":"EOF while parsing a value at line 1 column 0"})"}},
        {"spaces only", "   \n", true,
         {R"({"type":"line","level":"error","text":"EOF while parsing a value at line 1 column 3"})"}},
        {"nothing sent", "", true, {}},
        {"not UTF-8", "{\"words\":[\"\xff\"]}\n", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each conversation ends before the next begins, so both values can be changed here
        // without touching a request still being served.
        connected = c.radio;
        shows = 0;
        EXPECT_EQ(ipc_test::talk(path, c.bytes), c.want);
        EXPECT_EQ(shows, c.shows);
    }
}

TEST_F(Server, RefusesOverlongAndLateRequestsWithOneLine) {
    ASSERT_FALSE(start());
    std::string at_limit = "{\"words\":[],\"pad\":\"\"}";
    // The text has 21 characters and ends in two quotes and a brace; inserting two places before
    // its end puts the padding between the quotes. The line then has exactly the greatest allowed
    // length, with its line feed not counted.
    at_limit.insert(at_limit.size() - 2, max_request_line - at_limit.size(), 'p');
    EXPECT_EQ(ipc_test::talk(path, at_limit + "\n"), Lines{R"({"type":"done","ok":true})"});
    int runs = record->runs;
    // Sent without a line feed, so the refusal has to come from the length alone and not from a
    // finished line.
    std::string too_long(max_request_line + 1, 'x');
    EXPECT_EQ(ipc_test::talk(path, too_long),
              Lines{R"({"type":"line","level":"error","text":"The request is longer than 1 MiB"})"});

    auto quick = dir.path() / "quick.sock";
    ServerOptions hasty;
    // A second server with its own path runs beside the first and shares its record, so the run
    // count at the end covers both.
    hasty.path = quick;
    hasty.request_time_limit = 50ms;
    ASSERT_FALSE(start(hasty));
    int fd = ipc_test::connect_to(quick);
    ASSERT_GE(fd, 0);
    ipc_test::write_all(fd, "{\"words\":");  // and never the rest
    EXPECT_EQ(ipc_test::lines_of(ipc_test::read_to_end(fd)),
              Lines{R"({"type":"line","level":"error","text":"The request didn't arrive in time"})"});
    ::close(fd);
    EXPECT_EQ(record->runs, runs);
}

TEST_F(Server, ServesTwoClientsAtOnceEachWithItsOwnLines) {
    ASSERT_FALSE(start());
    auto expect = [](const std::string& tag) {
        Lines want;
        for (int i = 0; i < 20; ++i) {
            want.push_back(R"({"type":"line","level":"did","text":")" + tag + " " + std::to_string(i) + "\"}");
        }
        want.push_back(R"({"type":"done","ok":true})");
        return want;
    };
    auto a = std::async(std::launch::async, [&] { return ipc_test::talk(path, "{\"words\":[\"stream\",\"a\"]}\n"); });
    auto b = std::async(std::launch::async, [&] { return ipc_test::talk(path, "{\"words\":[\"stream\",\"b\"]}\n"); });
    EXPECT_EQ(a.get(), expect("a"));
    EXPECT_EQ(b.get(), expect("b"));
    EXPECT_EQ(record->started, 2);  // both ran side by side
}

TEST_F(Server, ClientLeavingMidStreamCancelsItsRunAndServingGoesOn) {
    ASSERT_FALSE(start());
    int fd = ipc_test::connect_to(path);
    ASSERT_GE(fd, 0);
    ipc_test::write_all(fd, "{\"words\":[\"forever\"]}\n");
    // Three lines read show that the run is well under way before the client leaves. Only the
    // first 14 characters are compared, because the text after them carries a changing number.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ipc_test::read_line(fd).substr(0, 14), R"({"type":"line")");
    ::close(fd);
    EXPECT_EQ(record->cancelled.get_future().wait_for(20s), std::future_status::ready);
    // Taken after the cancellation was reported. If the run were still going, the count would move
    // on during the next conversation.
    int ticks = record->ticks;
    EXPECT_EQ(ipc_test::talk(path, "{\"words\":[],\"show\":true}\n"), Lines{R"({"type":"done","ok":true})"});
    EXPECT_EQ(record->ticks, ticks);
}

TEST_F(Server, SecondServerOnTheSamePathIsRefusedAndLogged) {
    ASSERT_FALSE(start());
    // This server never gets as far as serving, so the result comes from its completion and
    // carries the error.
    auto second = start();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message(), "Another Zorvi is already running (the app, or headless mode)");
    auto bound = bind_ipc_socket(path);
    ASSERT_FALSE(bound);
    EXPECT_TRUE(is_another_instance(bound.error()));

    auto sink = std::make_shared<ipc_test::CaptureSink>();
    // `spawn_ipc_server` gives no result back to the test, so the log is the only place to see the
    // refusal. The log is shared by the process and is set back before the check.
    log::init(log::Filter{}, log::Colour::never, sink);
    ServerOptions same;
    same.path = path;
    spawn_ipc_server(handler(), same);
    const bool logged = test_support::eventually([&] {
        return sink->text().find("zorvi_mesh_lib::app: zorvi command access: Another Zorvi is already running "
                                 "(the app, or headless mode)") != std::string::npos;
    });
    log::init(log::Filter{}, log::Colour::never);
    EXPECT_TRUE(logged) << sink->text();

    // The first server saw only test connections that sent nothing, and still serves.
    EXPECT_EQ(ipc_test::talk(path, "{\"words\":[\"emit\",\"x\"]}\n"),
              (Lines{R"({"type":"line","level":"did","text":"x"})", R"({"type":"done","ok":true})"}));
    EXPECT_EQ(record->runs, 1);
}

TEST_F(Server, RefusesARunFolderThatIsNotItsOwn) {
    if (!ipc_test::running_as_root()) ZORVI_MISSING("needs root to give a folder to the user nobody");
    std::filesystem::create_directories(run_dir);
    // 65534 is the usual number of the user nobody; giving a folder away like this takes root.
    ASSERT_EQ(::chown(run_dir.c_str(), 65534, 65534), 0);
    auto error = start();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "The folder " + run_dir.string() + " belongs to another user");

    auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    auto linked = dir.path() / "linked" / "run";
    std::filesystem::create_directories(linked.parent_path());
    // The link's target belongs to this user and would pass the owner check, so the refusal must
    // come from the run folder being a link.
    std::filesystem::create_directory_symlink(elsewhere, linked);
    ServerOptions through_link;
    through_link.path = linked / "zorvi.sock";
    error = start(through_link);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), linked.string() + " is not a folder");
}

TEST_F(Server, RefusesClientsOfAnotherUser) {
    if (!ipc_test::running_as_root()) ZORVI_MISSING("needs root to run a client as the user nobody");
    ASSERT_FALSE(start());
    // Open every folder and the socket, as a careless set-up might, so that only the peer check
    // stands between the other user and the radio.
    for (auto p = run_dir; p != dir.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    // The peer prints "connected" as soon as the connection stands, and then whatever the server
    // sends. That word alone means the server closed without a single reply, not even an error
    // line. The last check shows that this user is still served.
    std::string out = ipc_test::run_as_nobody(std::string(IPC_PEER_PATH) + " client " + path.string() +
                                              " '{\"words\":[\"emit\",\"x\"],\"show\":true}'");
    EXPECT_EQ(out, "connected\n");
    EXPECT_EQ(shows, 0);
    EXPECT_EQ(record->runs, 0);
    EXPECT_EQ(ipc_test::talk(path, "{\"words\":[\"emit\",\"x\"]}\n").size(), 2u);
}

struct OpenFds {
    int highest = 0;
    int count = 0;
};

// The folder being read takes a descriptor too and is counted each time, so two counts can be
// compared. The highest number matters as well, because the limit set below bounds descriptor
// numbers and not how many are open.
OpenFds open_fds() {
    OpenFds out;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        out.highest = std::max(out.highest, std::atoi(e->d_name));
        ++out.count;
    }
    ::closedir(d);
    return out;
}

TEST_F(Server, KeepsServingWhenAcceptingRunsOutOfFileDescriptors) {
    ServerOptions patient;
    patient.accept_retry_pause = 5ms;
    ASSERT_FALSE(start(patient));
    auto sink = std::make_shared<ipc_test::CaptureSink>();
    log::init(log::Filter{}, log::Colour::never, sink);
    // One full round first: the sanitizers' run-time type checks need a spare descriptor (a pipe)
    // whenever a type misses their cache, and will not find one below. The error path's own
    // calls are warmed here too: the error's category and the log sink.
    log::warn(log::app, "warming up");
    EXPECT_FALSE(std::error_code(EMFILE, std::system_category()).message().empty());
    EXPECT_FALSE(asio::error_code(asio::error::eof).message().empty());
    // The server may drop its first strand inside the starved window, when the last write of the
    // round below completes late: drop one here first.
    { asio::any_io_executor dropped = asio::make_strand(asio::any_io_executor(io.get_executor())); }
    // Taken before the warm-up round, so that the wait below can tell when the server has closed
    // its end of it.
    const int before = open_fds().count;
    ASSERT_EQ(ipc_test::talk(path, "{\"words\":[]}\n").size(), 1u);
    // The server's end of that round must be over too, or it finishes inside the starved window.
    ASSERT_TRUE(test_support::eventually([&] { return open_fds().count <= before; }));

    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    // The limit is one more than the highest number allowed: if 12 is the highest in use, numbers
    // up to 27 remain possible. That keeps the filling loop short without cutting off what is
    // already open.
    low.rlim_cur = static_cast<rlim_t>(open_fds().highest + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ::close(fillers.back());
    // Its number is about to be reused by the client, so it must not be closed a second time with
    // the other fillers.
    fillers.pop_back();
    int client = ipc_test::connect_to(path);  // takes the last free descriptor; the server has none

    const bool logged = test_support::eventually([&] {
        return sink->text().find("zorvi command access: a client could not be accepted (Too many open files)") !=
               std::string::npos;
    });
    // Descriptors, limit and log are restored before any check, so that a failure can be reported
    // and an early return leaves the later tests a normal process.
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    log::init(log::Filter{}, log::Colour::never);
    EXPECT_TRUE(logged) << sink->text();

    ASSERT_GE(client, 0);
    // The kernel completed this connection although the server could not accept it. It has been
    // waiting in the queue since, and a retry after the pause of 5 ms must pick it up and answer.
    ipc_test::write_all(client, "{\"words\":[],\"show\":true}\n");
    EXPECT_EQ(ipc_test::lines_of(ipc_test::read_to_end(client)), Lines{R"({"type":"done","ok":true})"});
    ::close(client);
    EXPECT_EQ(ipc_test::talk(path, "{\"words\":[]}\n"), Lines{R"({"type":"done","ok":true})"});
}

}  // namespace
