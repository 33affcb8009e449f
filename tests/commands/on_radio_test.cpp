// The settings commands against a real session on the simulated radio over loopback TCP.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include <mutex>

#include "changes/node_settings.hpp"
#include "commands/change_commands.hpp"
#include "commands/device_action.hpp"
#include "commands/remote_read.hpp"
#include "commands/support_info.hpp"
#include "session/harness.hpp"
#include "simulated_radio.hpp"
#include "support/fake_session.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::commands {
namespace {

namespace pb = ::meshtastic;
namespace change = changes::change;
using namespace std::chrono_literals;
using session::test::eventually;
using session::test::run;
using Names = std::vector<std::string>;

constexpr std::uint32_t own = 0x0a1b2c3d;
// The last four hex digits show up in the simulated node's name, `Meshtastic 0002`.
constexpr std::uint32_t remote = 0x10000002;

// Starts a simulated radio, connects to it over TCP and runs a session on that link, then takes it
// all down again in the destructor. Tests reach the commands through `radio` and look at the far
// end through `sim`.
struct OnSimulator {
    // Mutable so that the const helpers below can ask the simulator for its logs.
    mutable sim::SimulatedRadio sim;
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    session::Session::Started started;
    std::uint16_t port = 0;

    // With `silent` set the radio answers nothing, so the handshake can't finish and `wait_ready`
    // has to be false, or the constructor waits 20 seconds and records a failure.
    explicit OnSimulator(sim::RadioModel model = sim::RadioModel::standard(own), bool no_nodes = false,
                         session::SessionOptions options = session::test::quick_options(), bool wait_ready = true,
                         bool silent = false)
        : sim(std::move(model)) {
        // This and the silent switch are set before the link opens, because the session sends its
        // first configuration request as soon as it starts.
        radio->set_no_nodes(no_nodes);
        sim.simulator().set_silent(silent);
        port = sim.listen_tcp();
        auto link = session::test::open_tcp(port);
        EXPECT_TRUE(link) << (link ? "" : link.error().message());
        // A constructor can't use the ASSERT macros, so a failed link is recorded and construction
        // stops here. The session then stays null, which the destructor checks for.
        if (!link) return;
        started = session::Session::start(*radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                          std::make_shared<std::atomic<bool>>(false), {}, std::move(options));
        if (wait_ready) {
            EXPECT_TRUE(eventually([&] { return run(started.session->snapshot()).config_complete; }, 20s))
                << "the simulated radio's handshake did not complete";
        }
    }
    // The order matters: the session is told to stop, its task is waited for, and only then are
    // the session and the radio let go. The last wait makes sure the simulator has seen the
    // connection close before it is destroyed itself.
    ~OnSimulator() {
        if (started.session) {
            started.session->shut_down();
            run(started.task.wait());
        }
        started.session.reset();
        radio.reset();
        sim.simulator().wait_for_tcp_clients(0, hang_limit);
    }

    // Names of the admin messages sent to one node, in the order they were logged. Messages to
    // other nodes are left out, so a test can look at the connected radio and a remote node
    // separately.
    Names log(std::uint32_t to = own) const {
        Names out;
        for (const auto& r : sim.admin_log())
            if (r.to == to) out.push_back(sim::admin_variant_name(r.message));
        return out;
    }
    // The nonces of the configuration requests the radio received, in order.
    std::vector<std::uint32_t> config_requests() const {
        std::vector<std::uint32_t> out;
        // Works on the raw packets; those that don't parse or aren't configuration requests are
        // passed over. The session's own handshake counts as the first entry.
        for (const auto& r : sim.simulator().received())
            if (auto m = sim::parse_to_radio(r.payload); m && m->has_want_config_id()) out.push_back(m->want_config_id());
        return out;
    }
};

// Waits of the transaction go by at once; the refresh's wait is held until released, so a test
// sees what happens before and after it.
class HeldPauses {
public:
    // The returned function points back to this object, which therefore has to outlive the waits
    // made through it.
    Pause pause() {
        return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            // The bound is the refresh's own wait: 150 ms is noted and passes at once, 2000 ms is
            // held.
            if (d < refresh_after_apply) {
                record(d, nullptr);
                co_return;
            }
            // The hour is never meant to run out. The timer serves as a gate that release() opens
            // by cancelling it.
            auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 1h);
            record(d, timer);
            // Cancelling ends the wait with an error code. Taking it as a tuple keeps that from
            // being thrown, so the refresh goes on as if its time had passed.
            auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            (void)ec;
        };
    }
    std::vector<std::chrono::milliseconds> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return timers_.size();
    }
    // Lets the held waits go on and brings held() back to zero.
    void release() {
        std::lock_guard lock(mutex_);
        // The cancel is posted to the timer's own executor, so the test's thread doesn't touch a
        // timer the coroutine is using. The copied pointer keeps the timer alive after the list is
        // cleared.
        for (auto& t : timers_) asio::post(t->get_executor(), [t] { t->cancel(); });
        timers_.clear();
    }

