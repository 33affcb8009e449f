/*
 * Measures the texts, keys and lists of a settings payload against fixed limits and fails on the
 * first that is too large, naming it with its size and limit. The entry function picks the check
 * by the payload's kind; configs and module configs then branch again on the section they carry.
 * Two small templates make the comparisons, one for bytes and one for list entries. Payloads and
 * sections that have no check here pass.
 */
#include "changes/field_sizes.hpp"

#include <string_view>
#include <tuple>

#include <fmt/format.h>

namespace zorvi::changes {
namespace {

// `size` is the radio's room for the field's bytes (a text keeps one byte for its ending).
template <class Bytes>
Status fits(std::string_view what, const Bytes& value, std::size_t size) {
    // The limit itself still fits. For text the size is in UTF-8 bytes, not characters: a short
    // name limited to 4 has room for one four-byte emoji, while "ééé" takes 6 and is refused.
    if (value.size() <= size) return {};
    return fail(fmt::format("{} is {} bytes long; the radio takes at most {}", what, value.size(), size));
}

// Looks at the number of entries alone; where entries have a size limit of their own, the caller
// checks them one by one afterwards.
template <class List>
Status counts(std::string_view what, const List& list, std::size_t most) {
    if (list.size() <= most) return {};
    return fail(fmt::format("{} has {} entries; the radio takes at most {}", what, list.size(), most));
}

// Shared by ordinary channels and the channel offered in a mesh beacon; `what` starts the message,
// as in "Channel 2's name is 14 bytes long".
Status channel_fits(std::string_view what, const meshtastic::ChannelSettings& s) {
    if (auto ok = fits(fmt::format("{} name", what), s.name, 11); !ok) return ok;
    return fits(fmt::format("{} key", what), s.psk, 32);
}

Status config_fits(const meshtastic::Config& config) {
    // The accessors give null for sections other than the one held, so at most one branch below
    // applies and their order does not matter.
    const auto& v = config.payload_variant;
    if (const auto* d = v.device()) return fits("device.tzdef", d->tzdef, 64);
    if (const auto* n = v.network()) {
        // The table points at the strings instead of copying them. Its limits are plain int
        // literals, hence the cast. Entries are checked in table order, so a long wifi_ssid is
        // reported before a long wifi_psk.
        for (auto [what, text, size] : {std::tuple{"network.wifi_ssid", &n->wifi_ssid, 32},
                                        std::tuple{"network.wifi_psk", &n->wifi_psk, 64},
                                        std::tuple{"network.ntp_server", &n->ntp_server, 32},
                                        std::tuple{"network.rsyslog_server", &n->rsyslog_server, 32}})
            if (auto ok = fits(what, *text, static_cast<std::size_t>(size)); !ok) return ok;
    }
    if (const auto* l = v.lora()) return counts("lora.ignore_incoming", l->ignore_incoming, 3);
    if (const auto* s = v.security()) {
        if (auto ok = fits("security.public_key", s->public_key, 32); !ok) return ok;
        if (auto ok = fits("security.private_key", s->private_key, 32); !ok) return ok;
        // Counted before the individual keys are measured, so four keys fail on their number even
        // if one is also too long.
        if (auto ok = counts("security.admin_key", s->admin_key, 3); !ok) return ok;
        for (const auto& key : s->admin_key)
            if (auto ok = fits("security.admin_key", key, 32); !ok) return ok;
    }
    return {};
}

Status module_fits(const meshtastic::ModuleConfig& config) {
    const auto& v = config.payload_variant;
    if (const auto* m = v.mqtt()) {
        for (auto [what, text, size] :
             {std::tuple{"mqtt.address", &m->address, 63}, std::tuple{"mqtt.username", &m->username, 63},
              std::tuple{"mqtt.password", &m->password, 31}, std::tuple{"mqtt.root", &m->root, 31}})
            if (auto ok = fits(what, *text, static_cast<std::size_t>(size)); !ok) return ok;
    }
    if (const auto* c = v.canned_message()) return fits("canned_message.allow_input_source", c->allow_input_source, 15);
    if (const auto* r = v.remote_hardware()) {
        if (auto ok = counts("remote_hardware.available_pins", r->available_pins, 4); !ok) return ok;
        for (const auto& pin : r->available_pins)
            if (auto ok = fits("remote_hardware.available_pins name", pin.name, 14); !ok) return ok;
    }
    if (const auto* d = v.detection_sensor()) return fits("detection_sensor.name", d->name, 19);
    if (const auto* s = v.statusmessage()) return fits("statusmessage.node_status", s->node_status, 79);
    if (const auto* b = v.mesh_beacon()) {
        if (auto ok = fits("mesh_beacon.broadcast_message", b->broadcast_message, 100); !ok) return ok;
        if (auto ok = counts("mesh_beacon.broadcast_targets", b->broadcast_targets, 4); !ok) return ok;
        // The offered channel is optional; without one there is nothing left to measure.
        if (b->broadcast_offer_channel)
            if (auto ok = channel_fits("mesh_beacon.broadcast_offer_channel", *b->broadcast_offer_channel); !ok) return ok;
    }
    return {};
}

}  // namespace

Status check_field_sizes(const Payload& payload) {
    if (const auto* user = payload.set_owner()) {
        if (auto ok = fits("The long name", user->long_name, 39); !ok) return ok;
        // The long name is checked first, so a user with both names too long hears about that one.
        return fits("The short name", user->short_name, 4);
    }
    // A channel message may come without settings; it then holds no name or key and passes.
    if (const auto* channel = payload.set_channel())
        return channel->settings ? channel_fits(fmt::format("Channel {}'s", channel->index), *channel->settings) : Status{};
    if (const auto* config = payload.set_config()) return config_fits(*config);
    if (const auto* config = payload.set_module_config()) return module_fits(*config);
    // The limit covers the whole joined text, so the "|" separators between the messages count
    // towards the 200 bytes.
    if (const auto* text = payload.set_canned_message_module_messages()) return fits("The canned messages", *text, 200);
    if (const auto* text = payload.set_ringtone_message()) return fits("The ringtone", *text, 230);
    return {};
}

}  // namespace zorvi::changes
