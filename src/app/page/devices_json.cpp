/*
 * Turns the list of found devices into the JSON text that the page receives as the "devices"
 * event. The list is visited entry by entry, and the type of each entry picks the `device_json`
 * overload that writes it; a serial device also passes its probe state through `probe_json`.
 * Ordered objects are used throughout, so members come out in the order in which they are assigned
 * here.
 */
#include "app/page/devices_json.hpp"

#include <nlohmann/json.hpp>

namespace zorvi::page {
namespace {

using nlohmann::ordered_json;
using namespace discovery;

// Both branches name `ordered_json` so that the conditional has one type. Only presence is tested:
// an empty text stays "" and does not become null.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The visitor has one overload per probe state, so a state added to the variant must get its own
// overload before this compiles. Every result is an object with a "state" member, which tells the
// page what else to expect: "meshtastic" brings an identity, "unavailable" brings a reason and two
// flags, and the others bring nothing more.
ordered_json probe_json(const ProbeResult& probe) {
    struct Writer {
        // The nested braces make an object, {"state":"idle"}, because the list's one element is a
        // pair that starts with a string.
        ordered_json operator()(const probe_state::Idle&) const { return {{"state", "idle"}}; }
        ordered_json operator()(const probe_state::Probing&) const { return {{"state", "probing"}}; }
        ordered_json operator()(const probe_state::Meshtastic& m) const {
            const auto& i = m.identity;
            ordered_json identity = ordered_json::object();
            identity["nodeNum"] = i.node_num;
            identity["nodeId"] = i.node_id;
            identity["longName"] = i.long_name;
            identity["shortName"] = i.short_name;
            identity["hwModel"] = i.hw_model;
            identity["pioEnv"] = i.pio_env;
            identity["firmware"] = i.firmware;
            ordered_json out = ordered_json::object();
            out["state"] = "meshtastic";
            out["identity"] = std::move(identity);
            return out;
        }
        ordered_json operator()(const probe_state::NoAnswer&) const { return {{"state", "noAnswer"}}; }
        ordered_json operator()(const probe_state::Unavailable& u) const {
            ordered_json out = ordered_json::object();
            out["state"] = "unavailable";
            out["reason"] = u.reason;
            out["permission"] = u.permission;
            out["busy"] = u.busy;
            return out;
        }
        ordered_json operator()(const probe_state::InUse&) const { return {{"state", "inUse"}}; }
    };
    return std::visit(Writer{}, probe);
}

ordered_json device_json(const SerialDevice& d) {
    ordered_json out = ordered_json::object();
    out["kind"] = "serial";
    out["key"] = d.key;
    out["port"] = d.port;
    // Absence has two levels: "usb" itself is null when the port has no USB data, while a known
    // USB device may still have null for single descriptors such as its serial.
    if (d.usb) {
        ordered_json usb = ordered_json::object();
        usb["vid"] = d.usb->vid;
        usb["pid"] = d.usb->pid;
        usb["serial"] = or_null(d.usb->serial);
        usb["manufacturer"] = or_null(d.usb->manufacturer);
        usb["product"] = or_null(d.usb->product);
        usb["location"] = or_null(d.usb->location);
        out["usb"] = std::move(usb);
    } else {
        out["usb"] = nullptr;
    }
    // Like "usb", this is null as a whole when there is no guess, so the page has to test the
    // object before it reads the flags.
    if (d.guess) {
        ordered_json guess = ordered_json::object();
        guess["family"] = board_family_name(d.guess->family);
        guess["bootloader"] = d.guess->bootloader;
        guess["likelyRadio"] = d.guess->likely_radio;
        guess["bridge"] = d.guess->bridge;
        guess["windowsDriver"] = or_null(d.guess->windows_driver);
        out["guess"] = std::move(guess);
    } else {
        out["guess"] = nullptr;
    }
    out["probe"] = probe_json(d.probe);
    if (d.known) {
        ordered_json known = ordered_json::object();
        known["hwModel"] = d.known->hw_model;
        known["pioEnv"] = d.known->pio_env;
        out["known"] = std::move(known);
    } else {
        out["known"] = nullptr;
    }
    return out;
}

// Chosen by overload for the drive entries. It shares only "kind" and "key" with the start of a
// serial entry, and "family" sits at the top level here, not inside a guess.
ordered_json device_json(const Uf2Drive& d) {
    ordered_json out = ordered_json::object();
    out["kind"] = "uf2Drive";
    out["key"] = d.key;
    out["mount"] = or_null(d.mount);
    out["blockDevice"] = or_null(d.block_device);
    out["label"] = d.label;
    out["boardId"] = d.board_id;
    out["model"] = d.model;
    out["family"] = board_family_name(d.family);
    return out;
}

}  // namespace

std::string devices_to_json(const DeviceList& devices) {
    ordered_json out = ordered_json::array();
    // The generic lambda lets the compiler pick the overload for the entry's type, so a new kind
    // of device needs its own `device_json`. An empty list still gives [], since `out` starts as
    // an array.
    for (const auto& d : devices) out.push_back(std::visit([](const auto& v) { return device_json(v); }, d));
    // Descriptor texts and paths are whatever the system holds: bytes that are not UTF-8 are replaced.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_devices(shell::App& app, const DeviceList& devices) { app.emit_text("devices", devices_to_json(devices)); }

}  // namespace zorvi::page
