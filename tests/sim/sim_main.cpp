// A stand-in radio for trying the program by hand or from a script: listens on loopback TCP and,
// unless told not to, on a pseudo-terminal, prints where, and runs until its standard input closes.
// Each input line is printed on the radio's console; with --control, input lines are commands:
//   text FROM TO CHANNEL WORDS...   a text message from the mesh (TO: a node or "broadcast")
//   console WORDS...                printed on the radio's console
//   relay NODE console|log          the radio hears NODE pass on the client's latest packet, and says
//                                   so in a console line or a LogRecord
//   waypoint FROM ID LAT LON NAME   a waypoint shared by FROM on the primary channel
//   telemetry FROM KEY=VALUE...     a telemetry report from FROM (the radio's own number included):
//                                   battery, voltage, chutil, airtx (device metrics), online, rx,
//                                   tx, rxbad, relayed (local stats), temp, hum, press (environment);
//                                   one report per group named
//   texts SCRIPT...                 the next text messages from the client, one script each, in
//                                   order: ack, unconfirmed, repeated, silent, error:CODE or
//                                   refused:CODE (such as error:34, PKI_FAILED)
//   route NODE TOWARDS SNRS BACK SNRS  later traceroutes to NODE answer with these routes: node
//                                   lists and quarter-dB SNR lists, comma-separated, "-" for none
//   flood RATE SECONDS BYTES        RATE console lines a second of BYTES bytes each for SECONDS,
//                                   then the line "flooded LINES"
//   settings                        prints "settings JSON": the radio's owner, config, module config
//                                   and channels as they are now
//   rangetest FROM SEQ SNR RSSI     a range-test packet "seq SEQ" from FROM, broadcast on the primary
//                                   channel, heard at that SNR (dB) and RSSI (dBm)
//   answer DEST silent|repeated|error:CODE  later packets to DEST get that answer (repeated: the
//                                   radio's own word that it heard them passed on, as for a broadcast)
//   handshakes                      prints "handshakes ID:FRAMES..." for each finished configuration
//                                   handshake, oldest first, the nonce in decimal ("-" for none)
// and every admin message the radio receives is reported as a line "admin NODE PAYLOAD", such as
// "admin !0a1b2c3d set_config", in the order of arrival; every waypoint the client sends as a line
// "waypoint-sent TO CHANNEL FIELDS", the fields as libprotobuf reads them; every private-port packet
// as "private-sent TO CHANNEL HOP_LIMIT HEX"; every text message as "text-sent TO CHANNEL TEXT";
// every range-test packet as "range-sent TO CHANNEL HOP_LIMIT HOP_START WANT_ACK ID TEXT".
// --gpio-node HEX gives a node of the node database a Remote Hardware module (with --channel gpio
// the client can reach it).
// With --ble it also plays the radio over Bluetooth, through a stand-in BlueZ that it serves on the
// bus of DBUS_SYSTEM_BUS_ADDRESS, and prints "ble ID"; the control line "ble-calls" then prints
// "ble-calls connect=N disconnect=M". With --ble-dfu as well, a radio in Bluetooth update mode (a
// legacy DFU bootloader) is in range at the address after the radio's; the control line "dfu-seen"
// then prints "dfu-seen IMAGE_BYTES validated=0|1 activated=0|1".
// Faults: --silent takes connections and never answers; --cut-handshake N closes each connection
// after N frames of every configuration handshake. --admin-node HEX adds a node of the mesh that
// answers admin requests over the mesh with settings of its own. --store-forward-router HEX adds a
// store-and-forward router that keeps two messages for this radio: one on channel 1 and one direct.
// --setup JSON starts the radio from a set-up laid over its standard settings (see radio_setup.hpp),
// such as '{"moduleConfig": [{"mqtt": {"enabled": true}}]}'; given more than once, in order.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_bluez.hpp"
#include "radio_setup.hpp"
#include "simulated_radio.hpp"