private:
    // A null timer marks a wait that was noted but not held.
    void record(std::chrono::milliseconds d, std::shared_ptr<asio::steady_timer> timer) {
        std::lock_guard lock(mutex_);
        asked_.push_back(d);
        if (timer) timers_.push_back(std::move(timer));
    }
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> asked_;
    std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

// Gives 0 when the state has no LoRa section yet, which none of the expected values match.
std::uint32_t lora_hop_limit(const radio::RadioState& state) {
    for (const auto& c : state.config)
        if (const auto* lora = c.payload_variant.lora()) return lora->hop_limit;
    return 0;
}

TEST(ApplyChanges, TheConnectedRadioIsAskedForItsConfigurationTwoSecondsLater) {
    for (bool no_nodes : {false, true}) {
        SCOPED_TRACE(no_nodes ? "without the node list" : "with the node list");
        auto model = sim::RadioModel::standard(own);
        // The standard model already has a hop limit of 3, so it starts from 5 here to make the
        // change to 3 visible.
        model.config[5].mutable_lora()->set_hop_limit(5);
        OnSimulator t(model, no_nodes);
        ASSERT_EQ(lora_hop_limit(run(t.started.session->snapshot())), 5u);
        HeldPauses pauses;

        auto sent = run(apply_changes(*t.radio, std::nullopt, {change::Config{"lora", "hop_limit", 3}}, {pauses.pause()}));
        ASSERT_TRUE(sent) << sent.error().message();
        EXPECT_EQ(*sent, 1u);
        // apply_changes returns before the refresh has run, so the test waits until its pause is
        // reached.
        ASSERT_TRUE(eventually([&] { return pauses.held() == 1; }));
        EXPECT_EQ(pauses.asked(), (std::vector<std::chrono::milliseconds>{150ms, 2000ms}));
        // The one request so far is the handshake's.
        EXPECT_EQ(t.config_requests().size(), 1u) << "asked before the two seconds were over";
        // The program's copy takes the change as the radio takes it, while the reload is still held.
        EXPECT_TRUE(eventually([&] { return lora_hop_limit(run(t.started.session->snapshot())) == 3; }));
        EXPECT_EQ(t.config_requests().size(), 1u);

        pauses.release();
        ASSERT_TRUE(eventually([&] { return t.config_requests().size() == 2; }));
        // Without the node list the refresh has to use the fixed nonce for that mode. With it the
        // nonce only needs its top bit set, so the test checks the bit and not a value.
        const auto nonce = t.config_requests()[1];
        if (no_nodes) EXPECT_EQ(nonce, sim::no_nodes_nonce);
        else EXPECT_NE(nonce & 0x80000000u, 0u) << nonce;
        // The reload brings the radio's own settings back, so a 3 here means the radio kept the
        // change.
        EXPECT_TRUE(eventually([&] { return lora_hop_limit(run(t.started.session->snapshot())) == 3; }));
        ASSERT_TRUE(t.sim.wait_for_handshakes(2, 10s));
        EXPECT_TRUE(run(t.started.session->snapshot()).config_complete);
    }
}

