// Restarts, resets and the WiFi update, run as command lines through a real session on the
// simulated radio. The binary runs in a network namespace of its own, so the update service's
// fixed port is free.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "ota/wifi_update.hpp"
#include "private_network.hpp"
#include "script/exec/run_cli_words.hpp"
#include "session/harness.hpp"
#include "simulated_radio.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::script {
namespace {

namespace pb = ::meshtastic;
using namespace std::chrono_literals;
using session::test::eventually;
using session::test::run;
using Lines = std::vector<std::string>;

// Before any thread starts, so the scheduler's workers share the namespace.
const std::optional<std::string> network_missing = sim::enter_private_network();

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000002;

// Every wait of the update is recorded; the reboot wait lasts until the service is up, the
// others pass at once.
class RecordedWaits {
public:
    // The service is kept by reference and belongs to the simulated radio, so the radio has to
    // outlive this object.
    explicit RecordedWaits(sim::WifiUpdateService& service) : service_(service) {}

    // The returned waits hold a sleep function that captures this object, so the recorder must
    // stay alive for as long as an update may still sleep. The two limits are passed on as given;
    // a test shortens one when it expects that limit to run out.
    std::shared_ptr<const ota::WifiUpdateWaits> waits(std::chrono::milliseconds connect = 15s,
                                                      std::chrono::milliseconds reply = 60s) {
        auto w = std::make_shared<ota::WifiUpdateWaits>();
        w->connect_limit = connect;
        w->reply_limit = reply;
        w->sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            {
                // The lock covers the push alone and is released before the first co_await, so the
                // mutex is not held while the coroutine is suspended and perhaps resumed on
                // another thread.
                std::lock_guard lock(mutex_);
                asked_.push_back(d);
            }
            // The duration is the sole mark of the reboot wait. Another duration, such as the 2 s
            // pause between attempts, is recorded and returns at once, so five attempts cost no
            // real pauses.
            if (d != 5s) co_return;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Polls up to 2000 times at 10 ms, about 20 s. If the service is still not running by
            // then, the wait simply ends and the update goes on to its connection attempts.
            for (int i = 0; i < 2000 && !service_.running(); ++i) {
                timer.expires_after(10ms);
                // as_tuple delivers a timer error as a value instead of throwing it out of the
                // update's sleep; the value isn't needed here.
                co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
        };
        return w;
    }
    // Returns a copy, so a test can compare the list while a scheduler thread might still add to
    // it.
    std::vector<std::chrono::milliseconds> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    sim::WifiUpdateService& service_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> asked_;
};

// A simulated radio with one live session, on which each test runs command lines. The member order
// matters: sim comes first because waits takes a reference into it when constructed, and because
// members are destroyed in reverse.
struct CommandLines : ::testing::Test {
    sim::SimulatedRadio sim{sim::RadioModel::standard(own)};
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    std::uint16_t port = 0;
    session::Session::Started started;
    test_support::TempDir dir;
    RecordedWaits waits{sim.wifi_update()};

    void SetUp() override {
        if (network_missing) ZORVI_MISSING(*network_missing);
        // The commands ask for actions 5 seconds ahead; this short delay lets tests that need the
        // restart see it soon.
        sim.set_action_delay(20ms);
        // The port is kept because a test that restarts the radio dials the same one again through
        // connect().
        port = sim.listen_tcp();
        connect();
    }
    // The order runs from the session outwards: the session stops using the link, dropping the
    // radio releases it, and only then can the simulator's client count fall to zero. The wait for
    // that is bounded by hang_limit.
    void TearDown() override {
        end_session();
        // Only the connect command clears the radio's connection, and with it the link.
        radio.reset();
        sim.wifi_update().stop();
        sim.simulator().wait_for_tcp_clients(0, hang_limit);
    }

    // Replaces the current session with a new one and returns once the handshake is complete.
    // Tests call it again after a restart or an edit of the model, because a session learns the
    // configuration through its handshake.
    void connect(session::SessionOptions options = session::test::quick_options()) {
        end_session();
        auto link = session::test::open_tcp(port);
        ASSERT_TRUE(link) << link.error().message();
        started = session::Session::start(*radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                          std::make_shared<std::atomic<bool>>(false), {}, std::move(options));
        // snapshot() is a coroutine, so each poll runs it to its end on the scheduler. Without
        // this wait a command line could start before the radio's configuration is known.
        ASSERT_TRUE(eventually([&] { return run(started.session->snapshot()).config_complete; }, 20s))
            << "the simulated radio's handshake did not complete";
    }
    // Does nothing without a session, so connect() and TearDown() can both call it. The task is
    // waited for before the pointer is dropped, so its last work still finds the session.
    void end_session() {
        if (!started.session) return;
        started.session->shut_down();
        run(started.task.wait());
        started.session.reset();
    }

