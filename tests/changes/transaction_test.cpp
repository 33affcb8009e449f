/*
 * Runs lists of changes against a simulated radio and checks the admin messages that reach it:
 * their order, how changes to one section are merged, and the begin and commit that enclose them.
 * OnSimulator owns the simulator, the radio and a live session; its apply first looks up the
 * destination's settings and then hands them with the changes to apply_change_list. The tests read
 * the outcome from the simulator's log or by asking for the LoRa section, which itself adds a
 * get_config_request to that log. Recording wraps the session where the pauses between messages
 * matter.
 */
#include <gtest/gtest.h>

#include <future>

#include "changes/admin_messages.hpp"
#include "changes/node_settings.hpp"
#include "changes/transaction.hpp"
#include "radio/routing.hpp"
#include "runtime/runtime.hpp"
#include "session/harness.hpp"
#include "simulated_radio.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::changes {
namespace {

namespace pb = ::meshtastic;
using namespace std::chrono_literals;
using session::test::eventually;
using session::test::run;

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000002;

using Names = std::vector<std::string>;

// A real session on the simulated radio over loopback TCP, configured.
struct OnSimulator {
    // Declared first and so destroyed last: the radio and session below may still hold a
    // connection to it.
    sim::SimulatedRadio sim;
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    session::Session::Started started;

    // A constructor can't use ASSERT, which returns a value-less `return` from a void function, so
    // a failed link is reported with EXPECT and the session stays null. The destructor allows for
    // that.
    explicit OnSimulator(sim::RadioModel model = sim::RadioModel::standard(own)) : sim(std::move(model)) {
        const auto port = sim.listen_tcp();
        auto link = session::test::open_tcp(port);
        EXPECT_TRUE(link) << (link ? "" : link.error().message());
        if (!link) return;
        started = session::Session::start(*radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                          std::make_shared<std::atomic<bool>>(false), {},
                                          session::test::quick_options());
        // Waits until the handshake has delivered the whole configuration, because apply merges
        // changes into settings taken from this state.
        EXPECT_TRUE(eventually([&] { return run(started.session->snapshot()).config_complete; }, 20s))
            << "the simulated radio's handshake did not complete";
    }
    // The order matters: shut the session down, wait for its task to end, then let go of session
    // and radio, and only then wait for the simulator to count zero clients. While something still
    // held the connection open, that last wait could run into its limit.
    ~OnSimulator() {
        if (started.session) {
            started.session->shut_down();
            run(started.task.wait());
        }
        started.session.reset();
        radio.reset();
        sim.simulator().wait_for_tcp_clients(0, hang_limit);
    }

    std::shared_ptr<radio::Session> session() const { return started.session; }

    // A failed settings lookup is returned as it is, before anything is handed to the session. A
    // remote `dest` therefore needs its settings kept on the radio first.
    Result<std::size_t> apply(const std::vector<Change>& changes, std::optional<std::uint32_t> dest = std::nullopt,
                              ApplyOptions options = {}) {
        auto settings = run(node_settings_for(*radio, dest));
        if (!settings) return fail(settings.error());
        return run(apply_change_list(session(), dest, changes, *settings, options));
    }

    // The payload names of the admin messages `to` received, in order.
    Names log(std::uint32_t to = own) const {
        Names out;
        for (const auto& r : sim.admin_log())
            if (r.to == to) out.push_back(sim::admin_variant_name(r.message));
        return out;
    }
    std::vector<pb::AdminMessage> messages(std::uint32_t to = own) const {
        std::vector<pb::AdminMessage> out;
        for (const auto& r : sim.admin_log())
            if (r.to == to) out.push_back(r.message);
        return out;
    }

