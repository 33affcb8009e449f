/*
 * Exercises the two ends that make_queue returns: closing from either side, whole batches, and
 * receiving in a coroutine while a plain thread sends. The first two tests run on one thread and
 * check each return value in turn. The other two collect items in a coroutine driven by an
 * io_context and examine them after the threads are joined. Their receive loops end only when the
 * queue closes, so every sender has to be gone or io.run would not return.
 */
#include "link/queue.hpp"
#include "support/stress.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <variant>
#include <vector>

using namespace zorvi::link;
using namespace std::chrono_literals;

namespace {

TEST(Queue, ClosesForTheReceiverWhenTheLastSenderGoesAndRefusesSendsWhenTheReceiverGoes) {
    auto [tx, rx] = make_queue<int>();
    {
        Sender<int> copy = tx;
        EXPECT_TRUE(copy.send(1));
    }
    EXPECT_TRUE(tx.send(2));
    EXPECT_FALSE(rx.closed());
    // The copy went with its block, so this drops the last sender. The two items already queued
    // must still come out before the receiver is told of the close.
    tx.reset();
    EXPECT_EQ(rx.receive(), 1);
    EXPECT_EQ(rx.receive(), 2);
    EXPECT_EQ(rx.receive(), std::nullopt);  // closed: does not block

    auto [tx2, rx2] = make_queue<int>();
    rx2.reset();
    EXPECT_FALSE(tx2.send(3));
}

TEST(Queue, ABatchGoesInAndComesOutWholeAndInOrder) {
    auto [tx, rx] = make_queue<int>();
    EXPECT_TRUE(tx.send(1));
    std::vector<int> batch{2, 3, 4};
    EXPECT_TRUE(tx.send_all(std::move(batch)));
    EXPECT_TRUE(batch.empty());
    // An empty batch still tells whether the receiver is there: true here, false after the reset
    // below.
    EXPECT_TRUE(tx.send_all({}));
    // The 0 shows that received items are appended: the call returns 4, the number added, while
    // the vector ends up with five.
    std::vector<int> got{0};
    EXPECT_EQ(rx.try_receive_all(got), 4u);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rx.try_receive_all(got), 0u);
    EXPECT_EQ(rx.try_receive(), std::nullopt);

    rx.reset();
    EXPECT_FALSE(tx.send_all({5, 6}));
    EXPECT_FALSE(tx.send_all({}));
}

TEST(Queue, ACoroutineReceivesFromAPlainThreadAndCanLoseARace) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = make_queue<int>();
    std::vector<int> got;
    std::promise<bool> raced;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io, 10ms);
            auto first = co_await (rx.async_receive() || t.async_wait(asio::use_awaitable));
            // Index 1 is the timer's alternative. Setting the promise also releases the producer,
            // which waits on it before its first send.
            raced.set_value(first.index() == 1);
            while (auto v = co_await rx.async_receive()) got.push_back(*v);
        },
        asio::detached);
    auto timer_won = raced.get_future();
    std::thread producer([tx = tx, &timer_won]() mutable {
        timer_won.wait();  // nothing is sent before the race is over
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    // Leaves the producer's copy as the only sender, so the queue closes when that thread ends.
    tx.reset();
    io.run();  // returns once the queue has closed and the coroutine ended
    producer.join();
    EXPECT_TRUE(timer_won.get());
    ASSERT_EQ(got.size(), 100u);  // the lost race took nothing
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// Hand-overs racing short time limits on several threads: every item arrives exactly once and in
// order, whichever side wins each race. Once with the queue's own limit on a pool without a strand,
// once with `receive || timer` on a strand.
TEST(Queue, HandOversRacingTimersLoseNothing) {
    using namespace asio::experimental::awaitable_operators;
    const int items = zorvi::test_support::stress_rounds(20000, 400000);
    for (const bool strand : {false, true}) {
        asio::io_context io;
        auto [tx, rx] = make_queue<int>();
        std::vector<int> got;
        std::atomic<int> timeouts{0};
        auto body = [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex);
            for (int round = 0;; ++round) {
                // Cycles through 0, 15, 30 and so on up to 90 microseconds; round 8 gives 8 % 7 *
                // 15 = 15.
                const auto limit = std::chrono::microseconds(round % 7 * 15);
                std::variant<std::optional<int>, std::monostate> r;
                if (strand) {
                    timer.expires_after(limit);
                    auto receive = rx.async_receive();
                    auto expire = timer.async_wait(asio::use_awaitable);
                    r = co_await (std::move(receive) || std::move(expire));
                } else {
                    r = co_await rx.async_receive_for(limit);
                }
                if (r.index() == 1) {
                    ++timeouts;
                    continue;
                }
                auto& item = std::get<0>(r);
                // An empty optional means the queue has closed, not that time ran out, and is the
                // loop's only way out.
                if (!item) co_return;
                got.push_back(*item);
            }
        };
        // The || operator runs both waits side by side, so with three pool threads the strand
        // keeps their completions from overlapping.
        if (strand)
            asio::co_spawn(asio::make_strand(io), body, asio::detached);
        else
            asio::co_spawn(io, body, asio::detached);
        std::thread producer([tx = std::move(tx), items]() mutable {
            for (int i = 0; i < items; ++i) {
                tx.send(i);
                if (i % 3 == 0) std::this_thread::yield();
            }
        });
        std::vector<std::thread> pool;
        for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
        producer.join();
        for (auto& t : pool) t.join();
        ASSERT_EQ(got.size(), std::size_t(items)) << (strand ? "on a strand" : "without a strand");
        for (int i = 0; i < items; ++i)
            if (got[i] != i) FAIL() << "item " << i << " came as " << got[i];
    }
}

}  // namespace