    // What one command line left behind. error() is empty on success, so a test can print or
    // compare it without looking at the status first.
    struct LineRun {
        Status status;
        Lines lines;
        std::string error() const { return status ? "" : status.error().message(); }
    };
    // Runs one command line on the current session and blocks until it has finished. The result
    // and its mutex are shared with the output callback, which keeps both alive however long the
    // context holds it. Without update_waits the fixture's own recorder is used.
    LineRun line(std::vector<std::string> words, bool dry_run = false,
                 std::shared_ptr<const ota::WifiUpdateWaits> update_waits = nullptr) {
        auto out = std::make_shared<LineRun>();
        auto mutex = std::make_shared<std::mutex>();
        // Changing settings and restarting are both permitted here, so a line that sends nothing
        // does so because of dry_run and not for want of permission.
        ExecContext context{
            .output = [out, mutex](OutputLine l) {
                std::lock_guard lock(*mutex);
                out->lines.push_back(l.text);
            },
            .send_limiter = nullptr,
            .session = started.session,
            .mesh = nullptr,
            .may_change_settings = true,
            .may_restart = true,
            .dry_run = dry_run,
            .from_terminal = true,
            .wifi_update_waits = update_waits ? update_waits : waits.waits(),
        };
        auto status = run(run_cli_words(std::move(context), std::move(words)));
        // The callback may have run on a scheduler thread, so the lines are copied under the lock
        // it writes them with.
        std::lock_guard lock(*mutex);
        out->status = std::move(status);
        return *out;
    }

    // Config requests are left out because they only fetch something, such as a session key. What
    // remains are the actions, so tests can demand an exact number of them.
    std::vector<pb::AdminMessage> admin_to(std::uint32_t node) const {
        std::vector<pb::AdminMessage> out;
        for (const auto& r : sim.admin_log())
            if (r.to == node && !r.message.has_get_config_request()) out.push_back(r.message);
        return out;
    }