    // The radio's LoRa section as a get_config answers it now.
    meshtastic::Config_LoRaConfig lora(std::optional<std::uint32_t> dest = std::nullopt) {
        // This request is a real admin message and shows up in log() and messages(), so tests that
        // call lora() first must count it in their expected lists and indexes.
        Payload ask;
        ask.set_get_config_request(meshtastic::AdminMessage_ConfigType::LORA_CONFIG);
        auto answer = run(session()->admin_request(dest, std::move(ask), true));
        EXPECT_TRUE(answer && *answer) << (answer ? "no answer" : answer.error().message());
        // EXPECT only records the failure and goes on, so an empty section is returned here
        // instead of dereferencing a missing answer.
        if (!answer || !*answer) return {};
        const auto* config = (*answer)->payload_variant.get_config_response();
        EXPECT_TRUE(config && config->payload_variant.lora());
        return config && config->payload_variant.lora() ? *config->payload_variant.lora() : meshtastic::Config_LoRaConfig{};
    }
};

// No real waits: the pauses go by on a clock of the test's own.
ApplyOptions instant(std::vector<std::chrono::milliseconds>* pauses = nullptr) {
    ApplyOptions o;
    // Finishes at once without a timer. The vector is held by pointer and must outlive the
    // options; with null the durations are not noted.
    o.pause = [pauses](std::chrono::milliseconds d) -> asio::awaitable<void> {
        if (pauses) pauses->push_back(d);
        co_return;
    };
    return o;
}

TEST(ChangeTransaction, FieldChangesTravelAsOneSectionInsideOneEdit) {
    auto model = sim::RadioModel::standard(own);
    // A start value of 5 differs from the 3 set below, so the test can tell a change that took
    // effect from one that did not.
    for (auto& c : model.config)
        if (c.has_lora()) c.mutable_lora()->set_hop_limit(5);
    OnSimulator t(model);
    const auto before = t.lora();
    ASSERT_EQ(before.hop_limit, 5u);

    // Both changes are for the LoRa section and are merged into one set_config. The returned count
    // covers payloads only, without begin and commit, hence 1, while the log holds four messages:
    // the get from lora() above, begin, set_config and commit.
    auto sent = t.apply({change::Config{"lora", "hop_limit", 3}, change::Config{"lora", "tx_power", 20}});
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, 1u);
    ASSERT_TRUE(t.sim.wait_for_admin_log(4, 10s));
    EXPECT_EQ(t.log(), (Names{"get_config_request", "begin_edit_settings", "set_config", "commit_edit_settings"}));

    // The whole section is compared, so a field that the merge dropped or reset would fail the
    // test too, not just the two that were changed.
    auto expected = before;
    expected.hop_limit = 3;
    expected.tx_power = 20;
    EXPECT_EQ(t.lora(), expected);
}