// The refresh's answer completes a session whose own request went unanswered: the nonce is the
// session's to accept, unlike that of a request someone else queued.
TEST(ApplyChanges, TheRefreshsAnswerIsTheSessionsOwn) {
    auto options = session::test::quick_options();
    // With a resend after an hour and giving up after two, the session neither repeats its request
    // nor ends while the test runs. Only the refresh can complete it.
    options.resend_config_after = 1h;
    options.give_up_after = 2h;
    OnSimulator t(sim::RadioModel::standard(own), false, options, false, true);
    // The first request has to arrive while the radio is still silent. Switching silence off
    // earlier could let it be answered and spoil the case.
    ASSERT_TRUE(t.sim.simulator().wait_for_received(1, 10s));
    // The session's own request went unanswered; from now on the radio answers.
    t.sim.simulator().set_silent(false);
    meshtastic::ToRadio other;
    // This nonce has the top bit set like the session's own, so the bit alone can't be what makes
    // an answer acceptable.
    other.payload_variant.set_want_config_id(0x80001234u);
    ASSERT_TRUE(t.started.session->queue_to_radio(meshtastic::to_radio_encode(other)));
    // Waits until the radio has handled the other request, so the check below isn't true merely
    // because it came too early.
    ASSERT_TRUE(eventually([&] {
        for (const auto& h : t.sim.handshakes())
            if (h.config_id == 0x80001234u) return true;
        return false;
    }));
    EXPECT_FALSE(run(t.started.session->snapshot()).config_complete);

    // The pause returns at once, so the request goes out without the two seconds.
    run(refresh_config(t.started.session, [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; }));
    EXPECT_TRUE(eventually([&] { return run(t.started.session->snapshot()).config_complete; }));
}

// The admin log stays empty, so not even the begin and commit messages of a transaction go out for
// an empty list, yet the refresh is still started.
TEST(ApplyChanges, AnEmptyListSendsNothingAndStillAsks) {
    OnSimulator t;
    HeldPauses pauses;
    auto sent = run(apply_changes(*t.radio, std::nullopt, {}, {pauses.pause()}));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 0u);
    ASSERT_TRUE(eventually([&] { return pauses.held() == 1; }));
    pauses.release();
    ASSERT_TRUE(eventually([&] { return t.config_requests().size() == 2; }));
    EXPECT_TRUE(t.log().empty());
}

TEST(ApplyChanges, ARemoteNodeNeedsItsSettingsReadAndGetsNoRefresh) {
    OnSimulator t;
    t.sim.add_admin_node(remote);
    HeldPauses pauses;
    const std::vector<changes::Change> owner = {change::Owner{"long_name", "Far post"}};
    // An apply to a remote node stops before anything is sent when no settings are kept for it.
    auto refused = run(apply_changes(*t.radio, remote, owner, {pauses.pause()}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Load that node's settings first");
    // The lines are still written, against no settings at all.
    auto lines = run(cli_commands(*t.radio, remote, {change::Owner{"is_licensed", false}}));
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, Names{"meshtastic --dest '!10000002' --set-owner ''"});

    // Reading the node keeps its settings with the radio. The same command then finds the owner's
    // name, where it wrote an empty one before.
    ASSERT_TRUE(run(read_remote(*t.radio, remote)));
    lines = run(cli_commands(*t.radio, remote, {change::Owner{"is_licensed", false}}));
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, Names{"meshtastic --dest '!10000002' --set-owner 'Meshtastic 0002'"});
    // The count covers the change itself and leaves out the commit that ends the transaction.
    auto sent = run(apply_changes(*t.radio, remote, owner, {pauses.pause()}));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, 1u);
    // The node acknowledged each message, the commit last.
    ASSERT_FALSE(t.log(remote).empty());
    EXPECT_EQ(t.log(remote).back(), "commit_edit_settings");

    // A later apply to the connected radio is the only one that asks again.
    ASSERT_TRUE(run(apply_changes(*t.radio, own, {}, {pauses.pause()})));
    ASSERT_TRUE(eventually([&] { return pauses.held() == 1; }));
    pauses.release();
    ASSERT_TRUE(eventually([&] { return t.config_requests().size() == 2; }));
    const auto asked = pauses.asked();
    // One pause of that length in the whole test: the remote apply used the same pauses but added
    // none.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), refresh_after_apply), 1);
}

// Each command reports the missing connection as an error at once and doesn't wait for a radio to
// appear.
TEST(ApplyChanges, WithoutARadio) {
    radio::Radio none;
    EXPECT_EQ(run(apply_changes(none, std::nullopt, {})).error().message(), "No radio connected");
    EXPECT_EQ(run(cli_commands(none, std::nullopt, {})).error().message(), "No radio connected");
    EXPECT_EQ(run(read_remote(none, remote)).error().message(), "No radio connected");
    EXPECT_EQ(run(get_extras(none, std::nullopt)).error().message(), "No radio connected");
    EXPECT_EQ(run(device_action(none, std::nullopt, DeviceAction::reboot)).error().message(), "No radio connected");
}