    // Writes a file with a repeatable pattern: byte 1 is 138, byte 2 is 269 & 0xFF = 13, and the
    // sequence starts over after 256 bytes. Lost or shifted bytes therefore show up in the
    // comparison. The first byte is then overwritten, so size must be at least 1.
    std::string image_file(std::size_t size, const std::string& name = "firmware.bin") {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        bytes[0] = static_cast<char>(0xE9);
        auto path = (dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// sha256sum's digest of the file.
std::string sha256sum(const std::string& path) {
    // The quotes let the path contain spaces; it must not contain a single quote itself.
    std::string command = "sha256sum '" + path + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "sha256sum did not run";
    // Room for 64 hex digits and a terminator. Only the digest is read, not the file name after
    // it; if the tool fails, fewer characters arrive and the caller's length check reports it.
    char hex[65] = {};
    auto n = std::fread(hex, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(hex, n);
}

// Goes through unsigned char so that a byte of 0x80 or more isn't sign-extended: 0xE9 becomes
// "e9".
std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// The words name the reboot first, yet the shutdown is printed and sent first: the order comes
// from the command table, not from the command line.
TEST_F(CommandLines, DeviceActionsReachTheRadioInTableOrder) {
    // The radio powers off only once both requests are in, as its five seconds allow; with the
    // fixture's short delay the power-off could hang up before the second one arrived.
    sim.set_action_delay(1h);
    auto both = line({"zorvi", "--reboot", "--shutdown"});
    ASSERT_TRUE(both.status) << both.error();
    EXPECT_EQ(both.lines, (Lines{"Shutting down in 5 seconds", "Restarting in 5 seconds"}));
    ASSERT_TRUE(sim.wait_for_admin_log(2, 10s));
    auto sent = admin_to(own);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].shutdown_seconds(), 5);
    EXPECT_EQ(sent[1].reboot_seconds(), 5);
}

// Searches by variant because the position in the list isn't fixed by the state. Returns 0 when no
// LoRa configuration has arrived.
std::uint32_t hop_limit(const radio::RadioState& state) {
    for (const auto& c : state.config)
        if (const auto* lora = c.payload_variant.lora()) return lora->hop_limit;
    return 0;
}

TEST_F(CommandLines, FactoryResetPutsBackTheDefaultsAndDryRunsSendNothing) {
    const auto standard_hops = sim::RadioModel::standard(own).config[5].lora().hop_limit();
    // Moves the hop limit away from its default, or the reset would leave nothing to see. The
    // fixture's session has already read the old value, so a new handshake has to fetch the 7.
    sim.edit_model([](sim::RadioModel& m) { m.config[5].mutable_lora()->set_hop_limit(7); });
    connect();
    ASSERT_EQ(hop_limit(run(started.session->snapshot())), 7u);

    // Here too the output follows the table: the restart into update mode is printed first
    // although it was given last.
    auto dry = line({"--factory-reset", "--reboot-ota"}, true);
    ASSERT_TRUE(dry.status) << dry.error();
    EXPECT_EQ(dry.lines, (Lines{"Would tell the radio to restart into its update mode in 10 seconds (firmware before 2.7.18)",
                                "Would do: Factory reset (settings)"}));
    EXPECT_TRUE(admin_to(own).empty());

    auto reset = line({"--factory-reset-config"});
    ASSERT_TRUE(reset.status) << reset.error();
    EXPECT_EQ(reset.lines, Lines{"Factory reset (settings)"});
    // The log is filled on the simulator's side, so the test waits for the entry before it reads
    // it.
    ASSERT_TRUE(sim.wait_for_admin_log(1, 10s));
    ASSERT_EQ(admin_to(own).size(), 1u);
    EXPECT_EQ(admin_to(own)[0].factory_reset_config(), 1);
    // The radio restarts and comes back with its defaults.
    ASSERT_TRUE(sim.simulator().wait_for_tcp_clients(0, 20s)) << "the simulated radio did not restart";
    connect();
    EXPECT_EQ(hop_limit(run(started.session->snapshot())), standard_hops);
}

TEST_F(CommandLines, RemoteActionsWaitForTheNodesAcknowledgement) {
    sim.add_admin_node(remote);
    auto acked = line({"--dest", "!10000002", "--reboot"});
    ASSERT_TRUE(acked.status) << acked.error();
    EXPECT_EQ(acked.lines, Lines{"Restarting in 5 seconds"});
    auto sent = admin_to(remote);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().reboot_seconds(), 5);

    // With the acknowledgement held back, the command fails after the 2 s that quick_options()
    // sets for remote requests, which is the "2s" in the message. No line is printed, so the
    // success text has to wait for the acknowledgement.
    sim.script_ack(remote, sim::AckScript::silence());
    auto silent = line({"--dest", "!10000002", "--shutdown"});
    EXPECT_EQ(silent.error(), "No answer from !10000002 within 2s. It may be out of range, asleep, or not have your "
                              "radio's key in its admin keys.");
    EXPECT_TRUE(silent.lines.empty());
}

// Follows one update from the command line to the bytes received. The 2500 bytes go out as 1024,
// 1024 and 452, and the percentage is rounded down to tens: 2048 of 2500 is 81.9 %, shown as 80.
TEST_F(CommandLines, WifiUpdateSendsTheImageToTheUpdateService) {
    const auto path = image_file(2500);
    auto r = line({"--ota-update", path});
    ASSERT_TRUE(r.status) << r.error();
    EXPECT_EQ(r.lines, (Lines{"Triggering OTA update on 127.0.0.1...", "Waiting for device to reboot into OTA mode...",
                              "Device is erasing flash...", "[ 40%] Sent 1024 of 2500 bytes...",
                              "[ 80%] Sent 2048 of 2500 bytes...", "[100%] Sent 2500 of 2500 bytes...",
                              "Firmware sent, waiting for verification...", "OTA update completed successfully!"}));
    // The digest comes from a separate tool, so an error in the program's own hashing can't hide.
    // The radio gets it as raw bytes, the update service as hex text.
    const auto digest = sha256sum(path);
    ASSERT_EQ(digest.size(), 64u);
    auto requests = admin_to(own);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].ota_request().reboot_ota_mode(), pb::OTA_WIFI);
    EXPECT_EQ(hex(requests[0].ota_request().ota_hash()), digest);
    auto connections = sim.wifi_update().connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].announcement, "OTA 2500 " + digest);
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(connections[0].image, bytes);
    // One reboot wait and no retry pause: the first connection succeeded.
    EXPECT_EQ(waits.asked(), std::vector<std::chrono::milliseconds>{5s});
    // The radio is back once the service has answered.
    ASSERT_TRUE(sim.wifi_update().wait_for_finish(10s));
    connect();
}

