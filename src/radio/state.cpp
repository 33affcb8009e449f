/*
 * Builds up a RadioState from the messages a radio sends and reads a short identity back out of
 * it. Settings the program wrote itself take the same path where they can: they are wrapped as if
 * the radio had reported them and folded in by apply_from_radio. The owner and the fixed position
 * have no such form and are edited in place. Both of those need the radio's own node number, so
 * my_info has to arrive before they can reach its node entry.
 */
#include "radio/state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "meshtastic/hardware_model.hpp"

namespace zorvi::radio {
namespace {

// Replaces the entry of the same section (a section-less entry counts as a section of its own)
// and moves it to the end, so the list keeps the order in which sections last arrived.
template <class Section>
void replace_section(std::vector<Section>& sections, const Section& incoming) {
    auto which = incoming.payload_variant.which();
    // With sections A, B, C, a new A gives B, C, A. The incoming section must not be an element of
    // this same list, since the erase would destroy it before it is copied.
    std::erase_if(sections, [&](const Section& s) { return s.payload_variant.which() == which; });
    sections.push_back(incoming);
}

}  // namespace

void apply_from_radio(RadioState& state, const meshtastic::FromRadio& message) {
    const auto& payload = message.payload_variant;
    if (auto* info = payload.my_info()) {
        state.my_info = *info;
    } else if (auto* node = payload.node_info()) {
        // The whole entry is replaced, so a field missing from the newer message is lost, not kept
        // from the older one.
        state.nodes.insert_or_assign(node->num, *node);
    } else if (auto* config = payload.config()) {
        replace_section(state.config, *config);
    } else if (auto* module = payload.moduleConfig()) {
        replace_section(state.module_config, *module);
    } else if (auto* channel = payload.channel()) {
        auto& channels = state.channels;
        // Erasing first keeps one entry per index: a new channel 1 in 0, 1, 2 gives 0, 2, 1, which
        // the sort turns back into 0, 1, 2.
        std::erase_if(channels, [&](const meshtastic::Channel& c) { return c.index == channel->index; });
        channels.push_back(*channel);
        std::stable_sort(channels.begin(), channels.end(),
                         [](const auto& a, const auto& b) { return a.index < b.index; });
    } else if (auto* metadata = payload.metadata()) {
        state.metadata = *metadata;
    } else if (payload.config_complete_id()) {
        // The id is not compared here, and nothing here resets the flag; telling one request's
        // completion from another's is left to the caller.
        state.config_complete = true;
    }
}

void apply_committed_setting(RadioState& state, const meshtastic::AdminMessage::PayloadVariant& setting) {
    meshtastic::FromRadio as_reported;
    if (const auto* config = setting.set_config()) {
        as_reported.payload_variant.set_config(*config);
    } else if (const auto* module = setting.set_module_config()) {
        as_reported.payload_variant.set_moduleConfig(*module);
    } else if (const auto* channel = setting.set_channel()) {
        as_reported.payload_variant.set_channel(*channel);
    } else if (const auto* owner = setting.set_owner()) {
        // Without my_info there is no telling which node entry is the radio's own.
        if (!state.my_info) return;
        // Creates the entry when the radio has not reported its own node yet, hence the number set
        // on the next line.
        auto& own = state.nodes[state.my_info->my_node_num];
        own.num = state.my_info->my_node_num;
        auto& user = own.user ? *own.user : own.user.emplace();
        // The radio keeps a name it is sent empty; its id, model and key are its own.
        if (!owner->long_name.empty()) user.long_name = owner->long_name;
        if (!owner->short_name.empty()) user.short_name = owner->short_name;
        // Copied unconditionally, so false clears an earlier true, unlike the names above, where
        // empty means unchanged.
        user.is_licensed = owner->is_licensed;
        if (owner->is_unmessagable) user.is_unmessagable = owner->is_unmessagable;
        return;
    } else if (setting.set_fixed_position() || setting.remove_fixed_position()) {
        // Null means removal. That clears the flag below but leaves the last position in the node
        // entry.
        const auto* position = setting.set_fixed_position();
        if (position && state.my_info) {
            auto& own = state.nodes[state.my_info->my_node_num];
            own.num = state.my_info->my_node_num;
            own.position = *position;
        }
        // Only a position section that has already arrived is updated; none is created.
        for (auto& section : state.config)
            if (auto* p = section.payload_variant.position()) p->fixed_position = position != nullptr;
        return;
    } else {
        return;
    }
    apply_from_radio(state, as_reported);
}

std::string node_id_text(std::uint32_t node_num) { return fmt::format("!{:08x}", node_num); }

std::string hardware_model_text(std::int32_t model) {
    if (meshtastic::hardware_model_from_i32(model)) return std::string(meshtastic::hardware_model_name(model));
    return fmt::format("HW_{}", model);
}

std::optional<ProbeIdentity> identity_from_state(const RadioState& state) {
    if (!state.my_info) return std::nullopt;
    ProbeIdentity identity;
    identity.node_num = state.my_info->my_node_num;
    identity.node_id = node_id_text(identity.node_num);
    // The node's own user entry gives the model first, and a non-zero one in the metadata
    // overrides it: 43 there and 0 in the metadata stays 43, while 9 in the metadata gives 9.
    std::int32_t model = 0;
    if (auto own = state.nodes.find(identity.node_num); own != state.nodes.end() && own->second.user) {
        identity.long_name = own->second.user->long_name;
        identity.short_name = own->second.user->short_name;
        model = own->second.user->hw_model;
    }
    if (state.metadata) {
        identity.firmware = state.metadata->firmware_version;
        if (state.metadata->hw_model != 0) model = state.metadata->hw_model;
    }
    identity.hw_model = hardware_model_text(model);
    identity.pio_env = state.my_info->pio_env;
    return identity;
}

}  // namespace zorvi::radio
