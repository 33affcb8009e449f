/*
 * Builds FromRadio messages by hand, applies them to a RadioState and compares the result with
 * what the radio would hold. The small with_ functions each make one kind of message, and fold
 * applies a list of them in order to an empty state. Later tests start from such a state and apply
 * committed admin settings to it, or derive the radio's identity from it. The last test stands
 * apart: it checks how routing error codes are classified and worded.
 */
#include <gtest/gtest.h>

#include <functional>

#include "radio/state.hpp"

namespace zorvi::radio {
namespace {

namespace m = meshtastic;

m::FromRadio with_node(std::uint32_t num, std::string long_name) {
    m::FromRadio msg;
    auto& node = msg.payload_variant.set_node_info();
    node.num = num;
    // The user is optional in the message, so it has to be emplaced before its name can be set.
    // Tests that dereference the user of such a message rely on this.
    node.user.emplace().long_name = std::move(long_name);
    return msg;
}

m::FromRadio with_channel(std::int32_t index, std::string name) {
    m::FromRadio msg;
    auto& channel = msg.payload_variant.set_channel();
    channel.index = index;
    channel.settings.emplace().name = std::move(name);
    return msg;
}

m::FromRadio with_lora(std::uint32_t hop_limit) {
    m::FromRadio msg;
    // Two variants are nested here: the outer one selects the config payload, the inner one the
    // section within it. Both have to be set for the message to count as a lora section.
    msg.payload_variant.set_config().payload_variant.set_lora().hop_limit = hop_limit;
    return msg;
}

m::FromRadio with_device() {
    m::FromRadio msg;
    // Selecting the section is enough. The tests need only its presence, not a value in it.
    msg.payload_variant.set_config().payload_variant.set_device();
    return msg;
}

m::FromRadio with_my_info(std::uint32_t num, std::string pio_env = {}) {
    m::FromRadio msg;
    auto& info = msg.payload_variant.set_my_info();
    info.my_node_num = num;
    info.pio_env = std::move(pio_env);
    return msg;
}

m::FromRadio with_metadata(std::int32_t hw_model, std::string firmware) {
    m::FromRadio msg;
    auto& metadata = msg.payload_variant.set_metadata();
    metadata.hw_model = hw_model;
    metadata.firmware_version = std::move(firmware);
    return msg;
}

m::FromRadio with_complete(std::uint32_t id) {
    m::FromRadio msg;
    msg.payload_variant.set_config_complete_id(id);
    return msg;
}

// The order of the list matters, because a later message can replace what an earlier one stored.
// The state starts empty on each call, so nothing carries over between two folds in one test.
RadioState fold(std::initializer_list<m::FromRadio> messages) {
    RadioState state;
    for (const auto& msg : messages) apply_from_radio(state, msg);
    return state;
}

TEST(RadioStateFold, LaterRecordsReplaceEarlierOnesWhole) {
    auto state = fold({with_node(7, "first"), with_node(7, "second")});
    ASSERT_EQ(state.nodes.size(), 1u);
    EXPECT_EQ(state.nodes.at(7).user->long_name, "second");
    EXPECT_FALSE(state.nodes.at(7).position);

    // Channels arrive as 2, 0, 1 and 0 again. They must end up sorted by index, with the second
    // channel 0 in the place of the first, which gives 0a2, 1b, 2c.
    state = fold({with_channel(2, "c"), with_channel(0, "a"), with_channel(1, "b"), with_channel(0, "a2")});
    ASSERT_EQ(state.channels.size(), 3u);
    std::vector<std::string> names;
    for (const auto& c : state.channels) names.push_back(std::to_string(c.index) + c.settings->name);
    EXPECT_EQ(names, (std::vector<std::string>{"0a2", "1b", "2c"}));

    // Config sections are kept by kind, not by index. The second lora section removes the first
    // and goes to the end, so device moves to position 0 and lora, now with 5 hops, sits at
    // position 1.
    state = fold({with_lora(3), with_device(), with_lora(5)});
    ASSERT_EQ(state.config.size(), 2u);
    EXPECT_TRUE(state.config[0].payload_variant.device());
    ASSERT_TRUE(state.config[1].payload_variant.lora());
    EXPECT_EQ(state.config[1].payload_variant.lora()->hop_limit, 5u);

    // Section-less entries count as one section of their own.
    state = fold({m::FromRadio{}, with_lora(1)});
    // The default message added nothing, so the state holds one lora entry here. The first empty
    // config adds an entry without a section and the second replaces it, which leaves two entries
    // and not three.
    m::FromRadio empty_config;
    empty_config.payload_variant.set_config();
    apply_from_radio(state, empty_config);
    apply_from_radio(state, empty_config);
    EXPECT_EQ(state.config.size(), 2u);
}

TEST(RadioStateFold, CompletionAndPayloadsWithoutState) {
    auto state = fold({with_complete(12345)});
    EXPECT_TRUE(state.config_complete);
    // Completion does not close the state: a record that arrives after it is still stored.
    apply_from_radio(state, with_my_info(9));
    EXPECT_EQ(state.my_info->my_node_num, 9u);

    RadioState before = fold({with_my_info(9), with_node(9, "me")});
    RadioState after = before;
    m::FromRadio rebooted;
    rebooted.payload_variant.set_rebooted(true);
    m::FromRadio packet;
    // The sender is node 9, which the state already holds, so a packet that touched its sender's
    // record would show up in the comparison.
    packet.payload_variant.set_packet().from = 9;
    m::FromRadio log;
    log.payload_variant.set_log_record().message = "hi";
    // The default message at the end has no payload selected and must be ignored like the other
    // three.
    for (const auto& msg : {rebooted, packet, log, m::FromRadio{}}) apply_from_radio(after, msg);
    EXPECT_EQ(after, before);
}

// What the connected radio committed reads back from the state as the radio itself took it.
TEST(RadioStateCommitted, SettingsTakeEffectAsTheRadioTakesThem) {
    // The own node number is also the key of the node that owner and position changes go to. Its
    // hexadecimal digits are the ones in the user id set below.
    constexpr std::uint32_t own = 0x0a1b2c3d;
    RadioState base;
    apply_from_radio(base, with_my_info(own));
    {
        auto info = with_node(own, "Base");
        // The dereference is valid because with_node has emplaced the user.
        auto& user = *info.payload_variant.node_info()->user;
        user.short_name = "BS";
        user.id = "!0a1b2c3d";
        // The owner message built below leaves the id and the model unset, so these values reveal
        // whether a change of owner wipes them.
        user.hw_model = 9;
        apply_from_radio(base, info);
    }
    apply_from_radio(base, with_lora(3));
    apply_from_radio(base, with_channel(1, "old"));
    {
        m::FromRadio position;
        // The position section has to be in the base state with its flag unset, so that the fixed
        // position case has a flag to turn on. The base config then holds two sections, lora and
        // position.
        position.payload_variant.set_config().payload_variant.set_position();
        apply_from_radio(base, position);
    }
    using Payload = m::AdminMessage::PayloadVariant;
    auto lora5 = [] {
        Payload p;
        p.set_set_config().payload_variant.set_lora().hop_limit = 5;
        return p;
    };
    // Builds an owner message with only the two names and the licence flag. An empty name stands
    // for one the sender left out.
    auto owner = [](std::string long_name, std::string short_name) {
        Payload p;
        auto& u = p.set_set_owner();
        u.long_name = std::move(long_name);
        u.short_name = std::move(short_name);
        u.is_licensed = true;
        return p;
    };
    auto channel = [] {
        Payload p;
        auto& c = p.set_set_channel();
        c.index = 1;
        c.settings.emplace().name = "Ops";
        return p;
    };
    auto fixed = [] {
        Payload p;
        auto& pos = p.set_set_fixed_position();
        pos.latitude_i = 525000000;
        pos.longitude_i = -12500000;
        return p;
    };
    auto unfixed = [] {
        Payload p;
        p.set_remove_fixed_position(true);
        return p;
    };
    // RadioState has no place for this text, so committing it must leave the state equal to the
    // base.
    auto canned = [] {
        Payload p;
        p.set_set_canned_message_module_messages("Yes|No");
        return p;
    };
    // Returns false both when the flag is off and when there is no position section, so a false
    // result does not prove that the section is still there.
    auto fixed_flag = [](const RadioState& s) {
        for (const auto& c : s.config)
            if (const auto* p = c.payload_variant.position()) return p->fixed_position;
        return false;
    };
    struct Case {
        const char* name;
        std::vector<Payload> committed;
        // The checks capture the locals of this test by reference, which holds because the cases
        // run before the test function ends.
        std::function<void(const RadioState&)> check;
    };
    const Case cases[] = {
        {"a section replaces the radio's", {lora5()},
         [](const RadioState& s) {
             // The base already had two sections, so a count of 2 shows that lora was replaced and
             // not added. The replacement goes to the end, as it does when the radio sends a
             // section.
             ASSERT_EQ(s.config.size(), 2u);
             EXPECT_EQ(s.config.back().payload_variant.lora()->hop_limit, 5u);
         }},
        {"a channel replaces its slot", {channel()},
         [](const RadioState& s) {
             // The base holds channel 1 under the name "old". One channel left means that the
             // commit matched it by index.
             ASSERT_EQ(s.channels.size(), 1u);
             EXPECT_EQ(s.channels[0].settings->name, "Ops");
         }},
        {"the owner keeps its id, model and a name sent empty", {owner("Ridge", "")},
         [&](const RadioState& s) {
             const auto& u = *s.nodes.at(own).user;
             EXPECT_EQ(u.long_name, "Ridge");
             // The short name was sent empty, so the stored "BS" stays. The long name was sent and
             // replaces "Base".
             EXPECT_EQ(u.short_name, "BS");
             EXPECT_TRUE(u.is_licensed);
             EXPECT_EQ(u.id, "!0a1b2c3d");
             EXPECT_EQ(u.hw_model, 9);
         }},
        {"a fixed position, then its removal", {fixed()},
         [&](const RadioState& s) {
             // One commit changes two places: the flag in the position section and the coordinates
             // of the own node.
             EXPECT_TRUE(fixed_flag(s));
             EXPECT_EQ(s.nodes.at(own).position->latitude_i, 525000000);
         }},
        {"removing the fixed position", {fixed(), unfixed()},
         [&](const RadioState& s) { EXPECT_FALSE(fixed_flag(s)); }},
        {"texts the state does not hold change nothing", {canned()},
         [&](const RadioState& s) { EXPECT_EQ(s, base); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, so the changes of one case cannot reach the next.
        RadioState state = base;
        for (const auto& p : c.committed) apply_committed_setting(state, p);
        c.check(state);
    }
    // Before the radio has said who it is, an owner has no node to go to.
    RadioState early;
    // The own node number comes from my_info, which is still unset here. The commit must not
    // create a node under a made-up number such as 0.
    apply_committed_setting(early, owner("Ridge", "R"));
    EXPECT_TRUE(early.nodes.empty());
}

TEST(RadioStateIdentity, Cases) {
    struct Case {
        const char* name;
        std::vector<m::FromRadio> messages;
        std::optional<ProbeIdentity> expected;
    };
    // Used by two of the cases. Its model, 9, is what the metadata either leaves in place or
    // replaces.
    auto own = with_node(0xabc, "Base");
    own.payload_variant.node_info()->user->short_name = "BS";
    own.payload_variant.node_info()->user->hw_model = 9;  // RAK4631
    // The id is the node number as eight hexadecimal digits, so 0xabc gives !00000abc. The model
    // comes from the metadata unless that is 0, then from the own user, and is UNSET when neither
    // has one. Model 43 therefore wins over 9, while 0 leaves RAK4631. A number without a name is
    // written as HW_ and the number.
    const Case cases[] = {
        {"empty state", {}, std::nullopt},
        {"only my info", {with_my_info(0xabc, "env")},
         ProbeIdentity{0xabc, "!00000abc", "", "", "UNSET", "env", ""}},
        {"own user and metadata without a model",
         {with_my_info(0xabc), own, with_metadata(0, "2.5.1")},
         ProbeIdentity{0xabc, "!00000abc", "Base", "BS", "RAK4631", "", "2.5.1"}},
        {"metadata model replaces the user's", {with_my_info(0xabc), own, with_metadata(43, "2.6")},
         ProbeIdentity{0xabc, "!00000abc", "Base", "BS", "HELTEC_V3", "", "2.6"}},
        {"unnamed model number", {with_my_info(1), with_metadata(250, "x")},
         ProbeIdentity{1, "!00000001", "", "", "HW_250", "", "x"}},
    };
    for (const auto& c : cases) {
        RadioState state;
        for (const auto& msg : c.messages) apply_from_radio(state, msg);
        EXPECT_EQ(identity_from_state(state), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zorvi::radio

#include "radio/routing.hpp"

namespace zorvi::radio {
namespace {

TEST(RoutingErrors, SentencesAndFailureCodes) {
    struct Case {
        // Unsigned and 32 bits wide, so that a code such as 4000000000 is kept and printed as it
        // is and does not turn negative.
        std::uint32_t code;
        bool failure;
        const char* text;
    };
    // The text takes one of three forms: a sentence for codes that have one, the name for other
    // named codes such as 39, and the bare number for the rest. The codes without a name, 10, 31,
    // 40 and 4000000000, do not count as failures, and neither does 0.
    const Case cases[] = {
        {0, false, "The mesh reported NONE"},
        {1, true, "No route to that node"},
        {5, true, "Nobody repeated it or answered, after every retry"},
        {9, true, "Your radio hit its legal transmit-time limit; wait a bit"},
        {10, false, "The mesh reported error 10"},
        {31, false, "The mesh reported error 31"},
        {33, true, "Not authorised: add this radio's public key to that node's admin keys"},
        {36, true, "The admin session expired; try again"},
        {39, true, "The mesh reported PKI_SEND_FAIL_PUBLIC_KEY"},
        {40, false, "The mesh reported error 40"},
        {4000000000u, false, "The mesh reported error 4000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_routing_failure(c.code), c.failure) << c.code;
        EXPECT_EQ(routing_error_text(c.code), c.text) << c.code;
    }
}

}  // namespace
}  // namespace zorvi::radio