// The steps a full read reports, in order: the owner, 8 config sections, 13 module sections and
// one entry for each of 8 channels, 30 in all. The metadata is read as well but has no step of its
// own.
const Names steps = {"owner",
                     "DEVICE_CONFIG", "POSITION_CONFIG", "POWER_CONFIG", "NETWORK_CONFIG", "DISPLAY_CONFIG",
                     "LORA_CONFIG", "BLUETOOTH_CONFIG", "SECURITY_CONFIG",
                     "MQTT_CONFIG", "SERIAL_CONFIG", "EXTNOTIF_CONFIG", "STOREFORWARD_CONFIG", "RANGETEST_CONFIG",
                     "TELEMETRY_CONFIG", "CANNEDMSG_CONFIG", "AUDIO_CONFIG", "REMOTEHARDWARE_CONFIG",
                     "NEIGHBORINFO_CONFIG", "AMBIENTLIGHTING_CONFIG", "DETECTIONSENSOR_CONFIG", "PAXCOUNTER_CONFIG",
                     "channels", "channels", "channels", "channels", "channels", "channels", "channels", "channels"};

// Collects the reported steps. The sink points to this object, so it has to outlive the read.
// Calls may come from another thread, hence the lock; tests look at `seen` only after the read has
// ended.
struct Progress {
    std::mutex mutex;
    Names seen;
    RemoteProgress sink() {
        return [this](std::uint32_t node, std::string_view step) {
            EXPECT_EQ(node, remote);
            std::lock_guard lock(mutex);
            seen.emplace_back(step);
        };
    }
};

TEST(ReadRemote, EveryStepIsReportedAndTheSettingsAreKept) {
    OnSimulator t;
    t.sim.add_admin_node(remote);
    Progress progress;
    auto read = run(read_remote(*t.radio, remote, progress.sink()));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(progress.seen, steps);
    EXPECT_EQ(read->node, remote);
    ASSERT_TRUE(read->owner && read->metadata);
    EXPECT_EQ(read->owner->long_name, "Meshtastic 0002");
    EXPECT_EQ(read->config.size(), 8u);
    EXPECT_EQ(read->module_config.size(), 13u);
    ASSERT_EQ(read->channels.size(), 8u);
    EXPECT_EQ(read->channels[7].index, 7);

    // What is kept for later commands equals what was returned, without the metadata.
    auto kept = run(changes::node_settings_for(*t.radio, remote));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (radio::NodeSettings{read->config, read->module_config, read->channels, read->owner}));
    // Every request went to the node, each with its key once one was handed out.
    const auto asked = t.log(remote);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "get_module_config_request"), 13);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "get_channel_request"), 8);
}

// A refusal or an answer of the wrong kind costs only its own item: the owner is left empty, two
// of 13 modules are missing, and all steps are still reported. A node that stays silent on the
// owner request is handled differently, as the next test shows.
TEST(ReadRemote, RefusedModulesAndOtherAnswersLeaveTheirItemsOut) {
    OnSimulator t;
    t.sim.add_admin_node(remote);
    t.sim.script_admin_answers(remote, [](const pb::AdminMessage& m) -> std::optional<sim::AckScript> {
        if (m.has_get_module_config_request() && (m.get_module_config_request() == pb::AdminMessage_ModuleConfigType_AUDIO_CONFIG ||
                                                   m.get_module_config_request() == pb::AdminMessage_ModuleConfigType_MQTT_CONFIG))
            return sim::AckScript::routing_error(pb::Routing_Error_NO_RESPONSE);
        if (m.has_get_owner_request()) {
            // A valid answer that belongs to another request, which must not be taken for an
            // owner.
            pb::AdminMessage other;
            other.set_get_ringtone_response("beep");
            return sim::AckScript::admin_answer(other);
        }
        // No script means the simulated node answers in its usual way.
        return std::nullopt;
    });
    Progress progress;
    auto read = run(read_remote(*t.radio, remote, progress.sink()));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(progress.seen, steps);
    EXPECT_FALSE(read->owner);
    EXPECT_TRUE(read->metadata);
    EXPECT_EQ(read->config.size(), 8u);
    ASSERT_EQ(read->module_config.size(), 11u);
    // MQTT would come first in the list; with it refused, serial moves to the front and no gap is
    // left.
    EXPECT_TRUE(read->module_config[0].payload_variant.serial());
    EXPECT_EQ(read->channels.size(), 8u);
}