TEST(ChangeTransaction, ListsReachTheRadioInTheirFixedOrder) {
    struct Row {
        const char* name;
        std::vector<Change> changes;
        Names sent;  // between begin and commit
        std::function<void(const std::vector<pb::AdminMessage>&)> check = {};
    };
    const Json lora_section = {{"region", "US"}, {"txPower", 17}};
    // The order in which changes are given counts only within one target. In "mixed" the ringtone
    // is first in the list but last on the wire, and device goes before position although it was
    // given after it. For a single section or channel the later change is applied on top of the
    // earlier, so of two changes to channel 2 one message is left, with the name "second".
    const Row rows[] = {
        {"mixed",
         {change::Ringtone{"beep:d=4:c"}, change::Config{"position", "gps_update_interval", 60},
          change::Owner{"long_name", "Base"}, change::Channel{Json{{"index", 1}, {"role", "SECONDARY"}}},
          change::Module{"mqtt", "enabled", true}, change::Config{"device", "node_info_broadcast_secs", 3600}},
         {"set_owner", "set_channel", "set_config", "set_config", "set_module_config", "set_ringtone_message"},
         [](const auto& m) {
             // Index 0 is begin_edit_settings, so the payloads start at 1: the owner is m[1], the
             // channel m[2], and the two configs m[3] and m[4].
             EXPECT_EQ(m[2].set_channel().index(), 1);
             EXPECT_TRUE(m[3].set_config().has_device());
             EXPECT_TRUE(m[4].set_config().has_position());
         }},
        {"section then field",
         {change::ConfigSection{"lora", lora_section}, change::Config{"lora", "hop_limit", 5}},
         {"set_config"},
         [](const auto& m) {
             // The section change replaces the section as a whole, so use_preset, which it does
             // not name, falls back to false. The field change then sets the hop limit to 5 on top
             // of that.
             const auto& lora = m[1].set_config().lora();
             EXPECT_EQ(lora.region(), pb::Config_LoRaConfig_RegionCode_US);
             EXPECT_EQ(lora.tx_power(), 17);
             EXPECT_EQ(lora.hop_limit(), 5u);
             EXPECT_FALSE(lora.use_preset());
         }},
        {"field then section",
         {change::Config{"lora", "hop_limit", 5}, change::ConfigSection{"lora", lora_section}},
         {"set_config"},
         [](const auto& m) {
             // With the order turned round, the section change comes last and does not name the
             // hop limit, so the 5 set before it is gone and the default 0 is sent.
             EXPECT_EQ(m[1].set_config().lora().hop_limit(), 0u);
             EXPECT_EQ(m[1].set_config().lora().tx_power(), 17);
         }},
        {"channel 2 twice",
         {change::Channel{Json{{"index", 2}, {"role", "SECONDARY"}, {"settings", {{"name", "first"}}}}},
          change::Channel{Json{{"index", 2}, {"role", "SECONDARY"}, {"settings", {{"name", "second"}}}}}},
         {"set_channel"},
         [](const auto& m) { EXPECT_EQ(m[1].set_channel().settings().name(), "second"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new simulator for each row, so that its log starts empty and the indexes in `check`
        // hold.
        OnSimulator t;
        auto sent = t.apply(row.changes, std::nullopt, instant());
        ASSERT_TRUE(sent) << sent.error().message();
        EXPECT_EQ(*sent, row.sent.size());
        Names expected{"begin_edit_settings"};
        expected.insert(expected.end(), row.sent.begin(), row.sent.end());
        expected.push_back("commit_edit_settings");
        ASSERT_TRUE(t.sim.wait_for_admin_log(expected.size(), 10s));
        EXPECT_EQ(t.log(), expected);
        // The checks index into the messages without looking at the size, so they run only once
        // the log is known to match.
        if (row.check && t.log() == expected) row.check(t.messages());
    }
}

// An empty list succeeds with a count of 0 and opens no edit. In the second call the ringtone is
// valid but the section is not, and the error must come before the first message goes out, so that
// the radio is not left with a begun edit.
TEST(ChangeTransaction, NothingToChangeSendsNothing) {
    OnSimulator t;
    auto sent = t.apply({}, std::nullopt, instant());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 0u);
    auto refused = t.apply({change::Ringtone{"r"}, change::ConfigSection{"lora", 5}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("lora: invalid type: integer `5`"));
    // A get afterwards is the first admin message the radio hears.
    t.lora();
    EXPECT_EQ(t.log(), (Names{"get_config_request"}));
}

// Stands in front of a real session and writes down each admin message it passes on, so that the
// pauses can be placed between them.
class Recording final : public radio::Session {
public:
    // The steps are held by reference, so the caller's vector must outlive this object.
    Recording(std::shared_ptr<radio::Session> inner, std::vector<std::string>& steps) : inner_(std::move(inner)), steps_(steps) {}
    link::Outgoing frames() const override { return inner_->frames(); }
    bool shut_down() override { return inner_->shut_down(); }
    Status queue_to_radio(link::Bytes b) override { return inner_->queue_to_radio(std::move(b)); }
    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes p, std::uint32_t port, std::uint32_t to,
                                                            std::uint32_t ch, std::chrono::milliseconds t) override {
        return inner_->request(std::move(p), port, to, ch, t);
    }
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket p, std::chrono::milliseconds t, bool w) override {
        return inner_->send_and_await_ack(std::move(p), t, w);
    }
    asio::awaitable<Result<std::optional<meshtastic::AdminMessage>>> admin_request(std::optional<std::uint32_t> dest,
                                                                                   Payload payload,
                                                                                   bool want) override {
        // The payload is copied here, since the original is moved into the inner session below.
        // The message is encoded and parsed again because admin_variant_name takes the protobuf
        // type, not the meshtastic struct. The name is noted before the request is passed on, so
        // it is in the list even if the request fails.
        meshtastic::AdminMessage m;
        m.payload_variant = payload;
        pb::AdminMessage read;
        auto bytes = meshtastic::admin_message_encode(m);
        read.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        steps_.push_back(sim::admin_variant_name(read));
        return inner_->admin_request(dest, std::move(payload), want);
    }
    asio::awaitable<std::uint32_t> hop_limit() override { return inner_->hop_limit(); }
    asio::awaitable<std::optional<std::uint32_t>> my_node_num() override { return inner_->my_node_num(); }
    asio::awaitable<radio::RadioState> snapshot() override { return inner_->snapshot(); }
    std::optional<std::string> tcp_host() const override { return inner_->tcp_host(); }

private:
    std::shared_ptr<radio::Session> inner_;
    std::vector<std::string>& steps_;
};

TEST(ChangeTransaction, EachPayloadIsFollowedByItsPauseAndASilentRadioDoesNotStopIt) {
    OnSimulator t;
    // Silenced only after OnSimulator is built, because the handshake in its constructor needs the
    // radio's answers.
    t.sim.simulator().set_silent(true);
    std::vector<std::string> steps;
    auto recording = std::make_shared<Recording>(t.session(), steps);
    session::test::FakeClock clock;
    const auto start = clock.now();
    ApplyOptions options;
    // Writes into the same vector as Recording, which is what makes the order of messages and
    // pauses visible. The fake clock moves only here, so its total is the sum of the pauses: 3 *
    // 150 ms = 450 ms.
    options.pause = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
        steps.push_back("pause " + std::to_string(d.count()));
        clock.advance(d);
        co_return;
    };
    auto settings = run(node_settings_for(*t.radio, std::nullopt));
    ASSERT_TRUE(settings);
    // Calls apply_change_list directly, as t.apply would use the plain session and bypass the
    // recording.
    auto sent = run(apply_change_list(recording, std::nullopt,
                                      {change::Config{"lora", "hop_limit", 4}, change::Module{"mqtt", "enabled", true},
                                       change::Ringtone{"r"}},
                                      *settings, options));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, 3u);
    // A pause follows each of the three payloads, the last one included, so the commit comes after
    // a pause too. There is none after begin.
    EXPECT_EQ(steps, (std::vector<std::string>{"begin_edit_settings", "set_config", "pause 150", "set_module_config",
                                               "pause 150", "set_ringtone_message", "pause 150",
                                               "commit_edit_settings"}));
    EXPECT_EQ(clock.now() - start, 450ms);
    // Silent, but every message reached it.
    auto heard = [&] {
        Names out;
        for (const auto& r : t.sim.simulator().received()) {
            auto m = sim::parse_to_radio(r.payload);
            // The simulator has also received the handshake's frames; anything that is not a
            // packet on the admin port is left out.
            if (!m || !m->has_packet() || m->packet().decoded().portnum() != pb::ADMIN_APP) continue;
            pb::AdminMessage admin;
            admin.ParseFromString(m->packet().decoded().payload());
            out.push_back(sim::admin_variant_name(admin));
        }
        return out;
    };
    // Frames may still be on their way when the call returns, so this polls until five have come
    // in. The exact comparison after it then also catches a message too many.
    EXPECT_TRUE(eventually([&] { return heard().size() >= 5; }));
    EXPECT_EQ(heard(), (Names{"begin_edit_settings", "set_config", "set_module_config", "set_ringtone_message",
                              "commit_edit_settings"}));
}

