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

using namespace zorvi::sim;
using namespace std::chrono_literals;
namespace pb = ::meshtastic;

namespace {

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000002;

// One end of the stream: writes framed ToRadio and takes FromRadio frames and console text apart.
class Client {
public:
    static Client tcp(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return Client(fd);
    }

    static Client pty(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
        return Client(fd);
    }

    Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    void send(const pb::ToRadio& m) {
        std::string body = m.SerializeAsString();
        std::string wire = {'\x94', '\xc3', static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
        wire += body;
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
        for (;;) {
            if (auto frame = take_frame()) {
                auto m = parse_from_radio(*frame);
                EXPECT_TRUE(m) << "a frame libprotobuf cannot parse";
                return m;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads frames until one satisfies `done`; every frame read is kept in `seen`.
    template <class Pred>
    std::optional<pb::FromRadio> until(Pred done) {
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

    std::optional<Bytes> take_frame() {
        for (;;) {
            auto start = buf_.find('\x94');
            console += buf_.substr(0, start);
            buf_.erase(0, start == std::string::npos ? buf_.size() : start);
            if (buf_.size() < 4) return std::nullopt;
            if (buf_[1] != '\xc3') {
                console += buf_[0];
                buf_.erase(0, 1);
                continue;
            }
            std::size_t len = std::size_t{static_cast<std::uint8_t>(buf_[2])} << 8 | static_cast<std::uint8_t>(buf_[3]);
            if (buf_.size() < 4 + len) return std::nullopt;
            Bytes frame(buf_.begin() + 4, buf_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
            buf_.erase(0, 4 + len);
            return frame;
        }
    }

    int fd_ = -1;
    std::string buf_;
};

RadioModel with_nodes(std::size_t n) {
    auto m = RadioModel::standard(own);
    m.nodes = make_nodes(n);
    return m;
}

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
    return m.has_packet() && m.packet().has_decoded() && m.packet().decoded().request_id() == id;
}

pb::Routing routing_of(const pb::MeshPacket& p) {
    pb::Routing r;
    EXPECT_EQ(p.decoded().portnum(), pb::ROUTING_APP);
    EXPECT_TRUE(r.ParseFromString(p.decoded().payload()));
    return r;
}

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
    std::size_t node_frames;
};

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
        if (kinds.empty() || kinds.back() != seen[i].payload_variant_case()) kinds.push_back(seen[i].payload_variant_case());
    }
    std::vector<int> expected = {pb::FromRadio::kMyInfo, pb::FromRadio::kNodeInfo, pb::FromRadio::kMetadata,
                                 pb::FromRadio::kChannel, pb::FromRadio::kConfig, pb::FromRadio::kModuleConfig};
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
    EXPECT_EQ(seen.front().my_info().nodedb_count(), 4u);
    EXPECT_EQ(seen[1].node_info().num(), own);
    EXPECT_EQ(seen[2].metadata().firmware_version(), "2.6.11.60ec05e");
    EXPECT_EQ(seen.back().config_complete_id(), c.config_id);

    ASSERT_TRUE(radio.wait_for_handshakes(1, 2s));
    auto h = radio.handshakes().at(0);
    EXPECT_EQ(h.config_id, c.config_id);
    EXPECT_EQ(h.frames, seen.size());
    EXPECT_LE(h.requested, h.began);
    EXPECT_LE(h.began, h.finished);
}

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
    EXPECT_EQ(client.seen.size(), 3u + 8 + 9 + 17 + 1000 + 1);
}

}  // namespace
