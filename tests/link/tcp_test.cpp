/*
 * Tests open_tcp_link and the Link it yields over real sockets. The fixture runs a simulated radio
 * on a local port that answers each payload with a console line and the same payload, so one send
 * exercises both directions. Tests wait for the simulator to have seen a connection or a payload
 * before they act on it, and take events from the link with a time limit. The tests of opening
 * alone provoke a refusal, an unknown name and a timeout without the simulator.
 */
#include "link/tcp_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "link_test_util.hpp"
#include "runtime/runtime.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

using namespace zorvi;
using namespace zorvi::link;
using namespace std::chrono_literals;
using zorvi::sim::Output;
using zorvi::sim::Simulator;
using zorvi::sim::Transport;

namespace {

// Runs the coroutine on the runtime's scheduler and blocks the test thread for its result. If none
// comes within the limit the caller gets an ordinary error, so a hanging open fails one test
// instead of stalling the whole run.
Result<Link> open(const std::string& host, std::uint16_t port, TcpLinkOptions options = {}) {
    auto f = asio::co_spawn(runtime::scheduler(), open_tcp_link(host, port, options), asio::use_future);
    if (f.wait_for(hang_limit) != std::future_status::ready) return fail("the test gave up waiting");
    return f.get();
}

class TcpLink : public ::testing::Test {
protected:
    // Each payload brings two outputs in a fixed order, the console line with its size and then
    // the payload itself. The tests read their events in that order.
    Simulator sim{[](const Bytes& to_radio) {
        return std::vector<Output>{Output::console("INFO | got " + std::to_string(to_radio.size()) + "\n"),
                                   Output::frame(to_radio)};
    }};
    std::uint16_t port = sim.listen_tcp();

    // A failed open is recorded as a test failure and yields an empty Link. ASSERT can't be used
    // here, as it returns without a value.
    Link connect(TcpLinkOptions options = {}) {
        auto link = open("127.0.0.1", port, options);
        EXPECT_TRUE(link) << (link ? "" : link.error().message());
        return link ? std::move(*link) : Link{};
    }
};

TEST_F(TcpLink, FramesGoBothWaysWithoutAWakeUpAndConsoleLinesArrive) {
    Link link = connect();
    ASSERT_TRUE(link.outgoing.send({1, 2, 3}));
    // The raw bytes are compared only once the simulator has the payload; sending alone doesn't
    // mean that they have arrived.
    ASSERT_TRUE(sim.wait_for_received(1, hang_limit));
    EXPECT_EQ(sim.raw(Transport::tcp), (Bytes{0x94, 0xC3, 0x00, 0x03, 1, 2, 3}));
    EXPECT_EQ(next_event(link.incoming, hang_limit), LinkEvent(Line{"INFO | got 3"}));
    EXPECT_EQ(next_event(link.incoming, hang_limit), LinkEvent(Frame{{1, 2, 3}}));

    // The link hands payloads on without interpreting them, so even one that can't be decoded
    // arrives unchanged.
    sim.send_frame(zorvi::sim::undecodable_payload());
    EXPECT_EQ(next_event(link.incoming, hang_limit), LinkEvent(Frame{zorvi::sim::undecodable_payload()}));
    finish(link);
}

TEST_F(TcpLink, PayloadsUpTo512BytesGoOutWholeAndLongerOnesAreRefused) {
    Link link = connect();
    // 513 is the first size over the limit, 65535 the largest the two length bytes can express,
    // and 70000 no longer fits them: its low 16 bits would read 4464.
    for (std::size_t size : {std::size_t{513}, std::size_t{65535}, std::size_t{70000}}) {
        auto refused = link.outgoing.send(Bytes(size, 0x22));
        ASSERT_FALSE(refused) << size;
        EXPECT_EQ(refused.error().message(),
                  fmt::format("This message is too long to send to the radio ({} bytes; a frame holds at most 512)", size));
    }
    EXPECT_FALSE(encode_frame(Bytes(513, 0x22)));

    // After three refusals the link still works, and this payload is the first the simulator
    // receives, so the refused ones left no frame on the wire.
    ASSERT_TRUE(link.outgoing.send(Bytes(512, 0x33)));
    ASSERT_TRUE(sim.wait_for_received(1, hang_limit));
    EXPECT_EQ(sim.received()[0].payload, Bytes(512, 0x33));
    finish(link);
}

TEST_F(TcpLink, RadioClosingTheConnectionEndsTheLink) {
    Link link = connect();
    // The system can complete a connection before the simulator has accepted it. Dropping too
    // early could then miss this client.
    ASSERT_TRUE(sim.wait_for_tcp_clients(1, hang_limit));
    sim.drop_connections();
    auto closed = wait_closed(link.incoming, hang_limit);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "The radio closed the network connection");
}

