/*
 * Turns lists of settings changes into the admin messages for a radio and checks their content,
 * number and order, or the sentence that refuses them. payloads_of runs admin_messages_for_changes
 * and hands back the payloads; the tests of refusals call that function directly to read its
 * error. lora_node and reported_node build what the node has reported, and this decides much of
 * the outcome: a field change is merged over a reported section, and is refused for a missing one
 * unless the list itself gave the whole section earlier. The tests share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "changes/admin_messages.hpp"
#include "meshtastic/json.hpp"

namespace zorvi::changes {
namespace {

using meshtastic::AdminMessage;

// The LoRa section comes first, so tests reach it as config[0]. region can be set to a number that
// has no name, to see whether it survives a merge.
radio::NodeSettings lora_node(std::int32_t region = 3) {
    radio::NodeSettings s;
    // lora refers to an element inside s.config. The emplace_back for the device section may move
    // the elements, so finish with lora before adding another section.
    auto& lora = s.config.emplace_back().payload_variant.set_lora();
    lora.use_preset = true;
    lora.region = region;
    lora.hop_limit = 3;
    lora.tx_power = 27;
    lora.tx_enabled = true;
    // JSON has no number for NaN. A merge that passed the node's section through JSON and back
    // could lose it, so the first merge test looks for it in the result.
    lora.frequency_offset = std::numeric_limits<float>::quiet_NaN();
    s.config.emplace_back().payload_variant.set_device().node_info_broadcast_secs = 10800;
    return s;
}

// A node that reported every section the tests below change.
radio::NodeSettings reported_node() {
    // Leaves out network and telemetry on purpose: the tests of unreported sections need them
    // missing.
    auto s = lora_node();
    s.config.emplace_back().payload_variant.set_position().gps_update_interval = 30;
    s.module_config.emplace_back().payload_variant.set_mqtt().address = "mqtt.example";
    // Reported with nothing but defaults, which still counts as reported, so a field change to it
    // is accepted.
    s.module_config.emplace_back().payload_variant.set_external_notification();
    return s;
}

// For changes that should be accepted. A refusal is recorded as a failure with its message and
// gives an empty list, so a caller must check the size before it indexes.
std::vector<Payload> payloads_of(const std::vector<Change>& changes, const radio::NodeSettings& settings = {}) {
    auto out = admin_messages_for_changes(changes, settings);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out : std::vector<Payload>{};
}

TEST(JsonObjectSetField, SetsTheCamelCaseMemberAndDropsTheOneSpeltAsGiven) {
    // target is changed in place, with 7 as the new value. An underscore is dropped and the letter
    // after it becomes a capital, so "a__b_" gives "aB". A target that isn't an object, such as an
    // array or the number 5, stays as it was.
    struct Row {
        Json target;
        const char* name;
        Json expected;
    };
    const Row rows[] = {
        {Json{{"hopLimit", 3}, {"region", "US"}}, "hop_limit", Json{{"hopLimit", 7}, {"region", "US"}}},
        {Json{{"hop_limit", 3}}, "hop_limit", Json{{"hopLimit", 7}}},
        {Json{{"hopLimit", 3}}, "hopLimit", Json{{"hopLimit", 7}}},
        {Json::object(), "a__b_", Json{{"aB", 7}}},
        {Json::array(), "hop_limit", Json::array()},
        {Json(5), "hop_limit", Json(5)},
    };
    // Copies the row, since the call changes its target and the table is const.
    for (auto row : rows) {
        json_object_set_field(row.target, row.name, 7);
        EXPECT_EQ(row.target, row.expected) << row.name;
    }
}

TEST(AdminMessages, FieldChangesMergeOverTheNodesSectionIntoOneMessage) {
    auto settings = lora_node();
    // "lora" and "Lora" are one section, and "hop_limit" and "txPower" are both understood as
    // field names. Three changes therefore make one message, in which the later hop_limit, 6,
    // replaces the 5.
    auto out = payloads_of({change::Config{"lora", "hop_limit", 5}, change::Config{"Lora", "txPower", 20},
                            change::Config{"lora", "hop_limit", 6}},
                           settings);
    ASSERT_EQ(out.size(), 1u);
    // Checked with ASSERT because the lines below dereference both pointers.
    ASSERT_TRUE(out[0].set_config() && out[0].set_config()->payload_variant.lora());
    auto expected = *settings.config[0].payload_variant.lora();
    expected.hop_limit = 6;
    expected.tx_power = 20;
    auto sent = *out[0].set_config()->payload_variant.lora();
    // NaN doesn't equal itself, so it is checked alone and then set to 0 on both sides; otherwise
    // the comparison of the whole section would fail even when it is right.
    EXPECT_TRUE(std::isnan(sent.frequency_offset));
    expected.frequency_offset = sent.frequency_offset = 0;
    EXPECT_EQ(sent, expected);
}

TEST(AdminMessages, AnUnnamedNumberOfTheNodeGoesBackAsItCame) {
    // 99 names no region. It comes from the node's own report, so changing the hop limit must
    // neither refuse it nor turn it into something else.
    auto out = payloads_of({change::Config{"lora", "hop_limit", 5}}, lora_node(99));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].set_config()->payload_variant.lora()->region, 99);
    EXPECT_EQ(out[0].set_config()->payload_variant.lora()->hop_limit, 5u);

    radio::NodeSettings node;
    node.owner.emplace();
    node.owner->long_name = "Base";
    node.owner->short_name = "B";
    // 153 and 77 play the same part for the owner, whose other fields, the public key included,
    // must also come back as they were.
    node.owner->hw_model = 153;
    node.owner->role = 77;
    node.owner->public_key = {1, 2, 3};
    auto owner = payloads_of({change::Owner{"short_name", "C"}}, node);
    ASSERT_EQ(owner.size(), 1u);
    auto expected = *node.owner;
    expected.short_name = "C";
    EXPECT_EQ(*owner[0].set_owner(), expected);

    // A number the user typed is no radio's report, and is refused as ever.
    auto typed = admin_messages_for_changes({change::ConfigSection{"lora", Json{{"region", 99}}}}, {});
    ASSERT_FALSE(typed);
    // Compares the first 37 characters, up to the start of the list of expected values, so that a
    // longer or reordered list doesn't break the test.
    EXPECT_EQ(typed.error().message().substr(0, 37), "lora: invalid value: integer `99`, ex");
}

TEST(AdminMessages, SectionsStartFromTheNodesOwnOrFromAWholeSection) {
    auto settings = reported_node();
    // Each row is a list of changes and the single message it should give, as JSON. In the
    // position row 60 replaces the node's 30; in the mqtt row the reported address stays beside
    // the new field. The network row works though the node never reported that section, because an
    // empty whole section comes first and the field change goes over it.
    auto rows = std::vector<std::pair<std::vector<Change>, Json>>{
        {{change::Config{"position", "gps_update_interval", 60}}, Json{{"position", {{"gpsUpdateInterval", 60}}}}},
        {{change::ConfigSection{"network", Json::object()}, change::Config{"network", "wifi_ssid", "home"}},
         Json{{"network", {{"wifiSsid", "home"}}}}},
        // A whole section replaces what came before, and a later field change goes over it.
        {{change::Config{"lora", "tx_power", 1}, change::ConfigSection{"lora", Json{{"region", "US"}}},
          change::Config{"lora", "hop_limit", 5}},
         Json{{"lora", {{"region", "US"}, {"hopLimit", 5}}}}},
        {{change::Config{"lora", "hop_limit", 5}, change::ConfigSection{"lora", Json{{"region", "US"}}}},
         Json{{"lora", {{"region", "US"}}}}},
        {{change::Module{"external_notification", "enabled", true}, change::Module{"externalNotification", "alert_bell", true}},
         Json{{"externalNotification", {{"enabled", true}, {"alertBell", true}}}}},
        {{change::Module{"mqtt", "enabled", true}}, Json{{"mqtt", {{"address", "mqtt.example"}, {"enabled", true}}}}},
    };
    for (const auto& [changes, expected] : rows) {
        auto out = payloads_of(changes, settings);
        ASSERT_EQ(out.size(), 1u) << expected;
        // A payload holds either a config or a module config, so the one that is set chooses the
        // converter. Fields at their defaults don't appear in the JSON, so the expected values
        // list just what was set.
        Result<Json> json = out[0].set_config() ? meshtastic::config_to_json(*out[0].set_config())
                                                : meshtastic::module_config_to_json(*out[0].set_module_config());
        ASSERT_TRUE(json);
        // After a whole section has replaced the node's, nothing of the old one may be left: the
        // reported tx_power of 27 and hop_limit of 3 are absent from the two lora rows that end
        // with region US.
        EXPECT_EQ(*json, expected);
    }
    // Built from defaults, a section the node never reported would reset every other field.
    for (const Change& c : {Change(change::Config{"network", "wifi_ssid", "home"}),
                            Change(change::Module{"telemetry", "device_update_interval", 60})}) {
        // The ringtone alone would be accepted. Putting it first shows that one bad change refuses
        // the whole list, and that no part of it comes back.
        auto refused = admin_messages_for_changes({change::Ringtone{"r"}, c}, settings);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message(), testing::HasSubstr("hasn't reported these settings"));
    }
}

TEST(AdminMessages, OneMessagePerOwnerChannelAndSectionInAFixedOrder) {
    auto out = payloads_of({
        change::Ringtone{"r"},
        change::Config{"position", "gps_update_interval", 60},
        change::Owner{"long_name", "Base"},
        change::Channel{Json{{"index", 2}, {"role", "SECONDARY"}, {"settings", {{"name", "one"}}}}},
        change::Module{"mqtt", "enabled", true},
        change::Channel{Json{{"index", 1}, {"role", "SECONDARY"}}},
        change::Config{"device", "node_info_broadcast_secs", 3600},
        change::Channel{Json{{"index", 2}, {"role", "SECONDARY"}, {"settings", {{"name", "two"}}}}},
        change::FixedPosition{52.5, -1.25, 30},
        change::Owner{"short_name", "B"},
        change::RemoveFixedPosition{},
        change::CannedMessages{"a|b"},
    }, reported_node());
    // Collects the kind of each message to compare the whole order at once. Owner, channels,
    // config and module sections come first in that order, whatever the order of the changes; the
    // rest follow as they were given.
    std::vector<AdminMessage::PayloadVariant::Case> kinds;
    for (const auto& p : out) kinds.push_back(p.which());
    using C = AdminMessage::PayloadVariant::Case;
    EXPECT_EQ(kinds, (std::vector<C>{C::set_owner, C::set_channel, C::set_channel, C::set_config, C::set_config,
                                     C::set_module_config, C::set_ringtone_message, C::set_fixed_position,
                                     C::remove_fixed_position, C::set_canned_message_module_messages}));
    // Twelve changes make ten messages: the two owner changes become one, and so do the two for
    // channel 2. Being fatal, this also guards the indexing below.
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[0].set_owner()->long_name, "Base");
    EXPECT_EQ(out[0].set_owner()->short_name, "B");
    // Channels go by index, not by when they were given: 1 comes out first although 2 was asked
    // for earlier.
    EXPECT_EQ(out[1].set_channel()->index, 1);
    // The later change for an index replaces the earlier one, so the name is "two".
    EXPECT_EQ(out[2].set_channel()->settings->name, "two");
    // The device section goes ahead of position, though the changes came the other way round.
    EXPECT_TRUE(out[3].set_config()->payload_variant.device());
    EXPECT_TRUE(out[4].set_config()->payload_variant.position());
}

TEST(AdminMessages, AChannelIsKeyedByItsOwnIndexOrElseZero) {
    const Change zero = change::Channel{Json{{"index", 0}, {"settings", {{"name", "zero"}}}}};
    // Indexes 0 and 3 are two channels, so two messages.
    EXPECT_EQ(payloads_of({zero, change::Channel{Json{{"index", 3}}}}).size(), 2u);
    auto replaced = payloads_of({zero, change::Channel{Json{{"role", "SECONDARY"}}}});
    ASSERT_EQ(replaced.size(), 1u);
    // The channel without an index takes key 0 and replaces the first one whole. A merge of the
    // two would have kept the settings with the name "zero".
    EXPECT_FALSE(replaced[0].set_channel()->settings);
    // A fraction is keyed 0 too, and then is no channel the radio could take.
    auto fraction = admin_messages_for_changes({zero, change::Channel{Json{{"index", 2.5}}}}, {});
    // 2.5 is keyed 0, so it takes the place of the good channel; when it is then read as a
    // channel, the fraction is refused.
    ASSERT_FALSE(fraction);
    EXPECT_TRUE(fraction.error().message().starts_with("Channel: ")) << fraction.error().message();
}

TEST(AdminMessages, FixedPositionsRoundHalfAwayAndStayOnTheGlobe) {
    // Degrees are multiplied by ten million and rounded to a whole number. 0.00000005 becomes 0.5
    // and so 1, and its negative -1. 2.5e-7 becomes 2.5 and so 3, where rounding halves to the
    // even number would give 2.
    struct Row {
        double lat, lon;
        std::int32_t lat_i, lon_i;
    };
    const Row rows[] = {
        {52.5, -1.25, 525'000'000, -12'500'000},
        {90, -180, 900'000'000, -1'800'000'000},
        {0.00000005, -0.00000005, 1, -1},
        {2.5e-7, -2.5e-7, 3, -3},
    };
    for (const auto& row : rows) {
        auto out = payloads_of({change::FixedPosition{row.lat, row.lon, 30}});
        ASSERT_EQ(out.size(), 1u);
        const auto& p = *out[0].set_fixed_position();
        EXPECT_EQ(p.latitude_i, row.lat_i) << row.lat;
        EXPECT_EQ(p.longitude_i, row.lon_i) << row.lon;
        EXPECT_EQ(p.altitude, 30);
        // The time stays at 0, so the message doesn't claim when the position was taken.
        EXPECT_EQ(p.time, 0u);
    }
    // Held to the 32-bit range these would reach the radio as another point (1000 as 214.7).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each pair has one bad coordinate and a good one, so the message can be tied to the bad one.
    // NaN fails every comparison: a check written as "below -90 or above 90" would let it through.
    const std::pair<double, double> off_the_globe[] = {
        {1000, 0}, {-90.5, 0}, {nan, 0}, {0, 180.5}, {0, -std::numeric_limits<double>::infinity()}, {0, nan}};
    for (const auto& [lat, lon] : off_the_globe) {
        auto refused = admin_messages_for_changes({change::FixedPosition{lat, lon, 0}}, {});
        ASSERT_FALSE(refused) << lat << " " << lon;
        // Picks the expected sentence from the latitude alone. For a NaN latitude both comparisons
        // are false, which leads to the latitude message, as it should.
        EXPECT_EQ(refused.error().message(), std::string("Fixed position: the ") +
                                                 (lat >= -90 && lat <= 90 ? "longitude must be from -180 to 180"
                                                                          : "latitude must be from -90 to 90"));
    }
}

TEST(AdminMessages, AValueThatDoesNotReadRefusesTheWholeList) {
    // Only the start of a message is compared, since what follows can be the JSON reader's longer
    // explanation.
    struct Row {
        std::vector<Change> changes;
        const char* starts_with;
    };
    // The section is named as the user spelt it, so "Lora" stays "Lora". In the rows with null the
    // field is named in snake case even when it was given in camel case, as overrideFrequency is.
    const Row rows[] = {
        {{change::Ringtone{"r"}, change::ConfigSection{"lora", 5}}, "lora: invalid type: integer `5`, expected struct"},
        {{change::ConfigSection{"Lora", 5}}, "Lora: invalid type: integer `5`"},
        {{change::Config{"lora", "hop_limit", "many"}}, "lora: "},
        {{change::Owner{"long_name", 5}}, "Owner: invalid type: integer `5`"},
        {{change::Channel{Json{{"index", 1}, {"role", "BOSS"}}}}, "Channel: unknown variant `BOSS`"},
        {{change::ModuleSection{"mqtt", Json::array()}}, "mqtt: invalid type: sequence"},
        {{change::Config{"lorra", "hop_limit", 5}}, "lorra: there is no such settings section"},
        // Null is no number: the radio would get a NaN.
        {{change::Config{"lora", "frequency_offset", nullptr}}, "lora: frequency_offset needs a number, not null"},
        {{change::Config{"lora", "overrideFrequency", nullptr}}, "lora: override_frequency needs a number, not null"},
        {{change::ConfigSection{"power", Json{{"adcMultiplierOverride", nullptr}}}},
         "power: adc_multiplier_override needs a number, not null"},
    };
    for (const auto& row : rows) {
        // The node has reported its LoRa section, so the field rows fail on their values and not
        // because the section is missing.
        auto out = admin_messages_for_changes(row.changes, lora_node());
        ASSERT_FALSE(out) << row.starts_with;
        EXPECT_TRUE(out.error().message().starts_with(row.starts_with)) << out.error().message();
    }
    // A field change on a section whose value is no object changes nothing, and the section still refuses.
    auto out = admin_messages_for_changes({change::ConfigSection{"lora", 5}, change::Config{"lora", "hop_limit", 3}}, {});
    ASSERT_FALSE(out);
    // The error is about the 5 and not about unreported settings, although no settings are passed:
    // the whole section given earlier stands in for the node's.
    EXPECT_TRUE(out.error().message().starts_with("lora: invalid type: integer `5`"));
}

// Past its fixed size a radio drops the whole message: one byte over is refused, the limit itself
// goes out.
TEST(AdminMessages, ValuesLongerThanTheRadiosFieldsAreRefused) {
    // change builds the same change for a given length, so a row can be tried at its limit and one
    // byte past it. The number in starts_with is the limit plus one, such as 40 for the long
    // name's 39.
    struct Row {
        const char* what;
        std::function<Change(std::size_t n)> change;
        std::size_t limit;
        const char* starts_with;
    };
    // One byte per character, so n is also the length in bytes.
    const auto text = [](std::size_t n) { return std::string(n, 'x'); };
    // Index 1 shows up in the message as "Channel 1's name".
    auto channel = [&](std::size_t n) {
        return change::Channel{Json{{"index", 1}, {"role", "SECONDARY"}, {"settings", {{"name", text(n)}}}}};
    };
    const Row rows[] = {
        {"long name", [&](std::size_t n) { return change::Owner{"long_name", text(n)}; }, 39, "The long name is 40 bytes"},
        {"short name", [&](std::size_t n) { return change::Owner{"short_name", text(n)}; }, 4, "The short name is 5 bytes"},
        {"channel name", channel, 11, "Channel 1's name is 12 bytes"},
        {"canned messages", [&](std::size_t n) { return change::CannedMessages{text(n)}; }, 200, "The canned messages is 201"},
        {"ringtone", [&](std::size_t n) { return change::Ringtone{text(n)}; }, 230, "The ringtone is 231 bytes"},
        {"wifi name", [&](std::size_t n) { return change::Config{"network", "wifi_ssid", text(n)}; }, 32,
         "network.wifi_ssid is 33 bytes"},
        {"wifi password", [&](std::size_t n) { return change::Config{"network", "wifi_psk", text(n)}; }, 64,
         "network.wifi_psk is 65 bytes"},
        {"mqtt server", [&](std::size_t n) { return change::Module{"mqtt", "address", text(n)}; }, 63,
         "mqtt.address is 64 bytes"},
        {"mqtt password", [&](std::size_t n) { return change::Module{"mqtt", "password", text(n)}; }, 31,
         "mqtt.password is 32 bytes"},
        {"mqtt root", [&](std::size_t n) { return change::ModuleSection{"mqtt", Json{{"root", text(n)}}}; }, 31,
         "mqtt.root is 32 bytes"},
    };
    radio::NodeSettings node = reported_node();
    // Without a reported network section the two wifi rows would be refused as unreported, even at
    // a length that fits.
    node.config.emplace_back().payload_variant.set_network();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The limit itself must pass; a check that was one too strict would give an empty list
        // here.
        EXPECT_EQ(payloads_of({row.change(row.limit)}, node).size(), 1u);
        // The short ringtone in front is valid, so the refusal again has to take the whole list
        // with it.
        auto over = admin_messages_for_changes({change::Ringtone{"r"}, row.change(row.limit + 1)}, node);
        ASSERT_FALSE(over);
        EXPECT_TRUE(over.error().message().starts_with(row.starts_with)) << over.error().message();
    }
    // Bytes count, not characters: four two-byte letters are eight.
    auto wide = admin_messages_for_changes({change::Owner{"short_name", "\u00e4\u00f6\u00fc\u00df"}}, node);
    ASSERT_FALSE(wide);
    // The full sentence is pinned here, while the table above checks just its beginning.
    EXPECT_EQ(wide.error().message(), "The short name is 8 bytes long; the radio takes at most 4");
}

}  // namespace
}  // namespace zorvi::changes
