// The radio state in the JSON form of the radio_snapshot command.
#include <gtest/gtest.h>

#include "app/page/state_json.hpp"

namespace zorvi::radio {
namespace {

namespace m = meshtastic;
using nlohmann::json;
using page::radio_snapshot_to_json;

// Folds both outcomes into one string, so a single comparison covers the document, the order of
// its members and, on failure, the message.
std::string snapshot_text(const std::optional<Target>& target, const RadioState& state) {
    auto value = radio_snapshot_to_json(target, state);
    return value ? value->dump() : "error: " + value.error().message();
}

TEST(RadioStateJson, EmptyStateWithoutConnection) {
    EXPECT_EQ(snapshot_text(std::nullopt, RadioState{}),
              R"({"target":null,"snapshot":{"myInfo":null,"metadata":null,"nodes":{},"config":[],"moduleConfig":[],"channels":[],"complete":false}})");
}

// Fields left at their defaults do not appear in the text: node 10 holds only its number and is
// written as {"num":10}.
TEST(RadioStateJson, EveryStoredMessageInItsJsonForm) {
    RadioState state;
    state.my_info.emplace().my_node_num = 7;
    state.metadata.emplace().firmware_version = "2.6.11";
    state.metadata->hw_model = 43;
    // Node 10 is stored before node 7 but must be written after it. Sorting the keys as text would
    // put "10" first, so the expected order is the numeric one.
    state.nodes[10].num = 10;
    state.nodes[7].num = 7;
    state.nodes[7].user.emplace().long_name = "Base";
    state.config.emplace_back().payload_variant.set_lora().hop_limit = 3;
    // A section that is selected but has no field set must still appear, as {"device":{}}.
    state.config.emplace_back().payload_variant.set_device();
    state.module_config.emplace_back().payload_variant.set_mqtt().enabled = true;
    auto& channel = state.channels.emplace_back();
    channel.index = 2;
    channel.role = 2;
    state.config_complete = true;
    EXPECT_EQ(snapshot_text(SerialTarget{"/dev/ttyUSB0"}, state),
              R"({"target":{"kind":"serial","port":"/dev/ttyUSB0"},"snapshot":{"myInfo":{"myNodeNum":7},)"
              R"("metadata":{"firmwareVersion":"2.6.11","hwModel":"HELTEC_V3"},)"
              R"("nodes":{"7":{"num":7,"user":{"longName":"Base"}},"10":{"num":10}},)"
              R"("config":[{"lora":{"hopLimit":3}},{"device":{}}],"moduleConfig":[{"mqtt":{"enabled":true}}],)"
              R"("channels":[{"index":2,"role":"SECONDARY"}],"complete":true}})");
}

TEST(RadioStateJson, AnUnnamedNumberFailsTheWholeDocumentOnlyInTheSettings) {
    RadioState state;
    // Model numbers without a name, 153 here and 151 in the metadata, come out as bare numbers and
    // do not fail the conversion.
    state.nodes[5].user.emplace().hw_model = 153;
    state.metadata.emplace().hw_model = 151;
    EXPECT_EQ(snapshot_text(std::nullopt, state),
              R"({"target":null,"snapshot":{"myInfo":null,"metadata":{"hwModel":151},"nodes":{"5":{"user":{"hwModel":153}}},)"
              R"("config":[],"moduleConfig":[],"channels":[],"complete":false}})");
    // A settings section with a region or preset newer than the schema shows its number.
    state.nodes.clear();
    // With the nodes and metadata gone, the next document shows the effect of the settings alone.
    state.metadata.reset();
    auto& lora = state.config.emplace_back().payload_variant.set_lora();
    // The region is assigned before the hop limit and written after it, so the order of assignment
    // has no effect on the text.
    lora.region = 99;
    lora.hop_limit = 3;
    state.module_config.emplace_back().payload_variant.set_mqtt().enabled = true;
    EXPECT_EQ(snapshot_text(std::nullopt, state),
              R"({"target":null,"snapshot":{"myInfo":null,"metadata":null,"nodes":{},)"
              R"("config":[{"lora":{"hopLimit":3,"region":99}}],"moduleConfig":[{"mqtt":{"enabled":true}}],"channels":[],)"
              R"("complete":false}})");
    // Region 99 passed as a number, but a channel role of 9 fails the conversion, and the caller
    // gets the error in place of the whole document.
    state.channels.emplace_back().role = 9;
    EXPECT_EQ(snapshot_text(std::nullopt, state), "error: Invalid variant 9");
}

}  // namespace
}  // namespace zorvi::radio