// Sets enum fields to numbers cast in from outside the named values and checks that changing a
// neighbouring field sends them back unaltered. A merge that went through the enum's names would
// have no name to carry them by.
TEST(ChangeTransaction, UnnamedNumbersOfTheRadioSurviveTheMerge) {
    auto model = sim::RadioModel::standard(own);
    for (auto& c : model.config)
        if (c.has_lora()) c.mutable_lora()->set_region(static_cast<pb::Config_LoRaConfig_RegionCode>(99));
    model.self.mutable_user()->set_hw_model(static_cast<pb::HardwareModel>(153));
    OnSimulator t(model);
    const auto before = t.lora();
    ASSERT_EQ(before.region, 99);

    auto sent = t.apply({change::Config{"lora", "hop_limit", 6}, change::Owner{"long_name", "Ridge"}});
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, 2u);
    auto expected = before;
    expected.hop_limit = 6;
    EXPECT_EQ(t.lora(), expected);

    // Index 0 is the get from the first lora() call, 1 is begin, and 2 is the owner, which goes
    // out before the config.
    auto messages = t.messages();
    ASSERT_GE(messages.size(), 3u);
    const auto& owner = messages[2].set_owner();
    // OnSimulator was given a copy of the model, so this one still holds the owner as it was
    // before the change. Apart from the long name, the fields compared below must equal it.
    const auto& self = model.self.user();
    EXPECT_EQ(owner.long_name(), "Ridge");
    EXPECT_EQ(owner.short_name(), self.short_name());
    EXPECT_EQ(owner.id(), self.id());
    EXPECT_EQ(owner.public_key(), self.public_key());
    EXPECT_EQ(static_cast<int>(owner.hw_model()), 153);
    EXPECT_EQ(owner.role(), self.role());
}