TEST_F(TcpLink, StopEndsTheReaderOnAQuietLineAndDroppingTheLinkHalfClosesIt) {
    TcpLinkOptions quick;
    // The reader looks at the stop flag at this interval, so it can end although the line stays
    // quiet.
    quick.idle_check = 20ms;
    Link link = connect(quick);
    ASSERT_TRUE(sim.wait_for_tcp_clients(1, hang_limit));

    link.stop->store(true);
    auto closed = wait_closed(link.incoming, hang_limit);
    ASSERT_TRUE(closed);
    // A stop asked for on this side carries no reason, unlike the connection closed by the radio
    // in the test above.
    EXPECT_EQ(closed->reason, std::nullopt);
    EXPECT_EQ(sim.tcp_clients(), 1u);  // the writer still holds its half

    // Overwriting the link releases its sending side too, which ends the writer. Until then the
    // simulator counts the client as connected.
    link = Link{};
    EXPECT_TRUE(sim.wait_for_tcp_clients(0, hang_limit));  // the radio saw the end of the stream
}

// The stop check must never cost bytes: a read that completes as the check comes due keeps them.
TEST_F(TcpLink, FrequentStopChecksLoseNoFrames) {
    TcpLinkOptions busy;
    busy.idle_check = 1ms;
    Link link = connect(busy);
    ASSERT_TRUE(sim.wait_for_tcp_clients(1, hang_limit));
    // The frame's number travels in its two bytes, high byte first, so 2999 is sent as 0x0B 0xB7.
    // The pauses add up to at least 3000 × 200 µs = 0.6 s, which spans hundreds of checks at 1 ms.
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i) {
        sim.send_frame(Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
        // Spreads the frames over many stop checks, so that reads end at every point of one.
        std::this_thread::sleep_for(200us);
    }
    // Stops at the first wrong frame: after a lost one all later numbers would be shifted and fail
    // as well.
    for (int i = 0; i < count; ++i) {
        auto event = next_event(link.incoming, hang_limit);
        ASSERT_EQ(event, LinkEvent(Frame{{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}}))
            << "frame " << i;
    }
    finish(link);
}

TEST(TcpOpen, RefusedConnectionGivesTheSystemsText) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system pick a free port. getsockname then tells which one it was, in network
    // byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // bound once, nobody listens now
    auto link = open("127.0.0.1", ntohs(addr.sin_port));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "Connection refused");
}

TEST(TcpOpen, ANameNobodyKnowsIsSaidInWords) {
    // The top-level name .invalid is reserved and never resolves, so this can't reach a real host.
    auto link = open("nosuch.invalid", 4403);
    ASSERT_FALSE(link);
    // Offline, the name server may not answer at all instead of saying there is no such name.
    const std::string message = link.error().message();
    EXPECT_TRUE(message ==
                    "Nothing named nosuch.invalid was found on the network: check the name, or use the radio's IP address" ||
                message == "Couldn't look up nosuch.invalid: no name server answered. Is this computer online?")
        << message;
}

// A listener whose accept queue is full: new connection attempts get no answer at all.
class FullBacklog {
public:
    // Even with a backlog of 0 the system may take a connection or more into the queue, so it is
    // filled by trial. If all 64 attempts get an answer, full() stays false and the test must not
    // go on.
    FullBacklog() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Connect until one attempt hangs; it and those before it fill the queue.
        for (int i = 0; i < 64; ++i) {
            // Non-blocking, so that connect returns at once and the poll decides. A blocking
            // connect would hang right here on the attempt the loop is looking for.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            // The sockets stay open until the destructor, which keeps the queue full while a test
            // uses it.
            clients_.push_back(c);
            pollfd p{c, POLLOUT, 0};
            // A result of 0 means that the attempt neither succeeded nor failed within 100 ms.
            if (::poll(&p, 1, 100) == 0) {
                full_ = true;
                break;
            }
        }
    }
    ~FullBacklog() {
        for (int c : clients_) ::close(c);
        ::close(listener_);
    }
    bool full() const { return full_; }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
    bool full_ = false;
};

TEST(TcpOpen, GivesUpAfterTheTimeLimitAgainstAListenerThatNeverAccepts) {
    FullBacklog backlog;
    // With room in the queue the open could succeed, and the time limit would go untested.
    ASSERT_TRUE(backlog.full());
    TcpLinkOptions options;
    options.connect_limit = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto link = open("127.0.0.1", backlog.port(), options);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "Timed out reaching 127.0.0.1:" + std::to_string(backlog.port()));
    // The lower bound shows that the limit itself ended the attempt, not an earlier error.
    EXPECT_GE(took, 200ms);
    // The system's own attempt would last minutes (six SYN retries).
    EXPECT_LT(took, hang_limit);
}

}  // namespace
