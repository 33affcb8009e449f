// The simulated radio seen from a plain client that frames and parses with libprotobuf.
#include "simulated_radio.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

using namespace zorvi::sim;
using namespace std::chrono_literals;
namespace pb = ::meshtastic;

namespace {

// The low half of this number, 2c3d, shows up again in the default name "Meshtastic 2c3d", which
// the remote set test expects to find untouched. Changing the number means changing that name too.
constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000002;

// One end of the stream: writes framed ToRadio and takes FromRadio frames and console text apart.
class Client {
public:
    // The new socket passes straight into the returned Client, whose destructor closes it. A
    // failed connect is recorded without stopping the test, and the later reads then come back
    // empty.
    static Client tcp(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return Client(fd);
    }

    // The terminal must be raw before any frame passes. In its usual mode the line discipline
    // holds input until a newline, translates line ends and acts on control bytes, which would
    // corrupt binary frames. O_NOCTTY keeps the port from becoming the test process's controlling
    // terminal.
    static Client pty(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
        return Client(fd);
    }

    // The descriptor has one owner: the moved-from client is left with -1, so its destructor
    // closes nothing. Declaring this constructor also rules out copies, which would close the same
    // descriptor twice. The texts and frames already collected in console and seen stay behind.
    Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Puts four bytes ahead of the message: the two start markers, then the body length as 16 bits
    // with the high byte first. A body of 300 bytes is 0x012c, so its header is 94 c3 01 2c. The
    // body has to stay below 65536 bytes for the length to hold it.
    void send(const pb::ToRadio& m) {
        std::string body = m.SerializeAsString();
        std::string wire = {'\x94', '\xc3', static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
        wire += body;
        // A short write counts as a failure, since the rest is not sent later. The assertion
        // leaves this method only; the calling test goes on.
        ASSERT_EQ(::write(fd_, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }

    void want_config(std::uint32_t id) {
        pb::ToRadio m;
        m.set_want_config_id(id);
        send(m);
    }

    void send_packet(const pb::MeshPacket& p) {
        pb::ToRadio m;
        *m.mutable_packet() = p;
        send(m);
    }

    // The next frame, with whatever console text came before it; none after 5 s.
    std::optional<pb::FromRadio> next() {
        // Buffered frames are handed out before the descriptor is polled, because one read may
        // bring several frames and polling first could wait for bytes that are already here. The
        // time limit starts afresh with each poll, so console text that trickles in without a
        // whole frame prolongs the wait.
        for (;;) {
            if (auto frame = take_frame()) {
                auto m = parse_from_radio(*frame);
                // The empty result of a failed parse is returned as it is, so a loop over next()
                // ends here just as it does on a timeout.
                EXPECT_TRUE(m) << "a frame libprotobuf cannot parse";
                return m;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // End of stream and read errors also give no frame. The shutdown test relies on this
            // to see that its connection was closed.
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads frames until one satisfies `done`; every frame read is kept in `seen`.
    template <class Pred>
    std::optional<pb::FromRadio> until(Pred done) {
        // The matching frame is kept too, so after a handshake the last element of seen is the
        // completion frame. The list grows over successive calls, while frames read through next()
        // directly are not added to it.
        while (auto m = next()) {
            seen.push_back(*m);
            if (done(*m)) return m;
        }
        return std::nullopt;
    }

    std::string console;
    std::vector<pb::FromRadio> seen;

private:
    explicit Client(int fd) : fd_(fd) {}

    // Separates one frame from the text around it and leaves an unfinished frame in the buffer, so
    // that next() can append more bytes and try again. Bytes passed to console are erased at once
    // and so are not counted twice on a retry.
    std::optional<Bytes> take_frame() {
        for (;;) {
            auto start = buf_.find('\x94');
            // Without a marker, find gives npos and substr takes the whole buffer, so everything
            // is text. With "ab" before the marker, "ab" moves to console and the marker becomes
            // byte 0.
            console += buf_.substr(0, start);
            buf_.erase(0, start == std::string::npos ? buf_.size() : start);
            // The marker stays at the front until its whole header is here, so even a stray marker
            // byte is held back until three more bytes follow it.
            if (buf_.size() < 4) return std::nullopt;
            if (buf_[1] != '\xc3') {
                // A lone first marker is ordinary text. Dropping just this byte lets the search go
                // on right behind it, so a real header starting at the next byte is still found.
                console += buf_[0];
                buf_.erase(0, 1);
                continue;
            }
            // The bytes go through an unsigned type because char may be signed: a low byte of 0x80
            // would otherwise widen to a negative number and spoil the length. Bytes 01 2c give 1
            // * 256 + 44 = 300.
            std::size_t len = std::size_t{static_cast<std::uint8_t>(buf_[2])} << 8 | static_cast<std::uint8_t>(buf_[3]);
            // Nothing is erased before the full body has arrived; the header is simply read again
            // on the next attempt.
            if (buf_.size() < 4 + len) return std::nullopt;
            Bytes frame(buf_.begin() + 4, buf_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
            buf_.erase(0, 4 + len);
            return frame;
        }
    }

    // Owned by this object; -1 means there is nothing to close.
    int fd_ = -1;
    std::string buf_;
};

// The radio's own node is kept apart in the model, so n counts the other nodes only. With n = 3
// the handshake reports a node count of 4.
RadioModel with_nodes(std::size_t n) {
    auto m = RadioModel::standard(own);
    m.nodes = make_nodes(n);
    return m;
}

// The sender is left unset. The caller picks the id, which must differ between packets of one test
// and not be zero, because answers are matched by it.
pb::MeshPacket packet_to(std::uint32_t to, std::uint32_t id, bool want_ack) {
    pb::MeshPacket p;
    p.set_to(to);
    p.set_id(id);
    p.set_want_ack(want_ack);
    p.set_hop_limit(3);
    p.mutable_decoded()->set_portnum(pb::TEXT_MESSAGE_APP);
    p.mutable_decoded()->set_payload("hello");
    return p;
}

// A packet for the own radio asks for no acknowledgement and is not marked as encrypted, while one
// for another node is both. That is why a remote set gets a routing answer even with want_response
// false, and a local set does not.
pb::MeshPacket admin_packet(std::uint32_t to, std::uint32_t id, const pb::AdminMessage& m, bool want_response) {
    pb::MeshPacket p;
    p.set_to(to);
    p.set_id(id);
    p.set_want_ack(to != own);
    p.set_pki_encrypted(to != own);
    p.mutable_decoded()->set_portnum(pb::ADMIN_APP);
    p.mutable_decoded()->set_payload(m.SerializeAsString());
    p.mutable_decoded()->set_want_response(want_response);
    return p;
}

// The packet answering `id`, if the client's frames hold one.
bool answers(const pb::FromRadio& m, std::uint32_t id) {
    // An unset request_id reads as 0, so looking for id 0 would match packets that answer nothing.
    // Packets without a decoded part are passed over.
    return m.has_packet() && m.packet().has_decoded() && m.packet().decoded().request_id() == id;
}

// The port number is checked as well as the parse, because an empty or unrelated payload can parse
// into a Routing whose error reason reads as NONE and would look like a successful
// acknowledgement.
pb::Routing routing_of(const pb::MeshPacket& p) {
    pb::Routing r;
    EXPECT_EQ(p.decoded().portnum(), pb::ROUTING_APP);
    EXPECT_TRUE(r.ParseFromString(p.decoded().payload()));
    return r;
}

// A wrong port or a failed parse is recorded but the message is still returned, so the caller's
// own checks run on whatever was filled in.
pb::AdminMessage admin_of(const pb::MeshPacket& p) {
    pb::AdminMessage a;
    EXPECT_EQ(p.decoded().portnum(), pb::ADMIN_APP);
    EXPECT_TRUE(a.ParseFromString(p.decoded().payload()));
    return a;
}

struct HandshakeCase {
    const char* name;
    Transport transport;
    std::uint32_t config_id;
    // Counts the frames for other nodes only; the own node's frame comes on top of it.
    std::size_t node_frames;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, SendsTheWholeConfigurationInOrderWithIncreasingIds) {
    const auto& c = GetParam();
    SimulatedRadio radio(with_nodes(3));
    auto client = c.transport == Transport::tcp ? Client::tcp(radio.listen_tcp()) : Client::pty(radio.open_pty());
    client.want_config(c.config_id);
    ASSERT_TRUE(client.until([](const pb::FromRadio& m) { return m.has_config_complete_id(); }));

    auto& seen = client.seen;
    std::vector<int> kinds;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(seen[i].id(), seen[i - 1].id());
        }
        // Runs of one kind shrink to a single entry, so eight channel frames become one kChannel.
        // The list then shows the order of the sections, and a section that is split or comes
        // twice shows up as an extra entry.
        if (kinds.empty() || kinds.back() != seen[i].payload_variant_case()) kinds.push_back(seen[i].payload_variant_case());
    }
    std::vector<int> expected = {pb::FromRadio::kMyInfo, pb::FromRadio::kNodeInfo, pb::FromRadio::kMetadata,
                                 pb::FromRadio::kChannel, pb::FromRadio::kConfig, pb::FromRadio::kModuleConfig};
    // Node info can appear twice in the list: once near the start for the own node, and again
    // after the module settings for the others. Without other nodes the second run is absent.
    if (c.node_frames > 0) expected.push_back(pb::FromRadio::kNodeInfo);
    expected.push_back(pb::FromRadio::kConfigCompleteId);
    EXPECT_EQ(kinds, expected);

    auto count = [&](int kind) {
        return std::count_if(seen.begin(), seen.end(), [&](auto& m) { return m.payload_variant_case() == kind; });
    };
    EXPECT_EQ(count(pb::FromRadio::kChannel), 8);
    EXPECT_EQ(count(pb::FromRadio::kConfig), 9);
    EXPECT_EQ(count(pb::FromRadio::kModuleConfig), 17);
    EXPECT_EQ(count(pb::FromRadio::kNodeInfo), static_cast<long>(1 + c.node_frames));
    EXPECT_EQ(seen.front().my_info().my_node_num(), own);
    // Three other nodes plus the own one. The count stays 4 even when the chosen config id leaves
    // the other nodes' frames out.
    EXPECT_EQ(seen.front().my_info().nodedb_count(), 4u);
    EXPECT_EQ(seen[1].node_info().num(), own);
    EXPECT_EQ(seen[2].metadata().firmware_version(), "2.6.11.60ec05e");
    EXPECT_EQ(seen.back().config_complete_id(), c.config_id);

    // Having read the last frame does not prove that the radio has recorded the handshake yet, so
    // the record is waited for before it is read.
    ASSERT_TRUE(radio.wait_for_handshakes(1, hang_limit));
    auto h = radio.handshakes().at(0);
    EXPECT_EQ(h.config_id, c.config_id);
    // Both sides count the completion frame, as until() keeps the frame that ended the read.
    EXPECT_EQ(h.frames, seen.size());
    EXPECT_LE(h.requested, h.began);
    EXPECT_LE(h.began, h.finished);
}

// Each transport runs with an ordinary id, which brings the three other nodes, and with
// no_nodes_nonce, which brings none of them.
INSTANTIATE_TEST_SUITE_P(Cases, Handshake,
                         ::testing::Values(HandshakeCase{"tcp", Transport::tcp, 0x80001234, 3},
                                           HandshakeCase{"pty", Transport::pty, 0x80001234, 3},
                                           HandshakeCase{"tcp_no_nodes", Transport::tcp, no_nodes_nonce, 0},
                                           HandshakeCase{"pty_no_nodes", Transport::pty, no_nodes_nonce, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedRadio, MadeNodesAreDistinctAndAThousandOfThemArrive) {
    SimulatedRadio radio(with_nodes(1000));
    auto nodes = radio.model().nodes;
    std::set<std::uint32_t> nums;
    std::set<std::string> names;
    for (auto& n : nodes) {
        nums.insert(n.num());
        names.insert(n.user().long_name());
        EXPECT_EQ(n.user().id(), node_id(n.num()));
    }
    EXPECT_EQ(nums.size(), 1000u);
    EXPECT_EQ(names.size(), 1000u);

    auto client = Client::tcp(radio.listen_tcp());
    client.want_config(0x8000abcd);
    ASSERT_TRUE(client.until([](const pb::FromRadio& m) { return m.has_config_complete_id(); }));
    // The leading 3 are my-info, the own node and metadata. With 8 channels, 9 config sections, 17
    // module sections, 1000 nodes and the completion frame, that makes 1038.
    EXPECT_EQ(client.seen.size(), 3u + 8 + 9 + 17 + 1000 + 1);
}

}  // namespace

namespace {

// What the client reads for one sent packet: the queue reports and the answer naming it, if any.
struct Reply {
    std::vector<pb::QueueStatus> queue;
    std::optional<pb::MeshPacket> answer;
};

// Collects what one packet causes, and suits only answers that are sent before the heartbeat's
// report. A delayed answer is not waited for and has to be read separately. The id must not be 0,
// which marks the end here.
Reply reply_to(Client& client, std::uint32_t id, std::size_t queue_reports) {
    Reply r;
    // A heartbeat after the packet: its queue report (id 0) marks the end of the packet's answers.
    pb::ToRadio beat;
    beat.mutable_heartbeat();
    client.send(beat);
    // The loop also ends when next() yields nothing, so a lost heartbeat report costs a timeout
    // rather than a hang. Frames that are neither queue reports nor the answer are dropped.
    while (auto m = client.next()) {
        if (m->has_queuestatus() && m->queuestatus().mesh_packet_id() == 0) break;
        if (m->has_queuestatus()) r.queue.push_back(m->queuestatus());
        if (answers(*m, id)) {
            EXPECT_FALSE(r.answer) << "two answers";
            r.answer = m->packet();
        }
    }
    // Checked here so that each caller also verifies how often the packet was queued, even where
    // it looks only at the answer.
    EXPECT_EQ(r.queue.size(), queue_reports);
    return r;
}

struct AckCase {
    const char* name;
    std::uint32_t to;
    // Stays in force for the destination, whereas the next field below covers one packet. This
    // difference decides what the second packet of the test must get.
    std::optional<std::pair<std::uint32_t, AckScript>> per_destination;
    std::optional<AckScript> next;
    bool want_ack;
    std::size_t queue_reports;
    // Empty when the packet must go unanswered.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> answer;  // sender, error reason
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class Acks : public ::testing::TestWithParam<AckCase> {};

TEST_P(Acks, AnswerAsScripted) {
    const auto& c = GetParam();
    SimulatedRadio radio(with_nodes(3));
    if (c.per_destination) radio.script_ack(c.per_destination->first, c.per_destination->second);
    if (c.next) radio.script_next_ack(*c.next);
    auto client = Client::tcp(radio.listen_tcp());
    client.send_packet(packet_to(c.to, 0x4001, c.want_ack));
    // Shows that the radio has taken the packet in, separately from whatever it answers.
    ASSERT_TRUE(radio.simulator().wait_for_received(1, hang_limit));
    auto r = reply_to(client, 0x4001, c.queue_reports);
    // As a radio does, its log names the packet it was handed, before any answer to it.
    EXPECT_NE(client.console.find("[Router] Enqueued local (id=0x00004001 "), std::string::npos) << client.console;
    for (auto& q : r.queue) {
        EXPECT_EQ(q.mesh_packet_id(), 0x4001u);
        EXPECT_EQ(q.res(), 0);
        EXPECT_EQ(q.maxlen(), 16u);
    }
    // The queue holds 16 packets: the first report has this one in it, leaving 15 free, and the
    // second comes after it has left. With retries more reports follow, and their free counts are
    // not checked.
    if (c.queue_reports >= 2) {
        EXPECT_EQ(r.queue[0].free(), 15u);
        EXPECT_EQ(r.queue[1].free(), 16u);
    }
    // Fatal, because the lines below dereference the answer.
    ASSERT_EQ(r.answer.has_value(), c.answer.has_value());
    if (!c.answer) return;
    EXPECT_EQ(r.answer->from(), c.answer->first);
    EXPECT_EQ(r.answer->to(), own);
    auto routing = routing_of(*r.answer);
    ASSERT_EQ(routing.variant_case(), pb::Routing::kErrorReason);
    // Compared as numbers because a script may use a code without a name in the enum, such as 77.
    EXPECT_EQ(static_cast<std::uint32_t>(routing.error_reason()), c.answer->second);

    // A next-packet script is used up; a destination's stays.
    client.send_packet(packet_to(c.to, 0x4003, true));
    auto again = reply_to(client, 0x4003, c.to == own ? 1 : 2);
    ASSERT_TRUE(again.answer);
    auto code = routing_of(*again.answer).error_reason();
    // With a destination script the second packet gets the same code again, for example 5. In the
    // other cases it gets a plain acknowledgement, even where the first packet was silenced or
    // wanted none.
    EXPECT_EQ(code, c.per_destination ? static_cast<pb::Routing_Error>(c.answer->second) : pb::Routing_Error_NONE);
}

// A scripted error without a sender comes from the own node, while one with a sender carries that
// node's number. silence(2) adds two queue reports to the usual two, hence 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, Acks,
    ::testing::Values(
        AckCase{"direct_ack_from_destination", remote, {}, {}, true, 2, {{remote, 0}}},
        AckCase{"broadcast_ack_from_own_node", broadcast_num, {}, {}, true, 2, {{own, 0}}},
        AckCase{"no_ack_wanted", remote, {}, {}, false, 2, {}},
        AckCase{"scripted_error_for_destination", remote, {{remote, AckScript::routing_error(5)}}, {}, true, 2, {{own, 5}}},
        AckCase{"unnamed_code_from_a_relay", remote, {{remote, AckScript::routing_error(77, 0x10000003)}}, {}, true, 2,
                {{0x10000003, 77}}},
        AckCase{"next_packet_silent_with_retries", remote, {}, AckScript::silence(2), true, 4, {}},
        AckCase{"next_packet_error", remote, {}, AckScript::routing_error(pb::Routing_Error_NO_CHANNEL, remote), true, 2,
                {{remote, 6}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedRadio, TextScriptsReadFromControlWords) {
    using Kind = TextScript::Kind;
    // An empty script means the word must be rejected. The cases require a code after error and
    // refused, above zero and with nothing behind it, and allow none after ack. Case matters as
    // well.
    const struct {
        const char* word;
        std::optional<std::pair<Kind, std::uint32_t>> script;
    } cases[] = {
        {"ack", {{Kind::ack, 0}}},
        {"silent", {{Kind::silent, 0}}},
        {"unconfirmed", {{Kind::unconfirmed, 0}}},
        {"repeated", {{Kind::repeated, 0}}},
        {"error:34", {{Kind::error, 34}}},
        {"refused:11", {{Kind::refused, 11}}},
        {"error", {}},
        {"error:", {}},
        {"error:0", {}},
        {"error:3x", {}},
        {"error:-1", {}},
        {"ack:1", {}},
        {"Ack", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto script = parse_text_script(c.word);
        ASSERT_EQ(script.has_value(), c.script.has_value());
        if (!script) continue;
        EXPECT_EQ(script->kind, c.script->first);
        EXPECT_EQ(script->code, c.script->second);
        EXPECT_EQ(script->delay.count(), 0);
    }
}

TEST(SimulatedRadio, TextMessagesTakeTheirScriptsInOrder) {
    using Kind = TextScript::Kind;
    SimulatedRadio radio(with_nodes(3));
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> held;
    // Takes over the waiting: a delayed answer is stored with its delay instead of being sent, so
    // the test can release it by hand without spending the 1.5 seconds.
    radio.run_delays_with([&](std::chrono::milliseconds d, std::function<void()> send) { held.push_back({d, send}); });
    radio.script_text_messages({{Kind::refused, 11}, {Kind::error, 34}, {Kind::unconfirmed}, {Kind::repeated},
                                {Kind::silent}, {Kind::ack, 0, 1500ms}});
    auto client = Client::tcp(radio.listen_tcp());
    // One row for each packet, in the order of the scripts. A refused packet gets a single report
    // carrying the error code and no routing answer; the others are queued and get two. The sixth
    // row expects no answer because its acknowledgement is being held.
    const struct {
        std::uint32_t to;
        std::size_t queue_reports;
        std::int32_t res;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> answer;  // sender, error reason
    } cases[] = {
        {remote, 1, 11, {}},
        {remote, 2, 0, {{own, 34}}},
        {broadcast_num, 2, 0, {{own, pb::Routing_Error_MAX_RETRANSMIT}}},
        {remote, 2, 0, {{own, 0}}},
        {remote, 2, 0, {}},
        {remote, 2, 0, {}},  // held for its delay
        {remote, 2, 0, {{remote, 0}}},  // the scripts are used up
    };
    // Ids rise by two for each row, so the sixth packet, whose answer is held, has 0x5001 + 2 * 5
    // = 0x500b.
    std::uint32_t id = 0x5001;
    for (const auto& c : cases) {
        SCOPED_TRACE(id);
        client.send_packet(packet_to(c.to, id, true));
        auto r = reply_to(client, id, c.queue_reports);
        ASSERT_FALSE(r.queue.empty());
        EXPECT_EQ(r.queue[0].res(), c.res);
        ASSERT_EQ(r.answer.has_value(), c.answer.has_value());
        if (c.answer) {
            EXPECT_EQ(r.answer->from(), c.answer->first);
            EXPECT_EQ(static_cast<std::uint32_t>(routing_of(*r.answer).error_reason()), c.answer->second);
        }
        id += 2;
    }
    // Only the script with a delay may go through the hook; the other answers were sent directly.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].first, 1500ms);
    held[0].second();
    // The held answer must still name its original packet, although a later packet has been
    // answered in the meantime.
    auto late = client.until([](const pb::FromRadio& m) { return answers(m, 0x500b); });
    ASSERT_TRUE(late);
    EXPECT_EQ(late->packet().from(), remote);
    EXPECT_EQ(routing_of(late->packet()).error_reason(), pb::Routing_Error_NONE);
}

TEST(SimulatedRadio, HeartbeatGetsAQueueReport) {
    SimulatedRadio radio;
    auto client = Client::tcp(radio.listen_tcp());
    pb::ToRadio beat;
    beat.mutable_heartbeat();
    client.send(beat);
    auto m = client.next();
    ASSERT_TRUE(m && m->has_queuestatus());
    EXPECT_EQ(m->queuestatus().mesh_packet_id(), 0u);
    EXPECT_EQ(m->queuestatus().free(), 16u);
}

class Admin : public ::testing::Test {
protected:
    SimulatedRadio radio{with_nodes(3)};
    // Declared after the radio because members are initialised in order: the radio has to be
    // listening before this connects, and the client is closed before the radio is destroyed.
    Client client = Client::tcp(radio.listen_tcp());
    std::uint32_t next_id = 0x5001;

    void SetUp() override { radio.add_admin_node(remote); }

    // Sends one admin request and returns the packet that answers it.
    std::optional<pb::MeshPacket> ask(std::uint32_t to, const pb::AdminMessage& m, bool want_response) {
        // The counter is raised before it is used, so the first request has id 0x5003. Fresh ids
        // keep an earlier answer from being taken for this one.
        auto id = next_id += 2;
        client.send_packet(admin_packet(to, id, m, want_response));
        // The own radio reports once for a packet it handles itself, while a packet to another
        // node gives two reports.
        return reply_to(client, id, to == own ? 1 : 2).answer;
    }

    // The key is read from the message's passkey field; the session key section of the config only
    // shows which kind of answer it is. Without an answer an empty string comes back, and the
    // failure is already recorded.
    std::string fetch_key(std::uint32_t to) {
        pb::AdminMessage m;
        m.set_get_config_request(pb::AdminMessage_ConfigType_SESSIONKEY_CONFIG);
        auto answer = ask(to, m, true);
        EXPECT_TRUE(answer);
        if (!answer) return {};
        auto a = admin_of(*answer);
        EXPECT_TRUE(a.get_config_response().has_sessionkey());
        return a.session_passkey();
    }

    pb::AdminMessage set_owner(const std::string& name, const std::string& key) {
        pb::AdminMessage m;
        m.set_session_passkey(key);
        m.mutable_set_owner()->set_long_name(name);
        return m;
    }
};

TEST_F(Admin, GetsAreAnsweredWithThePayloadAndThePasskey) {
    struct Case {
        const char* name;
        std::function<void(pb::AdminMessage&)> request;
        std::function<void(const pb::AdminMessage&)> check;
    };
    // Channel requests carry the index plus one: 1 asks for index 0, the primary channel, and 8
    // asks for index 7, the last of the eight.
    const Case cases[] = {
        {"owner", [](auto& m) { m.set_get_owner_request(true); },
         [](auto& a) { EXPECT_EQ(a.get_owner_response().id(), node_id(own)); }},
        {"lora", [](auto& m) { m.set_get_config_request(pb::AdminMessage_ConfigType_LORA_CONFIG); },
         [](auto& a) { EXPECT_EQ(a.get_config_response().lora().hop_limit(), 3u); }},
        {"telemetry", [](auto& m) { m.set_get_module_config_request(pb::AdminMessage_ModuleConfigType_TELEMETRY_CONFIG); },
         [](auto& a) { EXPECT_TRUE(a.get_module_config_response().has_telemetry()); }},
        {"channel 1", [](auto& m) { m.set_get_channel_request(1); },
         [](auto& a) { EXPECT_EQ(a.get_channel_response().role(), pb::Channel_Role_PRIMARY); }},
        {"channel 8", [](auto& m) { m.set_get_channel_request(8); },
         [](auto& a) { EXPECT_EQ(a.get_channel_response().index(), 7); }},
        {"metadata", [](auto& m) { m.set_get_device_metadata_request(true); },
         [](auto& a) { EXPECT_EQ(a.get_device_metadata_response().hw_model(), pb::HELTEC_V3); }},
        {"canned", [](auto& m) { m.set_get_canned_message_module_messages_request(true); },
         [](auto& a) { EXPECT_EQ(a.get_canned_message_module_messages_response(), "Hi|On my way|Call me"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::AdminMessage m;
        c.request(m);
        auto answer = ask(own, m, true);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->from(), own);
        auto a = admin_of(*answer);
        EXPECT_EQ(a.session_passkey(), radio.admin_key(own));
        EXPECT_EQ(a.session_passkey().size(), 8u);
        c.check(a);
    }
}

TEST_F(Admin, LocalSetIsAppliedAndAcknowledgedWhenAnAnswerIsWanted) {
    // No answer is wanted here, so an empty result is the expected outcome; the model shows that
    // the name was set all the same.
    EXPECT_FALSE(ask(own, set_owner("Base camp", ""), false));
    EXPECT_EQ(radio.model().self.user().long_name(), "Base camp");
    auto ack = ask(own, set_owner("Summit", ""), true);
    ASSERT_TRUE(ack);
    EXPECT_EQ(routing_of(*ack).error_reason(), pb::Routing_Error_NONE);
    EXPECT_EQ(radio.model().self.user().long_name(), "Summit");
}

TEST_F(Admin, SetsInsideAnEditTakeEffectAtItsCommitAndEveryMessageIsLogged) {
    auto edit = [&](bool begin) {
        pb::AdminMessage m;
        if (begin) m.set_begin_edit_settings(true);
        else m.set_commit_edit_settings(true);
        auto ack = ask(own, m, true);
        ASSERT_TRUE(ack);
        EXPECT_EQ(routing_of(*ack).error_reason(), pb::Routing_Error_NONE);
    };
    // A missing answer gives 0, which differs from the limits expected below (3, 5 and 6), so it
    // cannot pass for a correct one.
    auto hop_limit = [&] {
        pb::AdminMessage m;
        m.set_get_config_request(pb::AdminMessage_ConfigType_LORA_CONFIG);
        auto answer = ask(own, m, true);
        return answer ? admin_of(*answer).get_config_response().lora().hop_limit() : 0u;
    };
    // Starts from the present LoRa section, entry 5 of the config list, and changes one field. A
    // message holding just the hop limit would carry defaults in the other LoRa fields.
    auto set_hop_limit = [&](std::uint32_t n) {
        pb::AdminMessage m;
        *m.mutable_set_config() = radio.model().config[5];
        m.mutable_set_config()->mutable_lora()->set_hop_limit(n);
        ASSERT_TRUE(ask(own, m, true));
    };

    edit(true);
    set_hop_limit(5);
    // A get during the edit still reads the old value, although the set before it has been
    // acknowledged.
    EXPECT_EQ(hop_limit(), 3u);
    EXPECT_TRUE(ask(own, set_owner("Held", ""), true));
    EXPECT_NE(radio.model().self.user().long_name(), "Held");
    edit(false);
    EXPECT_EQ(hop_limit(), 5u);
    EXPECT_EQ(radio.model().self.user().long_name(), "Held");
    set_hop_limit(6);
    EXPECT_EQ(hop_limit(), 6u);

    std::vector<std::string> names;
    for (const auto& r : radio.admin_log()) {
        EXPECT_EQ(r.to, own);
        names.push_back(admin_variant_name(r.message));
    }
    // The log follows the order of arrival, not of effect: both sets stand before the commit that
    // applies them, and the gets made by hop_limit() are listed too.
    EXPECT_EQ(names, (std::vector<std::string>{"begin_edit_settings", "set_config", "get_config_request", "set_owner",
                                               "commit_edit_settings", "get_config_request", "set_config",
                                               "get_config_request"}));
}

TEST_F(Admin, RemoteSetNeedsTheKeyTheNodeHandedOut) {
    // The empty key is refused before any key has been fetched. An answer comes although none was
    // asked for, since packets to other nodes want an acknowledgement.
    EXPECT_EQ(routing_of(*ask(remote, set_owner("x", ""), false)).error_reason(), pb::Routing_Error_ADMIN_BAD_SESSION_KEY);

    auto key = fetch_key(remote);
    EXPECT_EQ(key, radio.admin_key(remote));
    auto ack = ask(remote, set_owner("Hilltop", key), false);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->from(), remote);
    EXPECT_EQ(routing_of(*ack).error_reason(), pb::Routing_Error_NONE);

    // An expired key is refused until the new one is fetched.
    radio.expire_admin_key(remote);
    EXPECT_EQ(routing_of(*ask(remote, set_owner("again", key), false)).error_reason(),
              pb::Routing_Error_ADMIN_BAD_SESSION_KEY);
    auto fresh = fetch_key(remote);
    EXPECT_NE(fresh, key);
    EXPECT_EQ(routing_of(*ask(remote, set_owner("again", fresh), false)).error_reason(), pb::Routing_Error_NONE);

    pb::AdminMessage get;
    get.set_get_owner_request(true);
    EXPECT_EQ(admin_of(*ask(remote, get, true)).get_owner_response().long_name(), "again");
    // The remote changes must land on the remote node alone, so the own radio keeps its default
    // name.
    EXPECT_EQ(radio.model().self.user().long_name(), "Meshtastic 2c3d");
}

TEST_F(Admin, RemoteAnswersCanBeForgedOrWithoutAKey) {
    radio.withhold_admin_key(remote, true);
    // The node still answers the request; only the passkey in the answer is empty.
    EXPECT_EQ(fetch_key(remote), "");
    radio.withhold_admin_key(remote, false);

    radio.forge_admin_answers(remote, 0x10000003);
    pb::AdminMessage get;
    get.set_get_owner_request(true);
    auto answer = ask(remote, get, true);
    ASSERT_TRUE(answer);
    // Only the sender number is forged. The content still describes the remote node, as the owner
    // id below shows, so a client has to compare the sender to notice.
    EXPECT_EQ(answer->from(), 0x10000003u);
    EXPECT_TRUE(answer->pki_encrypted());
    EXPECT_EQ(admin_of(*answer).get_owner_response().id(), node_id(remote));
}

TEST_F(Admin, ASilentNodeOnlyGetsItsPacketQueued) {
    pb::AdminMessage get;
    get.set_get_owner_request(true);
    // The silence drops the answer but not the queue reports: reply_to() still expects two for the
    // remote node and one for the own radio.
    for (auto node : {remote, own}) {
        radio.script_ack(node, AckScript::silence());
        EXPECT_FALSE(ask(node, get, true));
    }
    radio.clear_ack_scripts();
    EXPECT_TRUE(ask(own, get, true));
}

TEST_F(Admin, ChosenRequestKindsOfTheOwnRadioAreRefusedOrIgnored) {
    // The hook is asked about each request kind. An empty result leaves the usual answer in place,
    // as the canned messages show below.
    radio.script_admin_answers(own, [](const pb::AdminMessage& m) -> std::optional<AckScript> {
        if (m.has_get_owner_request()) return AckScript::routing_error(pb::Routing_Error_NO_RESPONSE);
        if (m.has_get_ringtone_request()) return AckScript::silence();
        return std::nullopt;
    });
    pb::AdminMessage owner, ringtone, canned;
    owner.set_get_owner_request(true);
    ringtone.set_get_ringtone_request(true);
    canned.set_get_canned_message_module_messages_request(true);
    auto refused = ask(own, owner, true);
    ASSERT_TRUE(refused);
    EXPECT_EQ(routing_of(*refused).error_reason(), pb::Routing_Error_NO_RESPONSE);
    EXPECT_FALSE(ask(own, ringtone, true));
    auto answered = ask(own, canned, true);
    ASSERT_TRUE(answered);
    EXPECT_EQ(admin_of(*answered).get_canned_message_module_messages_response(), "Hi|On my way|Call me");
}

// The radio over TCP and its serial port at once, with actions that take effect at once.
class DeviceActions : public ::testing::Test {
protected:
    SimulatedRadio radio{with_nodes(3)};
    std::uint16_t port = radio.listen_tcp();
    Client client = Client::tcp(port);
    Client serial = Client::pty(radio.open_pty());

    void SetUp() override {
        radio.set_action_delay(0ms);
        // connect() can return before the radio has accepted the connection. Without this wait, a
        // later wait for zero clients could succeed before the link was ever counted.
        ASSERT_TRUE(radio.simulator().wait_for_tcp_clients(1, hang_limit));
    }

    // Sends over TCP and reads nothing back, so the caller has to wait for the effect. The fixed
    // id can be repeated because no answer is matched against it.
    void act(const std::function<void(pb::AdminMessage&)>& set) {
        pb::AdminMessage m;
        set(m);
        client.send_packet(admin_packet(own, 0x6001, m, false));
    }
};

TEST_F(DeviceActions, ARestartDropsTheTcpLinkReportsOnSerialAndAnswersTheNextHandshake) {
    act([](auto& m) { m.set_reboot_seconds(5); });
    ASSERT_TRUE(serial.until([](const pb::FromRadio& m) { return m.rebooted(); }));
    ASSERT_TRUE(radio.simulator().wait_for_tcp_clients(0, hang_limit));
    // The closed link ends this read once the remaining frames have been taken, so it does not
    // have to run into the timeout.
    EXPECT_FALSE(client.until([](const pb::FromRadio& m) { return m.rebooted(); })) << "the TCP client heard the report";
    EXPECT_TRUE(radio.powered());

    // The same port is used again, so the listener has to outlive the restart while the old
    // connection does not.
    auto fresh = Client::tcp(port);
    fresh.want_config(42);
    EXPECT_TRUE(fresh.until([](const pb::FromRadio& f) { return f.config_complete_id() == 42u; }));
}

TEST(SimulatedRadio, ActionsWaitTheSecondsTheyAskForUnlessADelayIsGiven) {
    SimulatedRadio radio;
    auto client = Client::tcp(radio.listen_tcp());
    ASSERT_TRUE(radio.simulator().wait_for_tcp_clients(1, hang_limit));
    radio.set_action_delay(300ms);
    pb::AdminMessage m;
    m.set_reboot_seconds(600);
    // Taken before the request is sent, so the measured time can only be longer than the delay
    // itself. The request asks for 600 seconds, so a drop within 10 s shows that the given delay
    // replaced it.
    const auto asked = Clock::now();
    client.send_packet(admin_packet(own, 0x7001, m, false));
    ASSERT_TRUE(radio.simulator().wait_for_tcp_clients(0, 10s));
    EXPECT_GE(Clock::now() - asked, 300ms);
}

TEST_F(DeviceActions, AShutdownStaysOffUntilPoweredOn) {
    act([](auto& m) { m.set_shutdown_seconds(5); });
    ASSERT_TRUE(radio.simulator().wait_for_tcp_clients(0, hang_limit));
    EXPECT_FALSE(radio.powered());
    // Connections are closed as they come, and the serial port hears nothing.
    auto refused = Client::tcp(port);
    EXPECT_FALSE(refused.next());
    serial.want_config(7);
    // Two messages: the shutdown request and this want_config. Powering on before the second had
    // been taken in could let it be answered as a normal request.
    ASSERT_TRUE(radio.simulator().wait_for_received(2, hang_limit));

    // The first thing the serial port hears is the start-up, not an answer from while it was off.
    radio.power_on();
    // Uses next() rather than until(), which would skip over a wrong first frame unnoticed.
    auto first = serial.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->rebooted());
    serial.want_config(8);
    EXPECT_TRUE(serial.until([](const pb::FromRadio& m) { return m.config_complete_id() == 8u; }));
    auto back = Client::tcp(port);
    back.want_config(9);
    EXPECT_TRUE(back.until([](const pb::FromRadio& m) { return m.config_complete_id() == 9u; }));
}

TEST_F(DeviceActions, ResetsPutBackTheStandardSettingsAndClearTheNodes) {
    struct Case {
        const char* name;
        std::function<void(pb::AdminMessage&)> action;
        bool settings_reset, nodes_cleared, restarts;
    };
    const Case cases[] = {
        {"factory_reset_config", [](auto& m) { m.set_factory_reset_config(1); }, true, false, true},
        {"factory_reset_device", [](auto& m) { m.set_factory_reset_device(1); }, true, true, true},
        {"nodedb_reset", [](auto& m) { m.set_nodedb_reset(true); }, false, true, false},
    };
    const auto standard = RadioModel::standard(own);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from the same changed state, so no case depends on what the previous
        // reset left behind.
        radio.edit_model([](RadioModel& m) {
            m.nodes = make_nodes(3);
            m.config[5].mutable_lora()->set_hop_limit(7);
            m.channels[1].set_role(pb::Channel_Role_SECONDARY);
            m.module_config[0].mutable_mqtt()->set_enabled(true);
        });
        pb::AdminMessage m;
        c.action(m);
        const auto logged = radio.admin_log().size();
        // Goes over serial because a restart drops the TCP link, which would leave the later
        // rounds without a connection.
        serial.send_packet(admin_packet(own, 0x6001, m, false));
        ASSERT_TRUE(radio.wait_for_admin_log(logged + 1, hang_limit));
        if (c.restarts) {
            // Reading the restart report here also uses it up, so a later round cannot mistake it
            // for its own.
            ASSERT_TRUE(serial.until([](const pb::FromRadio& f) { return f.rebooted(); }));
        }
        const auto after = radio.model();
        EXPECT_EQ(after.nodes.empty(), c.nodes_cleared);
        // Protobuf messages have no equality operator, so the four changed or related parts are
        // compared by their serialized bytes. After nodedb_reset they must still differ from the
        // standard, which shows that the changed settings survived.
        const bool same_settings = after.config.size() == standard.config.size() &&
                                   after.config[5].SerializeAsString() == standard.config[5].SerializeAsString() &&
                                   after.channels[1].SerializeAsString() == standard.channels[1].SerializeAsString() &&
                                   after.module_config[0].SerializeAsString() == standard.module_config[0].SerializeAsString();
        EXPECT_EQ(same_settings, c.settings_reset);
    }
}

TEST_F(DeviceActions, TheClockAndTheUpdateModeAreKept) {
    act([](auto& m) { m.set_set_time_only(1767225600u); });
    act([](auto& m) { m.set_enter_dfu_mode_request(true); });
    // Each is logged and kept under the same hold of the radio's lock.
    ASSERT_TRUE(radio.wait_for_admin_log(2, hang_limit));
    EXPECT_EQ(radio.model().time_set, 1767225600u);
    EXPECT_TRUE(radio.model().dfu_mode);
    EXPECT_TRUE(radio.powered());
}

TEST(SimulatedRadio, InjectedTrafficArrivesInOrderWithConsoleTextBetweenFrames) {
    SimulatedRadio radio(with_nodes(3));
    auto client = Client::tcp(radio.listen_tcp());
    // The injections go to connected clients, and connect() alone does not show that the radio has
    // accepted this one.
    ASSERT_TRUE(radio.simulator().wait_for_tcp_clients(1, hang_limit));

    auto text = radio.inject_text(remote, broadcast_num, 0, "hi all");
    radio.inject_console("INFO  | 12:00:00 [Router] Received routing\r\n");
    auto reaction = radio.inject_reaction(remote, own, 0, text, "👍");
    pb::Position pos;
    pos.set_latitude_i(523700000);
    radio.inject_position(remote, pos);
    pb::Telemetry tel;
    tel.mutable_device_metrics()->set_battery_level(55);
    radio.inject_telemetry(remote, tel);
    radio.inject_rebooted();
    pb::LogRecord log;
    log.set_source("Router");
    log.set_message("hello");
    radio.inject_log_record(log);

    std::vector<pb::FromRadio> got;
    // Seven injections give six frames, because the console line is not a frame; next() collects
    // it on the way to the following one.
    for (int i = 0; i < 6; ++i) {
        auto m = client.next();
        ASSERT_TRUE(m);
        if (i > 0) {
            EXPECT_GT(m->id(), got.back().id());
        }
        got.push_back(*m);
    }
    EXPECT_EQ(got[0].packet().id(), text);
    EXPECT_EQ(got[0].packet().decoded().payload(), "hi all");
    EXPECT_EQ(got[0].packet().to(), broadcast_num);
    EXPECT_TRUE(got[0].packet().has_rx_time());
    // The text has to come through whole, with its line end, and without a byte of the frames on
    // either side.
    EXPECT_EQ(client.console, "INFO  | 12:00:00 [Router] Received routing\r\n");
    EXPECT_EQ(got[1].packet().id(), reaction);
    EXPECT_EQ(got[1].packet().decoded().reply_id(), text);
    // Here the emoji field is a flag that marks the text as a reaction, while reply_id names the
    // message it belongs to.
    EXPECT_EQ(got[1].packet().decoded().emoji(), 1u);
    EXPECT_EQ(got[2].packet().decoded().portnum(), pb::POSITION_APP);
    pb::Telemetry back;
    ASSERT_TRUE(back.ParseFromString(got[3].packet().decoded().payload()));
    EXPECT_EQ(back.device_metrics().battery_level(), 55u);
    EXPECT_TRUE(got[4].rebooted());
    EXPECT_EQ(got[5].log_record().message(), "hello");
}

}  // namespace