TEST(ChangeTransaction, TwoTransactionsAtOnceTakeTurnsInTheRadiosEdit) {
    OnSimulator t;
    auto settings = run(node_settings_for(*t.radio, std::nullopt));
    ASSERT_TRUE(settings);
    // Spawns the transaction on the runtime's scheduler and returns a future, so both are under
    // way before the test waits for either. The lambda uses `t` and `settings` by reference; they
    // stay in scope until both futures are read.
    auto start = [&](std::vector<Change> changes) {
        return asio::co_spawn(runtime::scheduler(), apply_change_list(t.session(), std::nullopt, std::move(changes), *settings),
                              asio::use_future);
    };
    auto a = start({change::Config{"lora", "hop_limit", 4}, change::Module{"mqtt", "enabled", true}});
    auto b = start({change::Config{"device", "node_info_broadcast_secs", 3600}, change::Ringtone{"r"}});
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra && rb);
    ASSERT_TRUE(t.sim.wait_for_admin_log(8, 10s));
    const auto log = t.log();
    const Names first{"begin_edit_settings", "set_config", "set_module_config", "commit_edit_settings"};
    const Names second{"begin_edit_settings", "set_config", "set_ringtone_message", "commit_edit_settings"};
    Names both = first, other = second;
    both.insert(both.end(), second.begin(), second.end());
    other.insert(other.end(), first.begin(), first.end());
    // Which transaction goes first is left open, so both orders pass. What must not happen is a
    // mix of the two between one begin and its commit, for example a set_ringtone_message between
    // set_config and set_module_config.
    EXPECT_TRUE(log == both || log == other) << ::testing::PrintToString(log);
    // Both took effect at their commits.
    EXPECT_EQ(t.lora().hop_limit, 4u);
    EXPECT_EQ(t.sim.model().ringtone, "r");
}

TEST(ChangeTransaction, ARemoteNodeGetsItsTransactionWithItsKeyAndARefusalEndsIt) {
    OnSimulator t;
    t.sim.add_admin_node(remote);

    // The node's settings as a read over the mesh would have kept them.
    NodeSettings kept;
    // The simulator's model uses protobuf types while the kept settings use the meshtastic
    // structs, so each section is serialized and decoded across. The span only points into
    // `bytes`, which must stay alive during the decode.
    for (const auto& c : sim::RadioModel::standard(remote).config) {
        auto bytes = c.SerializeAsString();
        auto decoded = meshtastic::config_decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(decoded);
        kept.config.push_back(*decoded);
    }
    for (const auto& c : sim::RadioModel::standard(remote).module_config) {
        auto bytes = c.SerializeAsString();
        auto decoded =
            meshtastic::module_config_decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(decoded);
        kept.module_config.push_back(*decoded);
    }
    // Without this entry apply would fail at its settings lookup, before sending anything.
    run(t.radio->keep_remote_settings(remote, kept));

    auto sent = t.apply({change::Config{"lora", "hop_limit", 7}}, remote, instant());
    ASSERT_TRUE(sent) << sent.error().message();
    // lora(remote) has not been called yet, so this leading get_config_request comes from the
    // transaction itself. A local transaction sends no such request before its begin.
    EXPECT_EQ(t.log(remote), (Names{"get_config_request", "begin_edit_settings", "set_config", "commit_edit_settings"}));
    // The get is left out of the check; all messages after it must carry the node's current key.
    for (const auto& m : t.messages(remote))
        if (!m.has_get_config_request()) EXPECT_EQ(m.session_passkey(), t.sim.admin_key(remote));
    const auto lora = t.lora(remote);
    EXPECT_EQ(lora.hop_limit, 7u);
    EXPECT_EQ(lora.region, static_cast<std::int32_t>(pb::Config_LoRaConfig_RegionCode_EU_868));

    const std::uint32_t refusal = 35;
    // Refuses just the set_config for the device section; returning nullopt for the rest leaves
    // their answers as they were.
    t.sim.script_admin_answers(remote, [&](const pb::AdminMessage& m) -> std::optional<sim::AckScript> {
        if (m.has_set_config() && m.set_config().has_device()) return sim::AckScript::routing_error(refusal);
        return std::nullopt;
    });
    // The log keeps growing over the whole test, so the second transaction is compared from this
    // position on.
    const auto heard = t.messages(remote).size();
    auto refused = t.apply({change::Owner{"long_name", "Far"}, change::Channel{Json{{"index", 1}, {"role", "SECONDARY"}}},
                            change::Config{"device", "node_info_broadcast_secs", 3600},
                            change::Config{"position", "gps_update_interval", 60}, change::Module{"mqtt", "enabled", true}},
                           remote, instant());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), radio::routing_error_text(refusal));
    auto names = t.log(remote);
    // The device config is the third payload. Its refusal ends the transaction: position and
    // module config are not sent, and neither is a commit. The edit also starts with begin
    // directly, with no second get in front of it.
    EXPECT_EQ(Names(names.begin() + static_cast<std::ptrdiff_t>(heard), names.end()),
              (Names{"begin_edit_settings", "set_owner", "set_channel", "set_config"}));
}

}  // namespace
}  // namespace zorvi::changes