TEST(ReadRemote, ANodeThatDoesNotAnswerTheOwnerRequestFailsAfterTheSessionsLimit) {
    // The session's limit for a node over the mesh is 45 s; the read waits out a shorter one of the
    // same kind for real, apart from the local one, and says which.
    ASSERT_EQ(session::SessionOptions{}.remote_admin_timeout, 45s);
    auto options = session::test::quick_options();
    options.remote_admin_timeout = 3s;
    // If both limits were equal, the time waited couldn't show which of them was used.
    ASSERT_NE(options.remote_admin_timeout, options.local_admin_timeout);
    OnSimulator t(sim::RadioModel::standard(own), false, options);
    t.sim.add_admin_node(remote);
    // Settings from an earlier read, put in place so the end of the test can show that a failed
    // read doesn't replace them.
    radio::NodeSettings earlier;
    earlier.owner = meshtastic::User{};
    earlier.owner->long_name = "Kept";
    run(t.radio->keep_remote_settings(remote, earlier));
    t.sim.script_admin_answers(remote, [](const pb::AdminMessage& m) -> std::optional<sim::AckScript> {
        if (m.has_get_owner_request()) return sim::AckScript::silence();
        return std::nullopt;
    });
    Progress progress;
    const auto began = std::chrono::steady_clock::now();
    auto read = run(read_remote(*t.radio, remote, progress.sink()));
    ASSERT_FALSE(read);
    EXPECT_GE(std::chrono::steady_clock::now() - began, options.remote_admin_timeout);
    EXPECT_EQ(read.error().message(),
              "No answer from !10000002 within 3s. It may be out of range, asleep, or not have your radio's key in "
              "its admin keys.");
    // The read gives up at its first step; no section or channel is asked for after the owner.
    EXPECT_EQ(progress.seen, Names{"owner"});
    EXPECT_EQ(run(t.radio->remote_settings(remote)), earlier);
}

// The excluded modules are a bit mask in the radio's metadata. Bit 0x40 drops the canned messages
// request and 0x04 the ringtone request, so 0x44 sends nothing and still succeeds with both values
// empty.
TEST(GetExtras, ExcludedModulesAreNotAskedFor) {
    struct Case {
        std::uint32_t excluded;
        std::optional<std::string> canned, ringtone;
        Names asked;
    };
    const auto standard = sim::RadioModel::standard(own);
    const Case cases[] = {
        {0, standard.canned_messages, standard.ringtone,
         {"get_canned_message_module_messages_request", "get_ringtone_request"}},
        {0x40, std::nullopt, standard.ringtone, {"get_ringtone_request"}},
        {0x04, standard.canned_messages, std::nullopt, {"get_canned_message_module_messages_request"}},
        {0x44, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.excluded);
        auto model = standard;
        // Set on the model before the simulator is built, because the session learns the metadata
        // during its handshake.
        model.metadata.set_excluded_modules(c.excluded);
        OnSimulator t(model);
        auto extras = run(get_extras(*t.radio, std::nullopt));
        ASSERT_TRUE(extras);
        EXPECT_EQ(extras->canned, c.canned);
        EXPECT_EQ(extras->ringtone, c.ringtone);
        EXPECT_EQ(t.log(), c.asked);
    }
}

TEST(GetExtras, ARemoteNodeIsAskedOverTheMesh) {
    OnSimulator t;
    t.sim.add_admin_node(remote);
    t.sim.script_admin_answers(remote, [](const pb::AdminMessage& m) -> std::optional<sim::AckScript> {
        // A refused ringtone leaves that value empty and doesn't fail the call.
        if (m.has_get_ringtone_request()) return sim::AckScript::routing_error(pb::Routing_Error_NO_RESPONSE);
        return std::nullopt;
    });
    auto extras = run(get_extras(*t.radio, remote));
    ASSERT_TRUE(extras);
    EXPECT_EQ(extras->canned, sim::RadioModel::standard(remote).canned_messages);
    EXPECT_EQ(extras->ringtone, std::nullopt);
    // The own number is the connected radio.
    extras = run(get_extras(*t.radio, own));
    ASSERT_TRUE(extras);
    // Both requests went to the connected radio, where the remote node's script has no effect.
    EXPECT_EQ(t.log(), (Names{"get_canned_message_module_messages_request", "get_ringtone_request"}));
}

