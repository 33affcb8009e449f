#include "link/queue.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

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
    EXPECT_TRUE(tx.send_all({}));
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
            raced.set_value(first.index() == 1);
            while (auto v = co_await rx.async_receive()) got.push_back(*v);
        },
        asio::detached);
    auto timer_won = raced.get_future();
    std::thread producer([tx = tx, &timer_won]() mutable {
        timer_won.wait();  // nothing is sent before the race is over
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    tx.reset();
    io.run();  // returns once the queue has closed and the coroutine ended
    producer.join();
    EXPECT_TRUE(timer_won.get());
    ASSERT_EQ(got.size(), 100u);  // the lost race took nothing
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
