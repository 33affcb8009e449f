// Set-ups laid over the simulated radio's model.
#include "radio_setup.hpp"

#include <gtest/gtest.h>

using namespace zorvi::sim;
namespace pb = ::meshtastic;

namespace {

// Returns a pointer into the list, or null when no element matches. It holds only as long as the
// vector does not move its elements.
template <class Section, class Pred>
const Section* find(const std::vector<Section>& list, Pred pred) {
    for (const auto& s : list)
        if (pred(s)) return &s;
    return nullptr;
}

TEST(RadioSetup, MergesSectionsChannelsAndOwnerOverTheStandardRadio) {
    auto model = RadioModel::standard();
    // `auto` takes a copy, because the set-up rewrites the section in place and a reference would
    // show the new values.
    const auto before_lora = find(model.config, [](const pb::Config& c) { return c.has_lora(); })->lora();
    ASSERT_EQ(apply_setup(model, R"({
        "config": [{"bluetooth": {"enabled": true, "mode": "FIXED_PIN", "fixedPin": 640279}},
                   {"lora": {"region": "UNSET"}}],
        "moduleConfig": [{"mqtt": {"enabled": true}}],
        "channels": [{"index": 0, "settings": {"moduleSettings": {"positionPrecision": 32}}},
                     {"index": 2, "role": "SECONDARY", "settings": {"name": "open", "psk": "AQ=="}}],
        "owner": {"longName": "Kitchen radio", "isLicensed": true}
    })"),
              "");
    // Looked up after apply_setup, since adding a section can move the vector's storage.
    const auto& bt = find(model.config, [](const pb::Config& c) { return c.has_bluetooth(); })->bluetooth();
    EXPECT_TRUE(bt.enabled());
    EXPECT_EQ(bt.mode(), pb::Config_BluetoothConfig_PairingMode_FIXED_PIN);
    EXPECT_EQ(bt.fixed_pin(), 640279u);
    const auto& lora = find(model.config, [](const pb::Config& c) { return c.has_lora(); })->lora();
    EXPECT_EQ(lora.region(), pb::Config_LoRaConfig_RegionCode_UNSET);
    // Members not given stay as they were.
    EXPECT_EQ(lora.hop_limit(), before_lora.hop_limit());
    EXPECT_EQ(lora.use_preset(), before_lora.use_preset());
    EXPECT_TRUE(find(model.module_config, [](const pb::ModuleConfig& m) { return m.has_mqtt(); })->mqtt().enabled());
    // Channel 0 was given just a position precision, so its role and one-byte key must still be
    // the standard model's.
    EXPECT_EQ(model.channels[0].role(), pb::Channel_Role_PRIMARY);
    EXPECT_EQ(model.channels[0].settings().psk(), std::string(1, '\x01'));
    EXPECT_EQ(model.channels[0].settings().module_settings().position_precision(), 32u);
    EXPECT_EQ(model.channels[2].role(), pb::Channel_Role_SECONDARY);
    EXPECT_EQ(model.channels[2].settings().name(), "open");
    EXPECT_EQ(model.channels[2].index(), 2);
    EXPECT_EQ(model.self.user().long_name(), "Kitchen radio");
    // The set-up gives no short name, so the merge must keep the one the model had.
    EXPECT_FALSE(model.self.user().short_name().empty());
    EXPECT_TRUE(model.self.user().is_licensed());
    const auto described = describe_settings(model);
    // describe_settings dumps without spaces, so the value follows the colon directly.
    EXPECT_NE(described.find(R"("fixedPin":640279)"), std::string::npos) << described;
    EXPECT_NE(described.find(R"("longName":"Kitchen radio")"), std::string::npos) << described;
}

// Guards against a merge that skips default values: false and 0 look like members never set, and a
// merge of that kind would leave enabled true and the PIN at 640279. The first set-up puts in
// other values, so that the second has something to clear.
TEST(RadioSetup, FalseAndZeroReplaceWhatTheRadioHad) {
    auto model = RadioModel::standard();
    ASSERT_EQ(apply_setup(model, R"({"config": [{"bluetooth": {"enabled": true, "fixedPin": 640279}}]})"), "");
    ASSERT_EQ(apply_setup(model, R"({"config": [{"bluetooth": {"enabled": false, "fixedPin": 0}}]})"), "");
    const auto& bt = find(model.config, [](const pb::Config& c) { return c.has_bluetooth(); })->bluetooth();
    EXPECT_FALSE(bt.enabled());
    EXPECT_EQ(bt.fixed_pin(), 0u);
}

TEST(RadioSetup, BadSetUpsAreRefusedWithASentenceAndLeaveTheModel) {
    struct Case {
        const char* setup;
        const char* error;
    };
    // Index 8 is the first past the range, and the entry without an index falls back to -1, so
    // both end in the same sentence.
    const Case cases[] = {
        {"not json", "the set-up must be a JSON object"},
        {R"({"radio": {}})", "unknown set-up member radio"},
        {R"({"config": {"mqtt": {}}})", "config must be a list of sections"},
        {R"({"config": [{"lora": {}, "mqtt": {}}]})", "each config entry names one section"},
        {R"({"moduleConfig": [{"mqtt": {"brokerless": true}}]})", "moduleConfig does not fit the schema"},
        {R"({"config": [{"bluetooth": {"mode": "SOME_PIN"}}]})", "config does not fit the schema"},
        {R"({"channels": [{"index": 8}]})", "each channel needs an index from 0 to 7"},
        {R"({"channels": [{"settings": {}}]})", "each channel needs an index from 0 to 7"},
        {R"({"owner": {"longName": 5}})", "owner does not fit the schema"},
    };
    for (const auto& c : cases) {
        // A fresh model for each case keeps one set-up from influencing the next.
        auto model = RadioModel::standard();
        // Comparing serialized bytes covers the whole channel without listing its members.
        const auto before = model.channels[0].SerializeAsString();
        const auto error = apply_setup(model, c.setup);
        // rfind from position 0 can match only at the start, so 0 means the sentence begins with
        // c.error. Schema errors go on with libprotobuf's own text, which the test leaves open.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.setup << " gave: " << error;
        EXPECT_EQ(model.channels[0].SerializeAsString(), before) << c.setup;
    }
}

}  // namespace
