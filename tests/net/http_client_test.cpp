// The HTTP client against a loopback host, real proxies (tinyproxy, microsocks) and a TLS server
// with a self-signed certificate (openssl s_server).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "net/http_client.hpp"
#include "support/child_process.hpp"
#include "support/needs.hpp"
#include "support/release_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::net {
namespace {

using test_support::ChildProcess;
using test_support::ReleaseHost;
using test_support::ScopedEnv;
using test_support::TempDir;

// The client picks up proxies from the environment when it is built, so the variables are cleared
// first. Otherwise a proxy set on the machine could take these loopback requests.
TEST(HttpClient, SendsTheUserAgentAndReadsTheBody) {
    ScopedEnv env;
    env.without_proxies();
    ReleaseHost host;
    host.put("/a.json", "{\"x\": 1}");
    auto client = build_http_client();
    EXPECT_EQ(client.get_text(host.base() + "/a.json", 1000), "{\"x\": 1}");
    // Nothing was put under this path, so the call fails, but the request still reaches the host.
    // That is why two requests are expected below, both with the user agent.
    EXPECT_FALSE(client.get_text(host.base() + "/missing", 1000));
    const auto seen = host.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.user_agent, "Zorvi/0.1.0") << s.path;
}

TEST(HttpClient, FailsOnErrorStatusesAndBodiesOverTheLimit) {
    ScopedEnv env;
    env.without_proxies();
    ReleaseHost host;
    host.put("/gone", ReleaseHost::Reply{.status = 503, .body = "busy"});
    host.put("/big", ReleaseHost::Reply{.body = std::string(2000, 'x')});
    // Without a stated length the limit can be noticed only by counting the bytes as they arrive.
    host.put("/big-unstated", ReleaseHost::Reply{.body = std::string(2000, 'x'), .no_length = true});
    // Here the body is 5 bytes, well under the limit, so only the stated length of 2^40 can cause
    // the refusal.
    host.put("/claims-a-lot", ReleaseHost::Reply{.body = "short", .stated_length = 1ull << 40});
    auto client = build_http_client();

    // The 4-byte body is within the limit, which leaves the status as the reason for the failure.
    auto gone = client.get_text(host.base() + "/gone", 1000);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), host.base() + "/gone answered with HTTP status 503");

    for (const char* path : {"/big", "/big-unstated", "/claims-a-lot"}) {
        auto got = client.get_text(host.base() + path, 1000);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().message(), host.base() + path + " is larger than the 1000 bytes Zorvi accepts") << path;
    }
}

TEST(HttpClient, HandsEveryStatusToTheHeadWhenAsked) {
    ScopedEnv env;
    env.without_proxies();
    ReleaseHost host;
    host.put("/gone", ReleaseHost::Reply{.status = 503, .body = "busy"});
    auto client = build_http_client();
    // A list and not a single number, so that a second call of the head callback would show up in
    // the comparison.
    std::vector<long> seen;
    std::string body;
    auto got = client.get(
        host.base() + "/gone", {},
        [&](const ResponseHead& h) -> Status {
            seen.push_back(h.status);
            return {};
        },
        [&](std::span<const std::byte> piece) -> Status {
            // The body may come in several pieces, so each one is appended instead of replacing
            // the last.
            body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return {};
        },
        true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 503);
    EXPECT_EQ(seen, std::vector<long>{503});
    EXPECT_EQ(body, "busy");
}

TEST(HttpClient, FollowsRedirectsOverHttpOnly) {
    ScopedEnv env;
    env.without_proxies();
    ReleaseHost host;
    host.put("/moved", ReleaseHost::Reply{.status = 302, .location = host.base() + "/here"});
    host.put("/here", "arrived");
    // The redirect leads out of HTTP to a local file. Following it would hand the file's content
    // to the caller as if the host had sent it.
    host.put("/to-a-file", ReleaseHost::Reply{.status = 302, .location = "file:///etc/hostname"});
    auto client = build_http_client();
    EXPECT_EQ(client.get_text(host.base() + "/moved", 1000), "arrived");
    EXPECT_FALSE(client.get_text(host.base() + "/to-a-file", 1000));
}

