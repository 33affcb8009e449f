/*
 * Drives wait_for_send_slot with a hand-moved clock, so that intervals of 30 seconds are checked
 * without real waiting. A test starts a wait with send, which runs the coroutine up to its first
 * sleep; advance then moves the time, wakes the sleepers and runs them until they sleep again or
 * finish. Everything runs on one io_context in the test's own thread, so lines and the returned
 * flags can be read as soon as either call returns.
 */
#include "script/exec/send_limiter.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace zorvi::script;
using namespace std::chrono_literals;

namespace {

// A monotonic clock that moves only when the test says so; sleepers wake on each move.
class FakeClock {
public:
    explicit FakeClock(asio::io_context& io) : io_(io) {}

    // The functions hold a pointer to this object, so it must stay in place for as long as a
    // limiter uses them.
    SendClock clock() {
        return SendClock{
            .now = [this] { return now_; },
            .sleep_until = [this](SendClock::TimePoint at) -> asio::awaitable<void> {
                // The timer doesn't run out on its own; a cancel, from advance or of the whole
                // wait, is what ends async_wait.
                asio::steady_timer timer(io_, asio::steady_timer::time_point::max());
                sleepers_.insert(&timer);
                // Takes the timer off the list however the coroutine ends. It is declared after
                // the timer and so destroyed before it, which leaves no dangling pointer in the
                // set.
                struct Leave {
                    std::set<asio::steady_timer*>& set;
                    asio::steady_timer* t;
                    ~Leave() { set.erase(t); }
                } leave{sleepers_, &timer};
                while (now_ < at) {
                    std::error_code ec;
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    // advance also wakes sleepers by cancelling, so the error code can't tell the
                    // two apart; the coroutine's own cancellation state can.
                    auto state = co_await asio::this_coro::cancellation_state;
                    if (state.cancelled() != asio::cancellation_type::none)
                        throw std::system_error(asio::error::operation_aborted);
                }
            },
        };
    }

    void advance(std::chrono::steady_clock::duration d) {
        // The time moves before the wake-up, or the sleepers would find the old time and sleep on.
        now_ += d;
        for (auto* t : sleepers_) t->cancel();
        io_.restart();
        io_.poll();
    }
    SendClock::TimePoint now() const { return now_; }

private:
    asio::io_context& io_;
    SendClock::TimePoint now_{std::chrono::hours(1000)};
    std::set<asio::steady_timer*> sleepers_;
};

struct SendLimit : ::testing::Test {
    asio::io_context io;
    FakeClock fake{io};
    std::vector<std::string> lines;
    OutputSink sink = [this](OutputLine line) { lines.push_back((line.warn ? "warn: " : "did: ") + line.text); };

    // Starts a wait; the returned flag turns true when the slot is given.
    std::shared_ptr<std::optional<SendClock::TimePoint>> send(const std::shared_ptr<SendLimiter>& limiter,
                                                              asio::cancellation_slot slot = {}) {
        auto went = std::make_shared<std::optional<SendClock::TimePoint>>();
        asio::co_spawn(io, wait_for_send_slot(limiter, sink),
                       asio::bind_cancellation_slot(slot, [this, went](std::exception_ptr e) {
                           // A cancelled wait ends with an exception and leaves the flag empty.
                           if (!e) *went = fake.now();
                       }));
        io.restart();
        io.poll();
        return went;
    }
};

TEST_F(SendLimit, SecondSendAtOnceWaitsOneIntervalAfterTheFirst) {
    auto limiter = std::make_shared<SendLimiter>(30s, fake.clock());
    auto start = fake.now();
    auto first = send(limiter);
    ASSERT_EQ(*first, start);
    fake.advance(10ms);
    auto second = send(limiter);
    auto third = send(limiter);
    // After 10 ms, 29.99 s remain and the message drops the fraction. The third prints nothing
    // yet, as it is still queued for the lock.
    EXPECT_EQ(lines, std::vector<std::string>{"warn: Send limit: waiting 29s before transmitting"});
    fake.advance(29s);
    EXPECT_FALSE(*second);
    fake.advance(990ms);
    ASSERT_TRUE(*second);
    EXPECT_EQ(**second, start + 30s);
    // The third queued behind the lock and measures from the second's slot.
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "warn: Send limit: waiting 30s before transmitting");
    fake.advance(30s);
    ASSERT_TRUE(*third);
    EXPECT_EQ(**third, start + 60s);
}

TEST_F(SendLimit, RemaindersUnderASecondPrintOne) {
    auto limiter = std::make_shared<SendLimiter>(30s, fake.clock());
    send(limiter);
    fake.advance(29600ms);
    auto second = send(limiter);
    // Of the 30 s, 0.4 s remain; cutting off the fraction alone would print 0.
    EXPECT_EQ(lines, std::vector<std::string>{"warn: Send limit: waiting 1s before transmitting"});
    fake.advance(400ms);
    EXPECT_TRUE(*second);
}

TEST_F(SendLimit, SendsFurtherApartAndUnlimitedSendsNeverWait) {
    auto limiter = std::make_shared<SendLimiter>(30s, fake.clock());
    EXPECT_TRUE(*send(limiter));
    // Exactly one interval later counts as far enough apart.
    fake.advance(30s);
    EXPECT_TRUE(*send(limiter));
    fake.advance(31s);
    EXPECT_TRUE(*send(limiter));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(*send(nullptr));
    EXPECT_TRUE(lines.empty());
}

TEST_F(SendLimit, CancelledWaitKeepsTheSlotAndFreesTheLock) {
    auto limiter = std::make_shared<SendLimiter>(30s, fake.clock());
    auto start = fake.now();
    send(limiter);
    asio::cancellation_signal stop;
    auto abandoned = send(limiter, stop.slot());
    fake.advance(10s);
    stop.emit(asio::cancellation_type::terminal);
    // The cancelled coroutine unwinds and gives up the lock while the context runs, so it has to
    // be run before the checks.
    io.restart();
    io.poll();
    EXPECT_FALSE(*abandoned);
    // The next send finds the lock free and the slot where the first send left it.
    auto next = send(limiter);
    EXPECT_EQ(lines.back(), "warn: Send limit: waiting 20s before transmitting");
    fake.advance(20s);
    ASSERT_TRUE(*next);
    EXPECT_EQ(**next, start + 30s);
    EXPECT_FALSE(*abandoned);
}

}  // namespace
