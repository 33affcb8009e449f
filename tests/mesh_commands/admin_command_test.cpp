// Raw admin messages for the connected radio, read back on the simulated radio with libprotobuf.
#include <gtest/gtest.h>

#include "mesh_commands/admin_command.hpp"
#include "on_radio.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;
using nlohmann::json;
namespace pb = ::meshtastic;

// Both outcomes become text, so one EXPECT_EQ covers success and failure, and a mismatch prints
// the message that came instead.
std::string error_of(const Status& r) { return r ? "ok" : r.error().message(); }

TEST(SendAdmin, BadOrEmptyMessagesAreRefusedBeforeTheRadioIsLookedAt) {
    // With no connection, "No radio connected" in the table means the message itself passed its
    // checks. The other errors prove that the message is judged first.
    radio::Radio unconnected;
    struct Case {
        json message;
        std::string expected;
    };
    // A passkey on its own counts as empty, because it is no payload. Keys are taken in snake_case
    // too, but errors name the field in camelCase: override_frequency comes back as
    // overrideFrequency. The two setHamMode rows differ only in the frequency, so null against
    // 433.5 decides between refusal and reaching the radio check.
    const Case cases[] = {
        {json::object(), "Empty admin message"},
        {{{"sessionPasskey", "AQID"}}, "Empty admin message"},
        {json::array(), "Bad admin message: invalid type: sequence, expected struct meshtastic.AdminMessage"},
        {nullptr, "Bad admin message: invalid type: null, expected struct meshtastic.AdminMessage"},
        {"reboot", "Bad admin message: invalid type: string \"reboot\", expected struct meshtastic.AdminMessage"},
        {{{"rebootSeconds", "soon"}}, ""},
        {{{"getOwnerRequest", true}}, "No radio connected"},
        // Null is no number: the radio would get a NaN.
        {{{"setHamMode", {{"callSign", "K1"}, {"frequency", nullptr}}}}, "Bad admin message: frequency needs a number, not null"},
        {{{"set_config", {{"lora", {{"override_frequency", nullptr}}}}}},
         "Bad admin message: overrideFrequency needs a number, not null"},
        {{{"setConfig", {{"power", {{"adcMultiplierOverride", nullptr}}}}}},
         "Bad admin message: adcMultiplierOverride needs a number, not null"},
        {{{"setHamMode", {{"callSign", "K1"}, {"frequency", 433.5}}}}, "No radio connected"},
    };
    for (const auto& c : cases) {
        auto r = run(send_admin(unconnected, c.message));
        ASSERT_FALSE(r) << c.message.dump();
        // An empty expected text pins only the prefix, for the row whose exact wording is left
        // open.
        if (c.expected.empty()) {
            EXPECT_TRUE(r.error().message().starts_with("Bad admin message: ")) << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.expected) << c.message.dump();
        }
    }
}

TEST(SendAdmin, OnlyThePayloadGoesToTheRadioWithoutWaiting) {
    OnRadio rig;
    EXPECT_EQ(error_of(run(send_admin(rig.radio, json::object()))), "Empty admin message");
    // A radio that never answers: the command is done once the packet is queued.
    rig.sim.script_ack(own, sim::AckScript::silence());
    // A passkey given by the caller is accepted but must not travel: the loop below finds
    // session_passkey empty in this packet as well.
    ASSERT_TRUE(run(send_admin(rig.radio, {{"sessionPasskey", "AQIDBA=="}, {"getOwnerRequest", true}})));
    ASSERT_TRUE(run(send_admin(rig.radio, {{"get_owner_request", true}})));
    ASSERT_TRUE(run(send_admin(rig.radio, {{"rebootSeconds", 5}})));

    // Four commands ran but three packets are expected, since the empty message was refused before
    // anything was queued.
    auto packets = rig.wait_sent_on(pb::ADMIN_APP, 3);
    ASSERT_EQ(packets.size(), 3u);
    std::vector<pb::AdminMessage::PayloadVariantCase> payloads;
    for (const auto& p : packets) {
        // The packet is addressed to the connected radio itself, with no hops and no request for
        // an ack or a response, which is why the silent script can't hold the command up.
        EXPECT_EQ(p.to(), own);
        EXPECT_EQ(p.channel(), 0u);
        EXPECT_EQ(p.hop_limit(), 0u);
        EXPECT_FALSE(p.want_ack());
        EXPECT_FALSE(p.decoded().want_response());
        pb::AdminMessage m;
        ASSERT_TRUE(m.ParseFromString(p.decoded().payload()));
        EXPECT_TRUE(m.session_passkey().empty());
        payloads.push_back(m.payload_variant_case());
    }
    // Both spellings of the owner request end as the same payload case, and the packets keep the
    // order in which the commands ran.
    EXPECT_EQ(payloads, (std::vector{pb::AdminMessage::kGetOwnerRequest, pb::AdminMessage::kGetOwnerRequest,
                                     pb::AdminMessage::kRebootSeconds}));
}

}  // namespace
}  // namespace zorvi::mesh_commands