TEST(HttpClient, ABodyStillTricklingAtTheDeadlineFails) {
    ScopedEnv env;
    env.without_proxies();
    ReleaseHost host;
    // 40 s of body against a 3 s deadline: bytes keep coming when it passes.
    host.put("/slow", ReleaseHost::Reply{.body = std::string(2000, 's'), .trickle = std::chrono::milliseconds(20)});
    // The connect timeout is longer than the deadline, so it cannot be what ends the request. In 3
    // s at 20 ms a byte, about 150 of the 2000 bytes can arrive.
    auto client = build_http_client({.connect_timeout = std::chrono::seconds(15), .deadline = std::chrono::seconds(3)});
    std::size_t received = 0;
    auto got = client.get(host.base() + "/slow", {}, nullptr, [&](std::span<const std::byte> piece) -> Status {
        received += piece.size();
        return {};
    });
    ASSERT_FALSE(got);
    EXPECT_GT(received, 0u);  // data was flowing when the deadline passed
    // Fewer bytes than the whole body shows that the transfer was cut off and did not run to its
    // end.
    EXPECT_LT(received, 2000u);
    EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
}

TEST(HttpClient, RefusesASelfSignedServer) {
    if (!test_support::program_exists("/usr/bin/openssl")) ZORVI_MISSING("the openssl command is not installed");
    ScopedEnv env;
    env.without_proxies();
    TempDir dir;
    const auto key = dir / "key.pem";
    const auto cert = dir / "cert.pem";
    {
        // The certificate names the loopback address, so a wrong host name is not the reason for
        // the refusal and the missing trust is. The key is left without a passphrase, so the
        // server can start unattended.
        ChildProcess make({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                           "-out", cert.string(), "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                           "-days", "2"},
                          dir / "req.log");
        ASSERT_TRUE(make.started());
        // The certificate is whole once openssl has ended, not when its file first has bytes.
        ASSERT_EQ(make.wait(), 0) << make.output();
    }
    const int port = test_support::free_loopback_port();
    // Declared after the directory, the server is destroyed before it, while its key, certificate
    // and log still exist.
    ChildProcess server({"/usr/bin/openssl", "s_server", "-accept", std::to_string(port), "-cert", cert.string(), "-key",
                         key.string(), "-www", "-quiet"},
                        dir / "s_server.log");
    if (!server.wait_listening(port)) ZORVI_MISSING("openssl s_server did not start: " << server.output());
    auto got = build_http_client().get_text(fmt::format("https://127.0.0.1:{}/", port), 100000);
    ASSERT_FALSE(got);
    // A refused connection would fail too, so the message has to mention the certificate.
    EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
}

// The proxies write down what passes through them; a request that went direct leaves no trace.
class ThroughProxies : public ::testing::Test {
protected:
    void SetUp() override {
        env.without_proxies();
        host.put("/through", "came through");
    }

    // A tinyproxy on loopback; its log lists each request line.
    std::unique_ptr<ChildProcess> start_tinyproxy() {
        // A null result covers both a missing program and one that did not start. The tests check
        // for it before they use the port.
        if (!test_support::program_exists("/usr/bin/tinyproxy")) return nullptr;
        tinyproxy_port = test_support::free_loopback_port();
        // The temporary stream closes at the end of this statement, so the configuration is
        // complete on disk before tinyproxy reads it.
        std::ofstream(dir / "tinyproxy.conf") << fmt::format(
            "Port {}\nListen 127.0.0.1\nTimeout 60\nLogFile \"{}\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n",
            tinyproxy_port, (dir / "tinyproxy.log").string());
        // The -d option keeps tinyproxy in the foreground, so the child process held here is the
        // proxy itself and not a parent that has already exited.
        auto p = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()},
            dir / "tinyproxy.out");
        if (!p->started() || !p->wait_listening(tinyproxy_port)) return nullptr;
        return p;
    }

    std::string tinyproxy_log() {
        // The file is read afresh on each call because the proxy keeps adding to it. If it cannot
        // be opened, the result is an empty string.
        std::ifstream in(dir / "tinyproxy.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A plain HTTP request to a proxy carries the full URL in its request line, so the whole
    // address can be searched for. The match is on the beginning, so a longer URL with the same
    // start is found too.
    bool tinyproxy_saw(const std::string& url) { return tinyproxy_log().find("GET " + url) != std::string::npos; }

    ScopedEnv env;
    // A test's own process objects are destroyed before the fixture's members, so the proxies have
    // ended by the time this directory goes.
    TempDir dir;
    ReleaseHost host;
    int tinyproxy_port = 0;
};

TEST_F(ThroughProxies, ZorviProxyTakesRequestsThroughTinyproxyAndIgnoresNoProxy) {
    auto proxy = start_tinyproxy();
    if (!proxy) ZORVI_MISSING("tinyproxy did not start");
    const auto url = host.base() + "/through";
    // NO_PROXY names the very host being asked, which would send the request direct if it applied
    // to ZORVI_PROXY. The value has no scheme, and the client is expected to report it as an http
    // URL with a closing slash.
    env.set("ZORVI_PROXY", fmt::format("127.0.0.1:{}", tinyproxy_port)).set("NO_PROXY", "127.0.0.1").set("no_proxy", "127.0.0.1");
    auto client = build_http_client();
    EXPECT_EQ(client.proxy(), fmt::format("http://127.0.0.1:{}/", tinyproxy_port));
    EXPECT_EQ(client.get_text(url, 1000), "came through");
    EXPECT_TRUE(tinyproxy_saw(url)) << tinyproxy_log();
}

TEST_F(ThroughProxies, WithoutZorviProxyTheSystemVariablesApplyInEitherCase) {
    auto proxy = start_tinyproxy();
    if (!proxy) ZORVI_MISSING("tinyproxy did not start");
    const auto proxy_url = fmt::format("http://127.0.0.1:{}", tinyproxy_port);
    {
        ScopedEnv upper;
        upper.set("HTTP_PROXY", proxy_url);
        // The query makes this address unique in the proxy's log, while the host still answers
        // with what was put under /through.
        const auto url = host.base() + "/through?upper";
        host.put("/through", "came through");
        EXPECT_EQ(build_http_client().get_text(url, 1000), "came through");
        EXPECT_TRUE(tinyproxy_saw(url)) << tinyproxy_log();
    }
    {
        ScopedEnv lower;
        // The proxy variable is now in lower case and the exception in upper case. The body must
        // still arrive, and its address must be missing from the log, which shows that the request
        // went direct.
        lower.set("http_proxy", proxy_url).set("NO_PROXY", "127.0.0.1");
        const auto url = host.base() + "/through?bypassed";
        EXPECT_EQ(build_http_client().get_text(url, 1000), "came through");
        EXPECT_FALSE(tinyproxy_saw(url)) << tinyproxy_log();
    }
}

TEST_F(ThroughProxies, ASocksProxyFromZorviProxyCarriesTheRequest) {
    if (!test_support::program_exists("/usr/bin/microsocks")) ZORVI_MISSING("microsocks is not installed");
    const int port = test_support::free_loopback_port();
    ChildProcess socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, dir / "microsocks.log");
    if (!socks.wait_listening(port)) ZORVI_MISSING("microsocks did not start: " << socks.output());
    // The count shows that the request reached the host exactly once. It would look the same for a
    // direct request, so the proxy's own output is checked as well.
    const auto before = host.seen().size();
    env.set("ZORVI_PROXY", fmt::format("socks5://127.0.0.1:{}", port));
    EXPECT_EQ(build_http_client().get_text(host.base() + "/through", 1000), "came through");
    EXPECT_EQ(host.seen().size(), before + 1);
    const auto needle = fmt::format("connected to 127.0.0.1:{}", host.port());
    // The proxy's line may appear a moment after the response, so the check waits for it instead
    // of looking once.
    EXPECT_TRUE(test_support::eventually_contains(socks, needle)) << socks.output();
}

TEST_F(ThroughProxies, AZorviProxyThatIsNoUrlLeavesRequestsDirect) {
    env.set("ZORVI_PROXY", "this is not a proxy");
    auto client = build_http_client();
    // A value that cannot be read as a proxy address is dropped without an error. SetUp has
    // cleared the system variables, so no other proxy takes its place.
    EXPECT_EQ(client.proxy(), std::nullopt);
    EXPECT_EQ(client.get_text(host.base() + "/through", 1000), "came through");
}

}  // namespace
}  // namespace zorvi::net