namespace {

// Lines written by the simulator's thread and the input loop do not mix.
std::mutex output_mutex;

void say(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << "\n" << std::flush;
}

std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

int usage() {
    std::cerr << "usage: zorvi-sim [--tcp-port N] [--no-pty] [--nodes N] [--node-num HEX] [--channel NAME]...\n"
                 "                 [--node HEX:NAME]... [--route-error DEST:CODE]... [--route-repeated DEST]...\n"
                 "                 [--gpio-node HEX]... [--admin-node HEX]... [--store-forward-router HEX]...\n"
                 "                 [--silent] [--cut-handshake FRAMES] [--control] [--ble] [--ble-dfu]\n"
                 "                 [--setup JSON]...\n";
    return 2;
}

template <class T>
bool parse(std::string_view text, T& out, int base = 10) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

// A node number in hex, with or without "!"; "broadcast" is the broadcast address.
bool parse_node(std::string_view v, std::uint32_t& out) {
    if (v == "broadcast") {
        out = zorvi::sim::broadcast_num;
        return true;
    }
    if (v.starts_with("!")) v.remove_prefix(1);
    return parse(v, out, 16) && out != 0;
}

bool parse_degrees(const std::string& text, double& out, double limit) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && out >= -limit && out <= limit;
}

// "-" for an empty list, else comma-separated numbers in the base.
template <class T>
bool parse_list(const std::string& text, std::vector<T>& out, int base) {
    if (text.empty()) return false;
    if (text == "-") return true;
    std::string_view rest = text;
    while (true) {
        const auto comma = rest.find(',');
        T value{};
        auto item = rest.substr(0, comma);
        if (base == 16 && item.starts_with("!")) item.remove_prefix(1);
        if (!parse(item, value, base)) return false;
        out.push_back(value);
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

std::string inject_telemetry_line(zorvi::sim::SimulatedRadio& radio, std::istringstream& in) {
    constexpr const char* usage_text = "usage: telemetry FROM KEY=VALUE...";
    std::string from;
    in >> from;
    std::uint32_t f = 0;
    if (!parse_node(from, f) || f == zorvi::sim::broadcast_num) return usage_text;
    ::meshtastic::Telemetry device, local, environment;
    bool has_device = false, has_local = false, has_environment = false;
    std::string pair;
    while (in >> pair) {
        const auto eq = pair.find('=');
        if (eq == std::string::npos) return usage_text;
        const std::string key = pair.substr(0, eq);
        const std::string text = pair.substr(eq + 1);
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) return usage_text;
        const auto count = static_cast<std::uint32_t>(v);
        const auto real = static_cast<float>(v);
        bool known = true;
        if (key == "battery") device.mutable_device_metrics()->set_battery_level(count);
        else if (key == "voltage") device.mutable_device_metrics()->set_voltage(real);
        else if (key == "chutil") device.mutable_device_metrics()->set_channel_utilization(real);
        else if (key == "airtx") device.mutable_device_metrics()->set_air_util_tx(real);
        else known = false;
        has_device |= known;
        if (known) continue;
        known = true;
        if (key == "online") local.mutable_local_stats()->set_num_online_nodes(count);
        else if (key == "rx") local.mutable_local_stats()->set_num_packets_rx(count);
        else if (key == "tx") local.mutable_local_stats()->set_num_packets_tx(count);
        else if (key == "rxbad") local.mutable_local_stats()->set_num_packets_rx_bad(count);
        else if (key == "relayed") local.mutable_local_stats()->set_num_tx_relay(count);
        else known = false;
        has_local |= known;
        if (known) continue;
        if (key == "temp") environment.mutable_environment_metrics()->set_temperature(real);
        else if (key == "hum") environment.mutable_environment_metrics()->set_relative_humidity(real);
        else if (key == "press") environment.mutable_environment_metrics()->set_barometric_pressure(real);
        else return usage_text;
        has_environment = true;
    }
    if (!has_device && !has_local && !has_environment) return usage_text;
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    for (auto [t, used] : {std::pair{&device, has_device}, std::pair{&local, has_local},
                           std::pair{&environment, has_environment}}) {
        if (!used) continue;
        t->set_time(now);
        say("sent " + std::to_string(radio.inject_telemetry(f, *t)));
    }
    return {};
}

// One control line; an error sentence when it can't be carried out.
std::string run_control(zorvi::sim::SimulatedRadio& radio, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "console") {
        std::string rest;
        std::getline(in >> std::ws, rest);
        radio.inject_console(rest + "\r\n");
        return {};
    }
    if (verb == "settings") {
        say("settings " + zorvi::sim::describe_settings(radio.model()));
        return {};
    }
    if (verb == "flood") {
        unsigned rate = 0, seconds = 0, bytes = 0;
        std::string r, sec, b;
        in >> r >> sec >> b;
        if (!parse(r, rate) || !parse(sec, seconds) || !parse(b, bytes) || rate == 0 || rate > 100000 ||
            seconds > 600 || bytes < 8 || bytes > 4096)
            return "usage: flood RATE SECONDS BYTES";
        // Lines are paced against the start, so a slow write catches up rather than drifting.
        const auto start = std::chrono::steady_clock::now();
        const std::size_t total = std::size_t{rate} * seconds;
        for (std::size_t i = 0; i < total; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / rate));
            std::string line = "flood " + std::to_string(i) + " ";
            line.resize(bytes - 2, 'x');
            radio.inject_console(line + "\r\n");
        }
        say("flooded " + std::to_string(total));
        return {};
    }
    if (verb == "text") {
        std::string from, to, channel, text;
        in >> from >> to >> channel;
        std::getline(in >> std::ws, text);
        std::uint32_t f = 0, t = 0, c = 0;
        if (!parse_node(from, f) || f == zorvi::sim::broadcast_num || !parse_node(to, t) || !parse(channel, c) ||
            c > 7 || text.empty())
            return "usage: text FROM TO CHANNEL WORDS...";
        say("sent " + std::to_string(radio.inject_text(f, t, c, text)));
        return {};
    }
    if (verb == "relay") {
        std::string node, form;
        in >> node >> form;
        std::uint32_t relay = 0;
        const auto sent = radio.packets_from_client();
        if (!parse_node(node, relay) || relay == zorvi::sim::broadcast_num || (form != "console" && form != "log"))
            return "usage: relay NODE console|log";
        if (sent.empty()) return "the client has sent no packet to relay";
        radio.inject_relay_heard(sent.back().id(), relay,
                                 form == "log" ? zorvi::sim::LogForm::log_record : zorvi::sim::LogForm::console);
        return {};
    }
    if (verb == "waypoint") {
        std::string from, id, lat, lon, name;
        in >> from >> id >> lat >> lon;
        std::getline(in >> std::ws, name);
        std::uint32_t f = 0, i = 0;
        double la = 0, lo = 0;
        if (!parse_node(from, f) || f == zorvi::sim::broadcast_num || !parse(id, i) || i == 0 ||
            !parse_degrees(lat, la, 90) || !parse_degrees(lon, lo, 180) || name.empty())
            return "usage: waypoint FROM ID LAT LON NAME";
        ::meshtastic::Waypoint w;
        w.set_id(i);
        w.set_latitude_i(static_cast<std::int32_t>(std::lround(la * 1e7)));
        w.set_longitude_i(static_cast<std::int32_t>(std::lround(lo * 1e7)));
        w.set_name(name);
        radio.inject_waypoint(f, 0, w);
        return {};
    }
    if (verb == "telemetry") return inject_telemetry_line(radio, in);
    if (verb == "rangetest") {
        std::string from, seq, snr, rssi;
        in >> from >> seq >> snr >> rssi;
        std::uint32_t f = 0, n = 0;
        std::int32_t r = 0;
        double s = 0;
        if (!parse_node(from, f) || f == zorvi::sim::broadcast_num || !parse(seq, n) || !parse_degrees(snr, s, 100) ||
            s == 0 || !parse(rssi, r))
            return "usage: rangetest FROM SEQ SNR RSSI";
        ::meshtastic::MeshPacket p;
        p.set_from(f);
        p.set_to(zorvi::sim::broadcast_num);
        p.mutable_decoded()->set_portnum(::meshtastic::RANGE_TEST_APP);
        p.mutable_decoded()->set_payload("seq " + std::to_string(n));
        p.set_rx_snr(static_cast<float>(s));
        p.set_rx_rssi(r);
        say("sent " + std::to_string(radio.inject_packet(std::move(p))));
        return {};
    }
    if (verb == "answer") {
        std::string dest, kind;
        in >> dest >> kind;
        std::uint32_t d = 0, code = 0;
        if (!parse_node(dest, d)) return "usage: answer DEST silent|repeated|error:CODE";
        if (kind == "silent") radio.script_ack(d, zorvi::sim::AckScript::silence());
        else if (kind == "repeated") radio.script_ack(d, zorvi::sim::AckScript::repeated());
        else if (kind.starts_with("error:") && parse(std::string_view(kind).substr(6), code))
            radio.script_ack(d, zorvi::sim::AckScript::routing_error(code));
        else return "usage: answer DEST silent|repeated|error:CODE";
        return {};
    }
    if (verb == "handshakes") {
        std::string out = "handshakes";
        for (const auto& h : radio.handshakes()) out += " " + std::to_string(h.config_id) + ":" + std::to_string(h.frames);
        say(out == "handshakes" ? out + " -" : out);
        return {};
    }
    if (verb == "texts") {
        std::vector<zorvi::sim::TextScript> scripts;
        std::string word;
        while (in >> word) {
            auto script = zorvi::sim::parse_text_script(word);
            if (!script) return "usage: texts ack|unconfirmed|repeated|silent|error:CODE|refused:CODE...";
            scripts.push_back(*script);
        }
        if (scripts.empty()) return "usage: texts ack|unconfirmed|repeated|silent|error:CODE|refused:CODE...";
        radio.script_text_messages(std::move(scripts));
        return {};
    }
    if (verb == "route") {
        std::string node, towards, snr_towards, back, snr_back;
        in >> node >> towards >> snr_towards >> back >> snr_back;
        std::uint32_t n = 0;
        zorvi::sim::RouteAnswer answer;
        if (!parse_node(node, n) || n == zorvi::sim::broadcast_num || !parse_list(towards, answer.towards, 16) ||
            !parse_list(snr_towards, answer.snr_towards, 10) || !parse_list(back, answer.back, 16) ||
            !parse_list(snr_back, answer.snr_back, 10))
            return "usage: route NODE TOWARDS SNRS BACK SNRS";
        radio.script_traceroute(n, {answer});
        return {};
    }
    return "unknown command: " + verb;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    bool pty = true;
    std::size_t nodes = 0;
    std::uint32_t node_num = 0x0a1b2c3d;
    bool control = false;
    bool ble = false;
    bool ble_dfu = false;
    bool silent = false;
    std::size_t cut_after = 0;
    std::vector<std::string> channels;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> route_errors;  // destination, code
    std::vector<std::uint32_t> repeated_only;
    std::vector<std::uint32_t> admin_nodes;
    std::vector<std::uint32_t> sf_routers;
    std::vector<std::pair<std::uint32_t, std::string>> extra_nodes;  // number, long name
    std::vector<std::uint32_t> gpio_nodes;
    std::vector<std::string> setups;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--tcp-port" && has_value) {
            if (!parse(argv[++i], port)) {
                std::cerr << "zorvi-sim: the TCP port must be a number from 0 to 65535\n";
                return 2;
            }
        } else if (arg == "--nodes" && has_value) {
            if (!parse(argv[++i], nodes) || nodes > 100000) {
                std::cerr << "zorvi-sim: the node count must be a number from 0 to 100000\n";
                return 2;
            }
        } else if (arg == "--node-num" && has_value) {
            std::string_view v = argv[++i];
            if (v.starts_with("!")) v.remove_prefix(1);
            if (!parse(v, node_num, 16) || node_num == 0 || node_num == zorvi::sim::broadcast_num) {
                std::cerr << "zorvi-sim: the node number must be hexadecimal, such as !0a1b2c3d\n";
                return 2;
            }
        } else if (arg == "--channel" && has_value) {
            channels.emplace_back(argv[++i]);
            if (channels.size() > 7 || channels.back().empty() || channels.back().size() > 11) {
                std::cerr << "zorvi-sim: up to 7 channels, each named with 1 to 11 characters\n";
                return 2;
            }
        } else if (arg == "--route-error" && has_value) {
            std::string_view v = argv[++i];
            auto colon = v.find(':');
            std::uint32_t dest = 0, code = 0;
            if (colon == std::string_view::npos || !parse_node(v.substr(0, colon), dest) ||
                !parse(v.substr(colon + 1), code) || code == 0) {
                std::cerr << "zorvi-sim: a routing error is DEST:CODE, such as 10000001:35 or broadcast:4\n";
                return 2;
            }
            route_errors.emplace_back(dest, code);
        } else if (arg == "--silent") {
            silent = true;
        } else if (arg == "--cut-handshake" && has_value) {
            if (!parse(argv[++i], cut_after) || cut_after == 0) {
                std::cerr << "zorvi-sim: the handshake is cut after a number of frames from 1 up\n";
                return 2;
            }
        } else if (arg == "--route-repeated" && has_value) {
            std::uint32_t dest = 0;
            if (!parse_node(argv[++i], dest)) {
                std::cerr << "zorvi-sim: --route-repeated takes a node number in hex, such as 10000003\n";
                return 2;
            }
            repeated_only.push_back(dest);
        } else if (arg == "--node" && has_value) {
            std::string_view v = argv[++i];
            auto colon = v.find(':');
            std::uint32_t num = 0;
            if (colon == std::string_view::npos || !parse_node(v.substr(0, colon), num) ||
                num == zorvi::sim::broadcast_num || colon + 1 == v.size()) {
                std::cerr << "zorvi-sim: a node is HEX:NAME, such as 1000001a:Ridge relay\n";
                return 2;
            }
            extra_nodes.emplace_back(num, std::string(v.substr(colon + 1)));
        } else if (arg == "--gpio-node" && has_value) {
            std::uint32_t num = 0;
            if (!parse_node(argv[++i], num) || num == zorvi::sim::broadcast_num) {
                std::cerr << "zorvi-sim: --gpio-node takes a node number in hex, such as 10000001\n";
                return 2;
            }
            gpio_nodes.push_back(num);
        } else if (arg == "--admin-node" && has_value) {
            std::uint32_t num = 0;
            if (!parse_node(argv[++i], num) || num == zorvi::sim::broadcast_num) {
                std::cerr << "zorvi-sim: --admin-node takes a node number in hex, such as 10000002\n";
                return 2;
            }
            admin_nodes.push_back(num);
        } else if (arg == "--store-forward-router" && has_value) {
            std::uint32_t num = 0;
            if (!parse_node(argv[++i], num) || num == zorvi::sim::broadcast_num) {
                std::cerr << "zorvi-sim: --store-forward-router takes a node number in hex, such as 10000001\n";
                return 2;
            }
            sf_routers.push_back(num);
        } else if (arg == "--setup" && has_value) {
            setups.emplace_back(argv[++i]);
        } else if (arg == "--control") {
            control = true;
        } else if (arg == "--no-pty") {
            pty = false;
        } else if (arg == "--ble") {
            ble = true;
        } else if (arg == "--ble-dfu") {
            ble_dfu = true;
        } else {
            return usage();
        }
    }

    try {
        auto model = zorvi::sim::RadioModel::standard(node_num);
        model.nodes = zorvi::sim::make_nodes(nodes);
        for (const auto& [num, name] : extra_nodes) {
            auto node = zorvi::sim::make_nodes(1, num).front();
            node.mutable_user()->set_long_name(name);
            model.nodes.push_back(std::move(node));
        }
        for (std::size_t c = 0; c < channels.size(); ++c) {
            auto& slot = model.channels[c + 1];
            slot.set_role(::meshtastic::Channel_Role_SECONDARY);
            slot.mutable_settings()->set_name(channels[c]);
            // A private key of its own, the same on every run.
            slot.mutable_settings()->set_psk(std::string(32, static_cast<char>(0x40 + c)));
        }
        for (const auto& setup : setups) {
            if (auto error = zorvi::sim::apply_setup(model, setup); !error.empty()) {
                std::cerr << "zorvi-sim: --setup: " << error << "\n";
                return 2;
            }
        }
        zorvi::sim::SimulatedRadio radio(std::move(model));
        for (auto [dest, code] : route_errors) radio.script_ack(dest, zorvi::sim::AckScript::routing_error(code));
        if (silent) radio.simulator().set_silent(true);
        if (cut_after > 0) radio.cut_handshakes(cut_after);
        for (auto dest : repeated_only) radio.script_ack(dest, zorvi::sim::AckScript::repeated());
        for (auto num : gpio_nodes) radio.add_gpio_node(num);
        if (control)
            radio.observe_packets([](const ::meshtastic::MeshPacket& p) {
                if (p.has_decoded() && p.decoded().portnum() == ::meshtastic::PRIVATE_APP) {
                    say("private-sent " + zorvi::sim::node_id(p.to()) + " " + std::to_string(p.channel()) + " " +
                        std::to_string(p.hop_limit()) + " " + hex_of(p.decoded().payload()));
                    return;
                }
                if (p.has_decoded() && p.decoded().portnum() == ::meshtastic::RANGE_TEST_APP) {
                    say("range-sent " + zorvi::sim::node_id(p.to()) + " " + std::to_string(p.channel()) + " " +
                        std::to_string(p.hop_limit()) + " " + std::to_string(p.hop_start()) + " " +
                        (p.want_ack() ? "1 " : "0 ") + std::to_string(p.id()) + " " + p.decoded().payload());
                    return;
                }
                if (p.has_decoded() && p.decoded().portnum() == ::meshtastic::TEXT_MESSAGE_APP) {
                    say("text-sent " + zorvi::sim::node_id(p.to()) + " " + std::to_string(p.channel()) + " " +
                        p.decoded().payload());
                    return;
                }
                if (!p.has_decoded() || p.decoded().portnum() != ::meshtastic::WAYPOINT_APP) return;
                ::meshtastic::Waypoint w;
                if (!w.ParseFromString(p.decoded().payload())) {
                    say("waypoint-sent " + zorvi::sim::node_id(p.to()) + " " + std::to_string(p.channel()) +
                        " unreadable");
                    return;
                }
                say("waypoint-sent " + zorvi::sim::node_id(p.to()) + " " + std::to_string(p.channel()) + " " +
                    w.ShortDebugString());
            });
        for (auto num : admin_nodes) radio.add_admin_node(num);
        for (auto num : sf_routers) {
            zorvi::sim::StoreForwardRouter router;
            router.kept = {{num + 1, zorvi::sim::broadcast_num, 1, "Anyone at the hut tonight?", 0x5f000001},
                           {num + 1, node_num, 0, "Your parcel is at the hut", 0x5f000002}};
            radio.add_store_forward_router(num, std::move(router));
        }
        if (control)
            radio.observe_admin([](const zorvi::sim::AdminRecord& r) {
                std::string line = "admin " + zorvi::sim::node_id(r.to) + " " + zorvi::sim::admin_variant_name(r.message);
                // A contact's flags are what a test of adding one checks.
                if (r.message.has_add_contact()) line += " " + r.message.add_contact().ShortDebugString();
                say(line);
            });
        say("tcp 127.0.0.1:" + std::to_string(radio.listen_tcp(port)));
        if (pty) say("pty " + radio.open_pty());
        std::unique_ptr<zorvi::sim::FakeBluez> bluez;
        if (ble) {
            const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
            if (!bus) {
                std::cerr << "zorvi-sim: --ble needs DBUS_SYSTEM_BUS_ADDRESS\n";
                return 2;
            }
            zorvi::sim::FakeBluezSetup setup;
            if (ble_dfu) setup.bootloaders = {{.address = "C0:FF:EE:00:2C:3E"}};
            bluez = std::make_unique<zorvi::sim::FakeBluez>(bus, radio.simulator(), std::move(setup));
            if (!bluez->problem().empty()) {
                std::cerr << "zorvi-sim: " << bluez->problem() << "\n";
                return 1;
            }
            say("ble " + bluez->device_id());
        }
        std::string line;
        while (std::getline(std::cin, line)) {
            if (control && bluez && line == "ble-calls") {
                const auto calls = bluez->calls();
                say("ble-calls connect=" + std::to_string(calls.connect) +
                    " disconnect=" + std::to_string(calls.disconnect));
            } else if (control && bluez && ble_dfu && line == "dfu-seen") {
                const auto seen = bluez->bootloader_seen(0);
                say("dfu-seen " + std::to_string(seen.image.size()) + " validated=" + (seen.validated ? "1" : "0") +
                    " activated=" + (seen.activated ? "1" : "0"));
            } else if (!control) {
                radio.inject_console(line + "\r\n");
            } else if (auto error = run_control(radio, line); !error.empty()) {
                std::cerr << "zorvi-sim: " << error << "\n";
            }
        }
    } catch (const std::exception& e) {
        // Such as a TCP port that is already taken.
        std::cerr << "zorvi-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
