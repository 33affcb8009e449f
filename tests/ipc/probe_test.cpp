/*
 * Checks what a starting program learns when it asks the control socket whether another instance
 * is running. Each test sends the same show request through `ipc_request` to a path with no
 * server, a stale socket, a scripted server or a server of another user. The result is reduced to
 * a short text by `describe`, and the tests compare that. The scripted servers run beside the
 * client and must be listening before the request is sent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ipc/client.hpp"
#include "support.hpp"
#include "support/needs.hpp"

using namespace zorvi::ipc;
using namespace std::chrono_literals;
using ipc_test::FakeServer;
using ipc_test::TempDir;

namespace {

// No words, no dry run, show set: this is written as the exact line that the scripted server's
// callback has to receive below.
const Request probe{{}, false, true};

// The last line relies on Answered being the only alternative left; `std::get` throws if the
// variant holds something else.
std::string describe(const IpcResult& r) {
    if (std::holds_alternative<NoInstance>(r)) return "no instance";
    if (auto* e = std::get_if<IpcError>(&r)) return "error (" + e->description + ")";
    return std::get<Answered>(r).ok ? "answered true" : "answered false";
}

TEST(Probe, WithoutASocketOrWithAStaleOneFindsNoInstance) {
    TempDir dir;
    auto path = dir.path() / "zorvi.sock";
    EXPECT_EQ(describe(ipc_request(probe, {path, 5s})), "no instance");

    ipc_test::leave_stale_socket(path);
    EXPECT_EQ(describe(ipc_request(probe, {path, 5s})), "no instance");

    // The 200 characters alone exceed what a Unix socket address can hold (108 bytes on Linux). No
    // server can be bound there, so this counts as no instance and not as an error.
    auto too_long = dir.path() / std::string(200, 'x') / "zorvi.sock";
    EXPECT_EQ(describe(ipc_request(probe, {too_long, 5s})), "no instance");
}

TEST(Probe, ReportsHowTheServerAnswered) {
    struct Case {
        const char* name;
        std::string replies;  // written after the request line was read
        bool hold_open;       // keep the connection until the client leaves
        std::string want;
    };
    // A connection that closes or times out before "done" still counts as answered, with false,
    // because somebody accepted it. Only a line that cannot be read as a reply gives an error.
    // Reading stops at "done", so the text after it in the third case is not parsed.
    const Case cases[] = {
        {"lines then done true",
         "{\"type\":\"line\",\"level\":\"did\",\"text\":\"x\"}\n{\"type\":\"line\",\"level\":\"error\",\"text\":\"y\"}\n"
         "{\"type\":\"done\",\"ok\":true}\n",
         false, "answered true"},
        {"done false (headless)",
         "{\"type\":\"line\",\"level\":\"error\",\"text\":\"Zorvi is running in headless mode; stop it to use the app\"}\n"
         "{\"type\":\"done\",\"ok\":false}\n",
         false, "answered false"},
        {"done then more lines", "{\"type\":\"done\",\"ok\":true}\nnot json at all\n", true, "answered true"},
        {"close without a reply", "", false, "answered false"},
        {"lines then close", "{\"type\":\"line\",\"level\":\"warn\",\"text\":\"x\"}\n", false, "answered false"},
        {"CRLF line ends", "{\"type\":\"line\",\"level\":\"did\",\"text\":\"x\"}\r\n{\"type\":\"done\",\"ok\":true}\r\n",
         false, "answered true"},
        {"done without a final line feed", "{\"type\":\"done\",\"ok\":true}", false, "answered true"},
        {"garbage", "hello\n", false, "error"},
        {"unknown type", "{\"type\":\"progress\"}\n", false, "error"},
        {"empty line", "\n", false, "error"},
        {"not UTF-8", "{\"type\":\"line\",\"level\":\"did\",\"text\":\"\xff\"}\n", false, "error"},
        {"accepts but never answers", "", true, "answered false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir.path() / "zorvi.sock";
        std::string request;
        IpcResult got;
        {
            // The inner scope destroys the server before `request`, which its callback writes, is
            // compared below.
            FakeServer server(path, [&](int fd) {
                request = ipc_test::read_line(fd);
                ipc_test::write_all(fd, c.replies);
                if (c.hold_open) ipc_test::read_to_end(fd);
            });
            // Only a server that never answers waits out the short limit: one that answers may be slow
            // to do so on a loaded machine.
            const bool never_answers = c.hold_open && c.want == "answered false";
            got = ipc_request(probe, {path, never_answers ? 100ms : 10s});
        }
        std::string d = describe(got);
        // Only the length of `want` is compared, so "error" matches whatever description follows
        // it in brackets.
        EXPECT_EQ(d.substr(0, c.want.size()), c.want) << d;
        EXPECT_EQ(request, "{\"words\":[],\"dryRun\":false,\"show\":true}\n");
    }
}

TEST(Probe, IgnoresAServerOfAnotherUser) {
    if (!ipc_test::running_as_root()) ZORVI_MISSING("needs root to run a server as the user nobody");
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    auto path = dir.path() / "zorvi.sock";
    std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups " IPC_PEER_PATH " serve " + path.string();
    FILE* peer = ::popen(command.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char ready[64] = {};
    // Blocks until the peer has bound the socket, listened and opened its mode, so the request
    // cannot come too early. The peer exits after one client, and `pclose` waits for that.
    ASSERT_NE(std::fgets(ready, sizeof ready, peer), nullptr);
    ASSERT_STREQ(ready, "ready\n");
    // The server would answer "done" true, which would end this start-up; it must not be believed.
    auto got = ipc_request(probe, {path, 10s});
    ::pclose(peer);
    EXPECT_EQ(describe(got), "error (the control socket is served by another user)");
}

}  // namespace