TEST(DeviceAction, EachActionReachesTheRadioAsItsPayload) {
    OnSimulator t;
    t.sim.set_action_delay(1h);  // nothing acts while the test looks
    // A fixed clock makes the time sent predictable.
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    DeviceActionOptions options{[at] { return at; }};
    // The log is compared by position further down, so this order and the checks have to stay in
    // step.
    for (auto action : {DeviceAction::reboot, DeviceAction::shutdown, DeviceAction::factory_reset_config,
                        DeviceAction::factory_reset_device, DeviceAction::reset_node_db, DeviceAction::set_time,
                        DeviceAction::enter_dfu}) {
        auto done = run(device_action(*t.radio, std::nullopt, action, options));
        ASSERT_TRUE(done) << done.error().message();
    }
    ASSERT_TRUE(t.sim.wait_for_admin_log(7, 10s));
    const auto log = t.sim.admin_log();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].message.reboot_seconds(), 5);
    EXPECT_EQ(log[1].message.shutdown_seconds(), 5);
    EXPECT_EQ(log[2].message.factory_reset_config(), 1);
    EXPECT_EQ(log[3].message.factory_reset_device(), 1);
    EXPECT_TRUE(log[4].message.has_nodedb_reset() && log[4].message.nodedb_reset());
    EXPECT_EQ(log[5].message.set_time_only(), 1767225600u);
    EXPECT_TRUE(log[6].message.has_enter_dfu_mode_request() && log[6].message.enter_dfu_mode_request());
    for (const auto& r : log) {
        EXPECT_EQ(r.to, own);
        // Messages to the connected radio carry no session key.
        EXPECT_TRUE(r.message.session_passkey().empty());
    }
    // Setting the time takes effect at once, even with the hour's delay on actions.
    EXPECT_EQ(t.sim.model().time_set, 1767225600u);
}

// The own number sends the action directly. For a remote node a config request goes first, because
// its answer brings the session key that the action then has to carry. A node that gives no key
// gets no action, and the caller an error.
TEST(DeviceAction, TheOwnNumberActsLocallyAndARemoteNodeNeedsItsKey) {
    OnSimulator t;
    t.sim.set_action_delay(1h);
    t.sim.add_admin_node(remote);
    ASSERT_TRUE(run(device_action(*t.radio, own, DeviceAction::enter_dfu)));
    ASSERT_TRUE(t.sim.wait_for_admin_log(1, 10s));
    EXPECT_EQ(t.log(), Names{"enter_dfu_mode_request"});
    EXPECT_TRUE(t.sim.admin_log()[0].message.session_passkey().empty());

    ASSERT_TRUE(run(device_action(*t.radio, remote, DeviceAction::reset_node_db)));
    EXPECT_EQ(t.log(remote), (Names{"get_config_request", "nodedb_reset"}));
    // The key on the message has to be the one this node handed out.
    EXPECT_EQ(t.sim.admin_log().back().message.session_passkey(), t.sim.admin_key(remote));

    t.sim.add_admin_node(0x10000003);
    t.sim.withhold_admin_key(0x10000003, true);
    auto refused = run(device_action(*t.radio, 0x10000003, DeviceAction::reboot));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "!10000003 didn't hand out an admin session key");
}

// The two lines that open each report. They hold the build's system and processor, so these tests
// expect a Linux x86_64 build.
const std::string support_head = "Zorvi 0.1.0\nOS: linux x86_64\n";

TEST(SupportInfo, WithoutARadio) {
    EXPECT_EQ(build_os() + " " + build_arch(), "linux x86_64");
    radio::Radio none;
    EXPECT_EQ(run(support_info(none, 3)), support_head + "No radio connected\nUSB devices: 3\n");
}