// Progress is printed once per ten percent, from 0 to 100, which makes eleven lines for thousands
// of chunks. The 50 % line shows 5000192 because that is 4883 chunks of 1024, the first chunk end
// at or past the half.
TEST_F(CommandLines, WifiUpdateOfTenMegabytesPrintsElevenProgressLines) {
    auto r = line({"--ota-update", image_file(10'000'000)});
    ASSERT_TRUE(r.status) << r.error();
    Lines progress;
    for (const auto& l : r.lines)
        if (l.starts_with("[")) progress.push_back(l);
    ASSERT_EQ(progress.size(), 11u);
    EXPECT_EQ(progress.front(), "[  0%] Sent 1024 of 10000000 bytes...");
    EXPECT_EQ(progress[5], "[ 50%] Sent 5000192 of 10000000 bytes...");
    EXPECT_EQ(progress.back(), "[100%] Sent 10000000 of 10000000 bytes...");
}

TEST_F(CommandLines, WifiUpdateFaults) {
    // Expected where the connection itself fails. A radio that answered with a refusal was plainly
    // reached, so those messages go without it.
    const std::string hint = ". Is the radio on the same network, with firmware 2.7.18 or later?";
    struct FaultCase {
        const char* name;
        sim::WifiUpdateFault fault;
        std::chrono::milliseconds connect, reply;
        std::string error;  // empty: the update succeeds
        std::size_t attempts;
    };
    // The rows that run into a time limit get 300 ms for it, so five attempts take about 1.5 s. An
    // answer from the radio ends the update after one attempt; connection trouble uses up five.
    const FaultCase table[] = {
        {"busy", sim::WifiUpdateFault::busy, 15s, 60s, "OTA update failed: The radio refused the update: busy", 1},
        {"wrong digest", sim::WifiUpdateFault::wrong_digest, 15s, 60s,
         "OTA update failed: The radio rejected the firmware: digest mismatch", 1},
        {"no listener", sim::WifiUpdateFault::no_listener, 15s, 60s, "OTA update failed: Connection refused" + hint, 5},
        {"full backlog", sim::WifiUpdateFault::full_backlog, 300ms, 60s, "OTA update failed: deadline has elapsed" + hint, 5},
        {"silent", sim::WifiUpdateFault::silent, 15s, 300ms, "OTA update failed: deadline has elapsed" + hint, 5},
        {"closed mid-transfer", sim::WifiUpdateFault::close_mid_transfer, 15s, 60s, "", 5},
        {"extra lines", sim::WifiUpdateFault::extra_lines, 15s, 60s, "", 1},
    };
    const auto path = image_file(5000);
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // The radio leaves a failed update behind and comes back.
        sim.wifi_update().stop();
        // A simulator still refusing connections after the previous row would make connect() fail.
        sim.simulator().refuse_connections(false);
        sim.wifi_update().set_fault(c.fault);
        connect();
        // A fresh recorder for each row, so that asked() holds this row's waits alone.
        RecordedWaits recorded(sim.wifi_update());
        // The service's list grows from row to row, so the attempts are counted as a difference.
        const auto before = sim.wifi_update().connections().size();
        auto r = line({"--ota-update", path}, false, recorded.waits(c.connect, c.reply));
        if (c.error.empty()) {
            // The cause in the middle of this message is left open; only its beginning and the
            // hint are checked.
            if (c.fault == sim::WifiUpdateFault::close_mid_transfer) {
                // Every attempt is cut off; the last one's error carries the hint.
                ASSERT_FALSE(r.status);
                EXPECT_TRUE(r.error().starts_with("OTA update failed: ")) << r.error();
                EXPECT_TRUE(r.error().ends_with(hint)) << r.error();
            } else {
                ASSERT_TRUE(r.status) << r.error();
                EXPECT_EQ(r.lines.back(), "OTA update completed successfully!");
                // The late ERASING and the unknown lines are passed over.
                EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "Device is erasing flash..."), 1);
            }
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        // One reboot wait, then a pause between attempts: five attempts give 5 s and four times 2
        // s.
        std::vector<std::chrono::milliseconds> expected{5s};
        if (c.attempts == 5) expected.insert(expected.end(), 4, 2s);  // no pause after the last attempt
        EXPECT_EQ(recorded.asked(), expected);
        // In the two excluded cases no connection is counted on the service's side. In the others
        // the service may record the last one slightly after the command returns, hence the
        // polling.
        if (c.fault != sim::WifiUpdateFault::no_listener && c.fault != sim::WifiUpdateFault::full_backlog)
            EXPECT_TRUE(eventually([&] { return sim.wifi_update().connections().size() - before == c.attempts; }))
                << sim.wifi_update().connections().size() - before << " connections";
    }
}

}  // namespace
}  // namespace zorvi::script
