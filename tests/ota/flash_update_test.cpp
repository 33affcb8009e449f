// The WiFi update as the flash task runs it, through a real session with the simulated radio and
// its update service. The binary runs in a network namespace of its own, so the service's fixed
// port is free.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include <mutex>

#include "ota/flash_update.hpp"
#include "private_network.hpp"
#include "session/harness.hpp"
#include "simulated_radio.hpp"
#include "support/needs.hpp"

namespace zorvi::ota {
namespace {

namespace pb = ::meshtastic;
using namespace std::chrono_literals;
using firmware::FlashProgress;
using firmware::FlashStage;
using session::test::eventually;
using session::test::run;

// Before any thread starts, so the scheduler's workers share the namespace.
const std::optional<std::string> network_missing = sim::enter_private_network();

constexpr std::uint32_t own = 0x0a1b2c3d;

struct Report {
    FlashStage stage;
    std::string message;
    std::optional<float> percent;
    friend bool operator==(const Report&, const Report&) = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << firmware::stage_text(r.stage) << " " << r.message << " "
              << (r.percent ? std::to_string(*r.percent) : "none");
}

struct WifiUpdate : ::testing::Test {
    sim::SimulatedRadio sim{sim::RadioModel::standard(own)};
    radio::Radio radio{radio::RadioOptions{1ms}};
    session::Session::Started started;
    std::mutex mutex;
    std::vector<Report> reports;
    std::vector<std::chrono::milliseconds> pauses;
    // Runs at each pause between attempts.
    std::function<void()> on_retry_pause;

    void SetUp() override {
        if (network_missing) ZORVI_MISSING(*network_missing);
        sim.set_action_delay(20ms);
        const auto port = sim.listen_tcp();
        auto link = session::test::open_tcp(port);
        ASSERT_TRUE(link) << link.error().message();
        started = session::Session::start(radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                          std::make_shared<std::atomic<bool>>(false), {},
                                          session::test::quick_options());
        ASSERT_TRUE(eventually([&] { return run(started.session->snapshot()).config_complete; }, 20s))
            << "the simulated radio's handshake did not complete";
    }
    void TearDown() override {
        if (started.session) {
            started.session->shut_down();
            run(started.task.wait());
        }
        sim.wifi_update().stop();
    }

    WifiUpdateWaits waits() {
        WifiUpdateWaits w;
        w.connect_limit = 15s;
        w.reply_limit = 20s;
        // The restart wait lasts until the service is up; the pauses between attempts pass at once.
        w.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            {
                std::lock_guard lock(mutex);
                pauses.push_back(d);
            }
            if (d != 5s) {
                if (on_retry_pause) on_retry_pause();
                co_return;
            }
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; i < 2000 && !sim.wifi_update().running(); ++i) {
                timer.expires_after(10ms);
                co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
        };
        return w;
    }

    Status update(std::vector<std::uint8_t> image) {
        firmware::ProgressPublisher progress = [this](const FlashProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back({p.stage, p.message, p.percent});
        };
        return run(wifi_update(progress, started.session, "127.0.0.1", std::move(image), waits()));
    }

    std::vector<pb::AdminMessage> ota_requests() const {
        std::vector<pb::AdminMessage> out;
        for (const auto& r : sim.admin_log())
            if (r.message.has_ota_request()) out.push_back(r.message);
        return out;
    }
};

std::vector<std::uint8_t> image_of(std::size_t size) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    b[0] = 0xE9;
    return b;
}

const Report asking{FlashStage::bootloader, "Asking the radio to restart into its update mode", std::nullopt};
const Report waiting{FlashStage::bootloader, "Waiting for it to restart", std::nullopt};
const Report preparing{FlashStage::write, "The radio is making room for the new firmware", 0.0f};
const Report checking{FlashStage::verify, "The radio is checking the firmware", std::nullopt};
Report sending(std::uint64_t sent, std::uint64_t total) {
    return {FlashStage::write, "Sending the firmware over WiFi", static_cast<float>(sent) * 100.0f / static_cast<float>(total)};
}

TEST_F(WifiUpdate, ReportsEveryStepInOrderAndSendsTheRequestOnce) {
    const auto image = image_of(2500);
    auto done = update(image);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(reports, (std::vector<Report>{asking, waiting, preparing, sending(1024, 2500), sending(2048, 2500),
                                            sending(2500, 2500), checking}));
    auto requests = ota_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].ota_request().reboot_ota_mode(), pb::OTA_WIFI);
    const auto digest = sha256(image);
    EXPECT_EQ(requests[0].ota_request().ota_hash(), std::string(digest.begin(), digest.end()));
    ASSERT_EQ(sim.wifi_update().connections().size(), 1u);
    EXPECT_EQ(sim.wifi_update().connections()[0].image, image);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5s}));
}

TEST_F(WifiUpdate, ARetryStartsItsReportsAgainFromTheFirstPiece) {
    sim.wifi_update().set_fault(sim::WifiUpdateFault::close_mid_transfer);
    on_retry_pause = [this] { sim.wifi_update().set_fault(sim::WifiUpdateFault::none); };
    const auto image = image_of(2500);
    auto done = update(image);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(ota_requests().size(), 1u);
    EXPECT_EQ(sim.wifi_update().connections().size(), 2u);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5s, 2s}));
    // The second attempt's reports, from its preparing step on, are a whole run of their own.
    const std::vector<Report> attempt{preparing, sending(1024, 2500), sending(2048, 2500), sending(2500, 2500),
                                      checking};
    ASSERT_GE(reports.size(), attempt.size() + 3);
    EXPECT_EQ(std::vector<Report>(reports.end() - attempt.size(), reports.end()), attempt);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), preparing), 2);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), asking), 1);
}

TEST_F(WifiUpdate, ABusyRadioEndsTheUpdateWithoutARetry) {
    sim.wifi_update().set_fault(sim::WifiUpdateFault::busy);
    auto done = update(image_of(2500));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "The radio refused the update: busy");
    EXPECT_EQ(sim.wifi_update().connections().size(), 1u);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5s}));
    EXPECT_EQ(reports, (std::vector<Report>{asking, waiting}));
}

TEST_F(WifiUpdate, AVerdictThatEndsWithTheConnectionInsteadOfALineFeedCounts) {
    sim.wifi_update().set_fault(sim::WifiUpdateFault::bare_verdict);
    auto done = update(image_of(2500));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(sim.wifi_update().connections().size(), 1u) << "one transfer";
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5s}));
}

// Five failed attempts pause between them, not after the last one.
TEST_F(WifiUpdate, FailedAttemptsAreRetriedAndTheLastErrorIsWrapped) {
    struct Row {
        sim::WifiUpdateFault fault;
        const char* last_error;
    };
    for (const auto& row : {Row{sim::WifiUpdateFault::not_utf8, "stream did not contain valid UTF-8"},
                            Row{sim::WifiUpdateFault::no_listener, nullptr}}) {
        sim.wifi_update().stop();
        sim.wifi_update().set_fault(row.fault);
        pauses.clear();
        auto done = update(image_of(2500));
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().message().ends_with(". Is the radio on the same network, with firmware 2.7.18 or later?"))
            << done.error().message();
        if (row.last_error) EXPECT_TRUE(done.error().message().starts_with(row.last_error)) << done.error().message();
        EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5s, 2s, 2s, 2s, 2s}));
    }
}

}  // namespace
}  // namespace zorvi::ota