// The report is meant to be passed on, so it gives counts, model names and settings but nothing
// that identifies a person or place. The role appears as its number, 2 for a router.
TEST(SupportInfo, ARadioOverTcpWithoutNamesKeysOrPositions) {
    auto model = sim::RadioModel::standard(own);
    // Four nodes besides the radio itself, which makes the 5 in `Nodes heard`.
    model.nodes = sim::make_nodes(4);
    model.metadata.set_role(pb::Config_DeviceConfig_Role_ROUTER);
    OnSimulator t(model);
    const auto text = run(support_info(*t.radio, 0));
    EXPECT_EQ(text, support_head + "Radio: HELTEC_V3, firmware 2.6.11.60ec05e, role 2\nBuild: heltec-v3\n"
                                   "LoRa: EU_868, LONG_FAST, hop limit 3\nConnected via: Network 127.0.0.1:" +
                        std::to_string(t.port) + "\nNodes heard: 5\nUSB devices: 0\n");
    // Names, node numbers, the MQTT details and, added below, each node's long name and its
    // latitude in the integer form the radio uses. None of them may occur anywhere in the text.
    std::vector<std::string> secret = {"Meshtastic", "2c3d", "Node 0", "!0a1b2c3d", "mqtt.example.net", "sim-secret"};
    for (const auto& n : model.nodes) {
        secret.push_back(n.user().long_name());
        if (n.has_position()) secret.push_back(std::to_string(n.position().latitude_i()));
    }
    for (const auto& s : secret) EXPECT_EQ(text.find(s), std::string::npos) << s;
}

// Numbers newer than the program's tables must not break the report. Region 99 and hardware 250
// each become a question mark, while the fields next to them are still written.
TEST(SupportInfo, NumbersWithoutANameShowAQuestionMark) {
    auto model = sim::RadioModel::standard(own);
    model.config[5].mutable_lora()->set_region(static_cast<pb::Config_LoRaConfig_RegionCode>(99));
    model.metadata.set_hw_model(static_cast<pb::HardwareModel>(250));
    OnSimulator t(model);
    EXPECT_EQ(run(support_info(*t.radio, 1)),
              support_head + "Radio: ?, firmware 2.6.11.60ec05e, role 0\nBuild: heltec-v3\nLoRa: ?, LONG_FAST, hop limit 3\n"
                             "Connected via: Network 127.0.0.1:" + std::to_string(t.port) + "\nNodes heard: 1\nUSB devices: 1\n");
}

// Before the handshake there is no metadata or LoRa section, so those lines are left out entirely,
// with no placeholders. The connection line shows the host as the target names it.
TEST(SupportInfo, ARadioStillInItsHandshake) {
    sim::SimulatedRadio silent;
    silent.simulator().set_silent(true);
    const auto port = silent.listen_tcp();
    auto r = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    auto link = session::test::open_tcp(port);
    ASSERT_TRUE(link);
    auto started = session::Session::start(*r, radio::TcpTarget{"localhost", port}, std::move(*link),
                                           std::make_shared<std::atomic<bool>>(false), {}, session::test::quick_options());
    EXPECT_EQ(run(support_info(*r, 2)),
              support_head + "Connected via: Network localhost:" + std::to_string(port) + "\nNodes heard: 0\nUSB devices: 2\n");
    // Taken down in the same order as in OnSimulator: stop, wait for the task, let go, then wait
    // for the connection to close.
    started.session->shut_down();
    run(started.task.wait());
    started.session.reset();
    r.reset();
    EXPECT_TRUE(silent.simulator().wait_for_tcp_clients(0, hang_limit));
}

// A serial connection is named by its port and a Bluetooth one by the device's name; the Bluetooth
// address stays out of the report.
TEST(SupportInfo, SerialAndBluetoothNameThePortAndTheDevice) {
    for (const auto& [target, via] : {std::pair<radio::Target, std::string>{radio::SerialTarget{"/dev/ttyACM0"}, "USB /dev/ttyACM0"},
                                      {radio::BleTarget{"AA:BB", "Field kit"}, "Bluetooth Field kit"}}) {
        radio::Radio r;
        auto fake = std::make_shared<test_support::FakeSession>();
        // A fake session is enough, because the line is built from the target stored with the
        // connection. Its empty state gives 0 nodes and no radio details.
        r.set_connection({target, fake, std::make_shared<std::atomic<bool>>(false)});
        EXPECT_EQ(run(support_info(r, 0)), support_head + "Connected via: " + via + "\nNodes heard: 0\nUSB devices: 0\n");
    }
}

}  // namespace
}  // namespace zorvi::commands
