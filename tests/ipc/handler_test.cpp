/*
 * Checks that a request asking to be shown does not reach the command line: the headless runner
 * answers it with one error line, the desktop handler by calling its show callback. The helper
 * spawns a handler on an event loop of its own, hands it the request and the sending end of a
 * reply queue, and gathers replies until the queue ends.
 */
#include "support/fake_session.hpp"
#include "ipc/handler.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace zorvi;
using namespace zorvi::ipc;

namespace {

struct Outcome {
    bool ok = false;
    std::vector<Reply> replies;
};

// Runs one request through a handler and drains its queue, as a connection would.
Outcome answer(IpcHandler handler, Request request) {
    asio::io_context io;
    Outcome out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [sender, receiver] = make_reply_queue(co_await asio::this_coro::executor);
            out.ok = co_await handler(std::move(request), std::move(sender));
            // The handler has let go of every sending end, so the queue ends.
            while (auto r = co_await receiver.receive()) out.replies.push_back(*r);
        },
        asio::detached);
    io.run();
    return out;
}

TEST(Handler, HeadlessAnswerToShowAndDesktopShowsInstead) {
    int runs = 0;
    // A session is present, so the headless refusal cannot come from a missing radio; `runs` must
    // still be 0 after both handlers.
    IpcRunner runner{
        .current_session = [] { return SessionRef(std::make_shared<zorvi::test_support::FakeSession>()); },
        .mesh = nullptr,
        .run_words = [&runs](ExecContext, std::vector<std::string>) {
            ++runs;
            // The inner lambda object is gone when this statement ends, before the coroutine body
            // runs, so it must capture nothing.
            return []() -> asio::awaitable<Status> { co_return Status{}; }();
        },
    };
    auto headless = answer([runner](Request r, ReplySender s) { return run_ipc_request(std::move(r), std::move(s), runner); },
                           Request{{"--info"}, false, true});
    EXPECT_FALSE(headless.ok);
    ASSERT_EQ(headless.replies.size(), 1u);
    EXPECT_EQ(headless.replies[0], error_line("Zorvi is running in headless mode; stop it to use the app"));

    int shows = 0;
    auto desktop = answer(desktop_ipc_handler([&] { ++shows; }, runner), Request{{"--info"}, true, true});
    EXPECT_TRUE(desktop.ok);
    EXPECT_TRUE(desktop.replies.empty());
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(runs, 0);
}

}  // namespace
