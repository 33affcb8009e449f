/*
 * Holds the fixed list of command-line options and answers questions about it: the whole list, the
 * entry behind a key, and the text by which a message names an option. The list is built once, on
 * the first call of option_table(), and then shared read-only, so callers can keep pointers to its
 * entries. The parser gets from a typed word to an entry through the names, while find_option()
 * goes by key, and both end at the same CliOption objects. display_name() picks from the listed
 * names, whereas option_label() builds its text from a key without consulting the list.
 */
#include "script/args/option_table.hpp"

#include <algorithm>

namespace zorvi::script {

// A long name wins wherever it stands in the list: "-h", "--help" gives "--help", while "--port",
// "--serial", "-s" stops at "--port". The result is a view of the text the entry refers to, not a
// new string.
std::string_view CliOption::display_name() const {
    for (auto name : names)
        if (name.size() >= 2 && name.starts_with("--")) return name;
    // Reached when no name starts with two dashes. front() needs at least one element, so an entry
    // must not have an empty names list.
    return names.front();
}

// The last column packs arity and repeatability: 257 is 1 + 256, one value and repeatable, and 258
// is 2 + 256, two values and repeatable. The parser reads a default only for kind 3, so a default
// on a row of another kind has no effect there. The "port" row is kind 3 without a default, so a
// bare --port is recorded as given but with no value. Since the parser accepts shortened long
// names, adding a row can make a shortening ambiguous that used to fit a single option.
std::span<const CliOption> option_table() {
    // default, names, key, kind
    static const std::vector<CliOption> table = {
        {std::nullopt, {"-h", "--help"}, "help", {0}},
        {std::nullopt, {"--version"}, "version", {0}},
        {std::nullopt, {"--support"}, "support", {0}},
        {std::nullopt, {"--port", "--serial", "-s"}, "port", {3}},
        {"localhost", {"--host", "--tcp", "-t"}, "host", {3}},
        {"any", {"--ble", "-b"}, "ble", {3}},
        {std::nullopt, {"--ble-scan"}, "ble_scan", {0}},
        {std::nullopt, {"--dest"}, "dest", {1}},
        {std::nullopt, {"--ch-index"}, "ch_index", {1}},
        {std::nullopt, {"--configure", "--import-config"}, "configure", {257}},
        {"-", {"--export-config"}, "export_config", {3}},
        {std::nullopt, {"--export-format"}, "export_format", {1}},
        {std::nullopt, {"--get"}, "get", {257}},
        {std::nullopt, {"--set"}, "set", {258}},
        {std::nullopt, {"--begin-edit"}, "begin_edit", {0}},
        {std::nullopt, {"--commit-edit"}, "commit_edit", {0}},
        {std::nullopt, {"--get-canned-message"}, "get_canned_message", {0}},
        {std::nullopt, {"--set-canned-message"}, "set_canned_message", {1}},
        {std::nullopt, {"--get-ringtone"}, "get_ringtone", {0}},
        {std::nullopt, {"--set-ringtone"}, "set_ringtone", {1}},
        {std::nullopt, {"--ch-vlongslow"}, "ch_vlongslow", {0}},
        {std::nullopt, {"--ch-longslow"}, "ch_longslow", {0}},
        {std::nullopt, {"--ch-longmod", "--ch-longmoderate"}, "ch_longmod", {0}},
        {std::nullopt, {"--ch-longfast"}, "ch_longfast", {0}},
        {std::nullopt, {"--ch-longturbo"}, "ch_longturbo", {0}},
        {std::nullopt, {"--ch-medslow"}, "ch_medslow", {0}},
        {std::nullopt, {"--ch-medfast"}, "ch_medfast", {0}},
        {std::nullopt, {"--ch-shortslow"}, "ch_shortslow", {0}},
        {std::nullopt, {"--ch-shortfast"}, "ch_shortfast", {0}},
        {std::nullopt, {"--ch-shortturbo"}, "ch_shortturbo", {0}},
        {std::nullopt, {"--set-owner"}, "set_owner", {1}},
        {std::nullopt, {"--set-owner-short"}, "set_owner_short", {1}},
        {std::nullopt, {"--set-ham"}, "set_ham", {1}},
        {std::nullopt, {"--set-is-unmessageable", "--set-is-unmessagable"}, "set_is_unmessageable", {1}},
        {std::nullopt, {"--ch-set-url", "--seturl"}, "ch_set_url", {1}},
        {std::nullopt, {"--ch-add-url"}, "ch_add_url", {1}},
        {std::nullopt, {"--setalt"}, "setalt", {1}},
        {std::nullopt, {"--setlat"}, "setlat", {1}},
        {std::nullopt, {"--setlon"}, "setlon", {1}},
        {std::nullopt, {"--remove-position"}, "remove_position", {0}},
        {std::nullopt, {"--pos-fields"}, "pos_fields", {4}},
        {std::nullopt, {"--ch-add"}, "ch_add", {1}},
        {std::nullopt, {"--ch-del"}, "ch_del", {0}},
        {std::nullopt, {"--ch-set"}, "ch_set", {258}},
        {std::nullopt, {"--channel-fetch-attempts"}, "channel_fetch_attempts", {1}},
        {std::nullopt, {"--qr"}, "qr", {0}},
        {std::nullopt, {"--qr-all"}, "qr_all", {0}},
        {std::nullopt, {"--contact-qr"}, "contact_qr", {1}},
        {std::nullopt, {"--contact-verified"}, "contact_verified", {0}},
        {std::nullopt, {"--contact-ignore"}, "contact_ignore", {0}},
        {std::nullopt, {"--ch-enable"}, "ch_enable", {0}},
        {std::nullopt, {"--ch-disable"}, "ch_disable", {0}},
        {std::nullopt, {"--info"}, "info", {0}},
        {std::nullopt, {"--nodes"}, "nodes", {0}},
        {std::nullopt, {"--show-fields"}, "show_fields", {1}},
        {std::nullopt, {"--sendtext"}, "sendtext", {1}},
        {std::nullopt, {"--private"}, "private", {0}},
        {std::nullopt, {"--traceroute"}, "traceroute", {1}},
        {"device", {"--request-telemetry"}, "request_telemetry", {3}},
        {std::nullopt, {"--request-position"}, "request_position", {0}},
        {std::nullopt, {"--reply"}, "reply", {0}},
        {std::nullopt, {"--reboot"}, "reboot", {0}},
        {std::nullopt, {"--reboot-ota"}, "reboot_ota", {0}},
        {std::nullopt, {"--ota-update"}, "ota_update", {1}},
        {std::nullopt, {"--enter-dfu"}, "enter_dfu", {0}},
        {std::nullopt, {"--shutdown"}, "shutdown", {0}},
        {std::nullopt, {"--device-metadata"}, "device_metadata", {0}},
        {std::nullopt, {"--factory-reset", "--factory-reset-config"}, "factory_reset", {0}},
        {std::nullopt, {"--factory-reset-device"}, "factory_reset_device", {0}},
        {std::nullopt, {"--remove-node"}, "remove_node", {1}},
        {std::nullopt, {"--set-favorite-node"}, "set_favorite_node", {1}},
        {std::nullopt, {"--remove-favorite-node"}, "remove_favorite_node", {1}},
        {std::nullopt, {"--set-ignored-node"}, "set_ignored_node", {1}},
        {std::nullopt, {"--remove-ignored-node"}, "remove_ignored_node", {1}},
        {std::nullopt, {"--reset-nodedb"}, "reset_nodedb", {0}},
        {std::nullopt, {"--add-contact"}, "add_contact", {1}},
        {"0", {"--set-time"}, "set_time", {3}},
        {"stdout", {"--seriallog"}, "seriallog", {3}},
        {std::nullopt, {"--ack"}, "ack", {0}},
        {std::nullopt, {"--timeout"}, "timeout", {1}},
        {std::nullopt, {"--no-nodes"}, "no_nodes", {0}},
        {std::nullopt, {"--debug"}, "debug", {0}},
        {std::nullopt, {"--debuglib"}, "debuglib", {0}},
        {std::nullopt, {"--test"}, "test", {0}},
        {"5", {"--wait-to-disconnect"}, "wait_to_disconnect", {3}},
        {std::nullopt, {"--noproto"}, "noproto", {0}},
        {std::nullopt, {"--listen"}, "listen", {0}},
        {std::nullopt, {"--no-time"}, "no_time", {0}},
        {std::nullopt, {"--power-riden"}, "power_riden", {1}},
        {std::nullopt, {"--power-ppk2-meter"}, "power_ppk2_meter", {0}},
        {std::nullopt, {"--power-ppk2-supply"}, "power_ppk2_supply", {0}},
        {std::nullopt, {"--power-sim"}, "power_sim", {0}},
        {std::nullopt, {"--power-voltage"}, "power_voltage", {1}},
        {std::nullopt, {"--power-stress"}, "power_stress", {0}},
        {std::nullopt, {"--power-wait"}, "power_wait", {0}},
        {"default", {"--slog"}, "slog", {3}},
        {std::nullopt, {"--gpio-wrb"}, "gpio_wrb", {258}},
        {std::nullopt, {"--gpio-rd"}, "gpio_rd", {1}},
        {std::nullopt, {"--gpio-watch"}, "gpio_watch", {1}},
        {std::nullopt, {"--tunnel"}, "tunnel", {0}},
        {std::nullopt, {"--subnet"}, "tunnel_net", {1}},
    };
    // The span refers to the static vector, not to a copy. Being const, the vector is not resized
    // after its construction, so entry addresses stay put, and the language runs the initialiser
    // once even when several threads make the first call.
    return table;
}

// Keys are compared exactly, in their stored form: "ch_index" finds its entry, while "--ch-index"
// and "ch-index" give null. The scan stops at the first match, so keys must stay unique or a later
// row with the same key could not be reached from here.
const CliOption* find_option(std::string_view key) {
    auto table = option_table();
    auto it = std::find_if(table.begin(), table.end(), [key](const CliOption& o) { return o.key == key; });
    // The span is a local, but the entry it leads to lives in the static table, so the pointer
    // remains usable after the return.
    return it == table.end() ? nullptr : &*it;
}

// Accepts any key, listed or not: "set_owner_short" becomes "--set-owner-short", and an empty key
// gives just "--". The text follows the key and not the typed word, so an option given as
// "--seturl", stored under "ch_set_url", is labelled "--ch-set-url".
std::string option_label(std::string_view key) {
    std::string label = "--";
    label.append(key);
    // Starts behind the two-character prefix and changes each underscore of the key, not just the
    // first.
    std::replace(label.begin() + 2, label.end(), '_', '-');
    return label;
}

}  // namespace zorvi::script
