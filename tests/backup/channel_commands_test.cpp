/*
 * Runs the share_channels and parse_channel_url commands through call_command on a fake app and
 * checks their JSON answers or error texts. For sharing, Connected starts a simulated radio,
 * connects a client radio to it over TCP and hands that radio to the app once its configuration
 * has arrived. The links that come back are read with parse_channel_link, so names are compared
 * and not encoded text. Parsing a link needs no radio, so those cases use a bare app and build
 * most of their input with channel_set_url.
 */
#include <gtest/gtest.h>

#include "app/dispatch/dispatcher.hpp"
#include "backup/channel_link.hpp"
#include "dispatch/fake_app.hpp"
#include "session/harness.hpp"
#include "session/supervisor.hpp"
#include "simulated_radio.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::backup {
namespace {

using namespace std::chrono_literals;
using app::testing::call_command;
using nlohmann::json;

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000002;

// A link that doesn't parse is recorded as a failure and gives an empty list, so the test goes on
// and the caller's comparison fails as well.
std::vector<std::string> names_in(const std::string& url) {
    auto link = parse_channel_link(url);
    EXPECT_TRUE(link) << link.error().message();
    std::vector<std::string> out;
    if (link)
        for (const auto& s : link->channels) out.push_back(s.name);
    return out;
}

// Puts both outcomes into one string, so a single EXPECT_EQ covers either, and an unexpected
// success shows its JSON in the failure message.
std::string error_of(const Result<json>& r) { return r ? "ok: " + r->dump() : r.error().message(); }

// The standard radio with a second, named channel, connected through the dispatcher's handles.
struct Connected {
    sim::SimulatedRadio sim;
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    std::shared_ptr<app::testing::FakeApp> app = std::make_shared<app::testing::FakeApp>();

    static sim::RadioModel model() {
        auto m = sim::RadioModel::standard(own);
        m.channels[0].mutable_settings()->set_name("Home");
        // The slot needs an active role as well as a name, since disabled slots are left out of a
        // link.
        m.channels[1].set_role(::meshtastic::Channel_Role_SECONDARY);
        m.channels[1].mutable_settings()->set_name("Team");
        m.channels[1].mutable_settings()->set_psk(std::string(16, '\x42'));
        return m;
    }

    Connected() : sim(model()) {
        const auto port = sim.listen_tcp();
        session::ConnectHooks hooks;
        hooks.session = session::test::quick_options();
        EXPECT_TRUE(session::test::run(session::connect_radio(radio, radio::TcpTarget{"127.0.0.1", port}, hooks)));
        EXPECT_TRUE(session::test::eventually(
            [&] {
                auto s = session::test::run(radio->snapshot());
                return s && s->config_complete;
            },
            20s));
        // The app gets the radio only after the wait, so no command here meets a half-read
        // configuration.
        app->state().put(radio);
    }
    // The order matters: disconnect, wait until the radio has no target, then wait until the
    // simulator counts no TCP clients. The members are destroyed after this body, so the simulator
    // outlives the connection.
    ~Connected() {
        session::test::run(session::disconnect_radio(radio));
        session::test::eventually([&] { return !radio->target(); });
        sim.simulator().wait_for_tcp_clients(0, hang_limit);
    }
};

TEST(ShareChannels, LinksTheRadiosChannelsWithTheirCode) {
    Connected c;

    auto all = call_command(*c.app, "share_channels", json::object());
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_TRUE((*all)["url"].is_string() && (*all)["svg"].is_string());
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(names_in((*all)["url"]), (std::vector<std::string>{"Home", "Team"}));
    EXPECT_TRUE((*all)["svg"].get<std::string>().starts_with("<?xml version=\"1.0\" standalone=\"yes\"?><svg"));
    auto link = parse_channel_link((*all)["url"].get<std::string>());
    ASSERT_TRUE(link && link->lora);
    EXPECT_EQ(link->lora->region, 3);  // EU_868, the radio's own

    auto one = call_command(*c.app, "share_channels", {{"index", 1}});
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(names_in((*one)["url"]), std::vector<std::string>{"Team"});

    // A node whose settings were read before is shared from the kept copy.
    radio::NodeSettings far;
    far.channels.push_back({0, meshtastic::ChannelSettings{}, meshtastic::Channel::Role::PRIMARY});
    far.channels.back().settings->name = "Far";
    session::test::run(c.radio->keep_remote_settings(remote, far));
    auto theirs = call_command(*c.app, "share_channels", {{"dest", remote}});
    ASSERT_TRUE(theirs) << theirs.error().message();
    EXPECT_EQ(names_in((*theirs)["url"]), std::vector<std::string>{"Far"});
    // The kept copy has channels but no LoRa section, so the link carries none; the connected
    // radio's own isn't put in its place.
    EXPECT_FALSE(parse_channel_link((*theirs)["url"].get<std::string>())->lora);

    // Slots 2 to 7 are there, disabled; index 8 is none of them.
    EXPECT_EQ(error_of(call_command(*c.app, "share_channels", {{"index", 8}})), "There's no channel 8");
    EXPECT_EQ(error_of(call_command(*c.app, "share_channels", {{"index", -1}})), "There's no channel -1");
    EXPECT_EQ(error_of(call_command(*c.app, "share_channels", {{"dest", 0x10000009}})),
              "Load that node's settings first");
}

// The app does hold a Radio here, but one that was not connected, so the error comes from its
// state and not from a missing object.
TEST(ShareChannels, NeedsARadio) {
    auto app = std::make_shared<app::testing::FakeApp>();
    app->state().put(std::make_shared<radio::Radio>());
    EXPECT_EQ(error_of(call_command(*app, "share_channels", json::object())), "No radio connected");
}

TEST(ParseChannelUrl, AnswersTheChannelsInTheirJsonForm) {
    auto app = std::make_shared<app::testing::FakeApp>();
    std::vector<meshtastic::Channel> channels = {
        {0, meshtastic::ChannelSettings{}, meshtastic::Channel::Role::PRIMARY}};
    channels[0].settings->name = "Home";
    channels[0].settings->psk = {1};
    meshtastic::Config::LoRaConfig lora;
    lora.region = 3;
    lora.use_preset = true;

    auto with_lora = call_command(*app, "parse_channel_url", {{"url", channel_set_url(channels, lora, true) + " "}});
    // The single key byte 0x01 is AQ== in base64. Object keys come out in alphabetical order, and
    // the blank after the link is ignored.
    EXPECT_EQ(
        error_of(with_lora),
        R"(ok: {"add":false,"channels":[{"name":"Home","psk":"AQ=="}],"lora":{"region":"EU_868","usePreset":true}})");

    const auto bare = channel_set_url(channels, std::nullopt, true);
    auto without = call_command(*app, "parse_channel_url",
                                {{"url", "https://meshtastic.org/e/?add=true#" + bare.substr(bare.find('#') + 1)}});
    EXPECT_EQ(error_of(without), R"(ok: {"add":true,"channels":[{"name":"Home","psk":"AQ=="}],"lora":null})");

    // The link itself can carry region 99; the command fails because its JSON form writes regions
    // by name and 99 has none.
    lora.region = 99;
    EXPECT_EQ(error_of(call_command(*app, "parse_channel_url", {{"url", channel_set_url(channels, lora, true)}})),
              "Invalid variant 99");
    EXPECT_EQ(error_of(call_command(*app, "parse_channel_url", {{"url", "https://meshtastic.org/e/#@@"}})),
              "That doesn't look like a Meshtastic channel link");
}

}  // namespace
}  // namespace zorvi::backup
