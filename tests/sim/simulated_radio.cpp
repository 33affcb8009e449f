/*
 * Plays a Meshtastic radio for tests, answering a client's encoded ToRadio messages from a
 * RadioModel and from scripts set by the test. The Simulator hands each payload to State::answer,
 * which runs a handshake, reports the queue or passes a packet to on_packet, and that picks a
 * script or a module handler. Replies are built as packets, completed by mesh_packet and numbered
 * by frame. State sits behind one non-recursive mutex: answer holds it for its helpers, while
 * delayed callbacks and marks lock for themselves. The script and inject methods of SimulatedRadio
 * change that state or push frames the client didn't ask for.
 */
#include "simulated_radio.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace zorvi::sim {
namespace pb = ::meshtastic;

namespace {

// Reproducible bytes per node, so a node's key and device id are the same in every run.
std::string pseudo_random_bytes(std::uint32_t seed, std::size_t n) {
    // The standard fixes the output sequence of mt19937, so the same seed gives the same bytes
    // with any standard library; a distribution object would not promise that.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

std::uint32_t unix_now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

Bytes encode(const google::protobuf::MessageLite& m) {
    std::string s = m.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

// Keeps the low 16 bits as four lower-case digits: 0x12345678 gives "5678". Nodes whose numbers
// differ only in the upper half share a short name.
std::string short_hex(std::uint32_t num) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", num & 0xFFFF);
    return buf;
}

pb::User make_user(std::uint32_t num, const std::string& long_name, const std::string& short_name,
                   pb::HardwareModel hw) {
    pb::User u;
    u.set_id(node_id(num));
    u.set_long_name(long_name);
    u.set_short_name(short_name);
    u.set_hw_model(hw);
    u.set_role(pb::Config_DeviceConfig_Role_CLIENT);
    // The seed is the same as for the public key in default_config's security section, so the key
    // in a node's user and the one in its settings agree. Change both together.
    u.set_public_key(pseudo_random_bytes(num ^ 0x5eed, 32));
    return u;
}

// Builds one Config per section, and the list's order is the order the handshake sends them in.
// The list also bounds what admin requests can reach: apply_set replaces a section that is already
// here and adds none, and a get request finds only what is listed.
std::vector<pb::Config> default_config(std::uint32_t num) {
    std::vector<pb::Config> out;
    {
        pb::Config c;
        auto* d = c.mutable_device();
        d->set_role(pb::Config_DeviceConfig_Role_CLIENT);
        d->set_node_info_broadcast_secs(10800);
        d->set_rebroadcast_mode(pb::Config_DeviceConfig_RebroadcastMode_ALL);
        out.push_back(c);
    }
    {
        pb::Config c;
        auto* p = c.mutable_position();
        p->set_position_broadcast_secs(900);
        p->set_position_broadcast_smart_enabled(true);
        p->set_gps_update_interval(120);
        // The same value is set as position_flags in the metadata of RadioModel::standard; keep
        // the two equal.
        p->set_position_flags(811);
        p->set_broadcast_smart_minimum_distance(100);
        p->set_broadcast_smart_minimum_interval_secs(30);
        p->set_gps_mode(pb::Config_PositionConfig_GpsMode_ENABLED);
        out.push_back(c);
    }
    {
        pb::Config c;
        auto* p = c.mutable_power();
        p->set_wait_bluetooth_secs(60);
        p->set_sds_secs(4294967295u);
        p->set_ls_secs(300);
        p->set_min_wake_secs(10);
        out.push_back(c);
    }
    {
        pb::Config c;
        auto* n = c.mutable_network();
        n->set_ntp_server("pool.ntp.org");
        out.push_back(c);
    }
    {
        pb::Config c;
        auto* d = c.mutable_display();
        d->set_screen_on_secs(600);
        out.push_back(c);
    }
    {
        pb::Config c;
        auto* l = c.mutable_lora();
        l->set_use_preset(true);
        l->set_modem_preset(pb::Config_LoRaConfig_ModemPreset_LONG_FAST);
        l->set_region(pb::Config_LoRaConfig_RegionCode_EU_868);
        l->set_hop_limit(3);
        l->set_tx_enabled(true);
        l->set_tx_power(27);
        l->set_sx126x_rx_boosted_gain(true);
        out.push_back(c);
    }
    {
        pb::Config c;
        auto* b = c.mutable_bluetooth();
        b->set_enabled(true);
        b->set_mode(pb::Config_BluetoothConfig_PairingMode_RANDOM_PIN);
        b->set_fixed_pin(123456);
        out.push_back(c);
    }
    {
        pb::Config c;
        auto* s = c.mutable_security();
        s->set_public_key(pseudo_random_bytes(num ^ 0x5eed, 32));
        // Drawn from another seed than the public key, so neither is computed from the other; code
        // that needs a working key pair can't use them.
        s->set_private_key(pseudo_random_bytes(num ^ 0xbad5eed, 32));
        s->set_serial_enabled(true);
        out.push_back(c);
    }
    {
        pb::Config c;
        // Calling the mutable accessor is enough to select this variant of the oneof. Without it
        // the section would have no variant, and a client couldn't tell what it got.
        c.mutable_sessionkey();
        out.push_back(c);
    }
    return out;
}

// Builds one ModuleConfig per module, under the same rules as default_config: a module that is
// missing here is neither sent in the handshake nor open to a set request.
std::vector<pb::ModuleConfig> default_module_config() {
    std::vector<pb::ModuleConfig> out;
    // Each setter selects its variant by calling a mutable accessor, even when it sets no field;
    // the empty section still goes out and tells the client that the module exists.
    auto add = [&](auto setter) {
        pb::ModuleConfig m;
        setter(m);
        out.push_back(m);
    };
    add([](pb::ModuleConfig& m) {
        auto* q = m.mutable_mqtt();
        q->set_address("mqtt.example.net");
        q->set_username("sim-user");
        q->set_password("sim-secret");
        q->set_encryption_enabled(true);
        q->set_root("msh/EU_868");
        q->mutable_map_report_settings()->set_publish_interval_secs(3600);
    });
    add([](pb::ModuleConfig& m) { m.mutable_serial(); });
    add([](pb::ModuleConfig& m) { m.mutable_external_notification(); });
    add([](pb::ModuleConfig& m) { m.mutable_store_forward(); });
    add([](pb::ModuleConfig& m) { m.mutable_range_test(); });
    add([](pb::ModuleConfig& m) {
        auto* t = m.mutable_telemetry();
        t->set_device_update_interval(1800);
        t->set_environment_update_interval(1800);
        t->set_device_telemetry_enabled(true);
    });
    add([](pb::ModuleConfig& m) { m.mutable_canned_message(); });
    add([](pb::ModuleConfig& m) { m.mutable_audio(); });
    add([](pb::ModuleConfig& m) { m.mutable_remote_hardware(); });
    add([](pb::ModuleConfig& m) { m.mutable_neighbor_info(); });
    add([](pb::ModuleConfig& m) {
        auto* a = m.mutable_ambient_lighting();
        a->set_current(10);
        a->set_red(255);
    });
    add([](pb::ModuleConfig& m) { m.mutable_detection_sensor(); });
    add([](pb::ModuleConfig& m) { m.mutable_paxcounter(); });
    add([](pb::ModuleConfig& m) { m.mutable_statusmessage(); });
    add([](pb::ModuleConfig& m) { m.mutable_traffic_management(); });
    add([](pb::ModuleConfig& m) { m.mutable_tak(); });
    add([](pb::ModuleConfig& m) { m.mutable_mesh_beacon(); });
    return out;
}

// Builds eight channels whose place in the vector equals their index. apply_set and the
// get-channel answer use the index as a subscript, so an edit of the model has to keep that order.
std::vector<pb::Channel> default_channels() {
    std::vector<pb::Channel> out;
    for (int i = 0; i < 8; ++i) {
        pb::Channel ch;
        ch.set_index(i);
        if (i == 0) {
            ch.set_role(pb::Channel_Role_PRIMARY);
            // The one-byte shorthand for the well-known default key.
            ch.mutable_settings()->set_psk(std::string(1, '\x01'));
            ch.mutable_settings()->mutable_module_settings()->set_position_precision(13);
        } else {
            ch.set_role(pb::Channel_Role_DISABLED);
            // Makes the settings present though empty, so a disabled channel is sent with a
            // settings message too.
            ch.mutable_settings();
        }
        out.push_back(ch);
    }
    return out;
}

// Tells whether a request needs the session key when it comes over the mesh. The reads are listed
// and all else counts as a change, so a payload kind added later needs the key until it is named
// here. Reboots and the begin and commit of an edit therefore need it as well.
bool is_set_request(const pb::AdminMessage& m) {
    switch (m.payload_variant_case()) {
    case pb::AdminMessage::kGetChannelRequest:
    case pb::AdminMessage::kGetOwnerRequest:
    case pb::AdminMessage::kGetConfigRequest:
    case pb::AdminMessage::kGetModuleConfigRequest:
    case pb::AdminMessage::kGetCannedMessageModuleMessagesRequest:
    case pb::AdminMessage::kGetDeviceMetadataRequest:
    case pb::AdminMessage::kGetRingtoneRequest:
    case pb::AdminMessage::kGetDeviceConnectionStatusRequest:
    case pb::AdminMessage::kGetNodeRemoteHardwarePinsRequest:
    case pb::AdminMessage::kGetUiConfigRequest:
    case pb::AdminMessage::PAYLOAD_VARIANT_NOT_SET:
        return false;
    default:
        return true;
    }
}

// Applies a settings change to the model, as the radio does once it takes it.
void apply_set(RadioModel& m, const pb::AdminMessage& request) {
    switch (request.payload_variant_case()) {
    case pb::AdminMessage::kSetOwner: {
        auto* u = m.self.mutable_user();
        const auto& wanted = request.set_owner();
        // An empty name means "leave it": a request with only a short name keeps the long one. The
        // licence flag has no such unset state here and is overwritten each time.
        if (!wanted.long_name().empty()) u->set_long_name(wanted.long_name());
        if (!wanted.short_name().empty()) u->set_short_name(wanted.short_name());
        u->set_is_licensed(wanted.is_licensed());
        break;
    }
    case pb::AdminMessage::kSetConfig:
        // The section with the same variant is replaced whole, not merged, so a field the client
        // leaves out falls back to its default. A variant that isn't in the list changes nothing.
        for (auto& section : m.config)
            if (section.payload_variant_case() == request.set_config().payload_variant_case()) section = request.set_config();
        break;
    case pb::AdminMessage::kSetModuleConfig:
        for (auto& section : m.module_config)
            if (section.payload_variant_case() == request.set_module_config().payload_variant_case())
                section = request.set_module_config();
        break;
    case pb::AdminMessage::kSetChannel: {
        // A negative index turns into a huge unsigned value in the cast, so the one comparison
        // with the size rejects both ends of the range.
        auto index = static_cast<std::size_t>(request.set_channel().index());
        if (index < m.channels.size()) m.channels[index] = request.set_channel();
        break;
    }
    case pb::AdminMessage::kSetCannedMessageModuleMessages:
        m.canned_messages = request.set_canned_message_module_messages();
        break;
    case pb::AdminMessage::kSetRingtoneMessage:
        m.ringtone = request.set_ringtone_message();
        break;
    case pb::AdminMessage::kSetFixedPosition:
    case pb::AdminMessage::kRemoveFixedPosition: {
        // Setting and removing share this branch. Removal clears the flag in the position section
        // but leaves the last position in the node's own entry.
        const bool fixed = request.has_set_fixed_position();
        if (fixed) *m.self.mutable_position() = request.set_fixed_position();
        for (auto& section : m.config)
            if (section.has_position()) section.mutable_position()->set_fixed_position(fixed);
        break;
    }
    default:
        break;
    }
}

}  // namespace

// Works because a oneof's case value is the field number of the chosen member. With no payload the
// case is 0, which is no valid field number, so the lookup gives null and the name is "none".
std::string admin_variant_name(const pb::AdminMessage& message) {
    const auto* field = pb::AdminMessage::descriptor()->FindFieldByNumber(message.payload_variant_case());
    return field ? field->name() : "none";
}

// Pads to eight digits, so 0x1234 becomes "!00001234". That is nine characters and the terminator,
// well inside the buffer.
std::string node_id(std::uint32_t num) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "!%08x", num);
    return buf;
}

// Gives nullopt only for bytes that aren't a valid message. An empty payload is valid protobuf and
// gives a message without a variant, so callers still have to check the case.
std::optional<pb::FromRadio> parse_from_radio(const Bytes& payload) {
    pb::FromRadio message;
    if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
    return message;
}

// Makes a complete radio whose keys, ids and names depend on the node number alone; only the
// last-heard time comes from the clock. The node database is left empty. The same model serves as
// the start of a remote admin node and as the source of the sections a factory reset restores.
RadioModel RadioModel::standard(std::uint32_t node_num) {
    RadioModel m;
    m.my_info.set_my_node_num(node_num);
    m.my_info.set_reboot_count(12);
    m.my_info.set_min_app_version(30200);
    m.my_info.set_device_id(pseudo_random_bytes(node_num, 16));
    m.my_info.set_pio_env("heltec-v3");
    m.my_info.set_firmware_edition(pb::VANILLA);

    m.self.set_num(node_num);
    *m.self.mutable_user() =
        make_user(node_num, "Meshtastic " + short_hex(node_num), short_hex(node_num), pb::HELTEC_V3);
    m.self.set_last_heard(unix_now());
    auto* metrics = m.self.mutable_device_metrics();
    metrics->set_battery_level(87);
    metrics->set_voltage(4.05f);
    metrics->set_channel_utilization(6.5f);
    metrics->set_air_util_tx(1.25f);
    metrics->set_uptime_seconds(5400);

    m.metadata.set_firmware_version("2.6.11.60ec05e");
    m.metadata.set_device_state_version(24);
    m.metadata.set_canshutdown(true);
    m.metadata.set_haswifi(true);
    m.metadata.set_hasbluetooth(true);
    m.metadata.set_role(pb::Config_DeviceConfig_Role_CLIENT);
    m.metadata.set_position_flags(811);
    m.metadata.set_hw_model(pb::HELTEC_V3);
    m.metadata.set_haspkc(true);

    m.channels = default_channels();
    m.config = default_config(node_num);
    m.module_config = default_module_config();
    m.canned_messages = "Hi|On my way|Call me";
    m.ringtone = "beep:d=8,o=5,b=120:c,e,g,2c6";
    return m;
}

// Makes nodes with consecutive numbers whose fields vary by remainders of the index, so a test can
// work out what any node holds. The cycles have different lengths, which mixes the features: role
// by 5, position by 3, board and favourite by 7.
std::vector<pb::NodeInfo> make_nodes(std::size_t count, std::uint32_t first_num) {
    static const pb::HardwareModel boards[] = {pb::TBEAM, pb::RAK4631, pb::HELTEC_V3, pb::T_ECHO,
                                               pb::TRACKER_T1000_E, pb::STATION_G2, pb::T_DECK};
    std::vector<pb::NodeInfo> out;
    out.reserve(count);
    std::uint32_t now = unix_now();
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic, so numbers wrap past the 32-bit limit; choose first_num so that the
        // range stays clear of the own node, zero and the broadcast number.
        auto num = first_num + static_cast<std::uint32_t>(i);
        pb::NodeInfo n;
        n.set_num(num);
        char long_name[32];
        std::snprintf(long_name, sizeof long_name, "Node %04zu", i + 1);
        *n.mutable_user() = make_user(num, long_name, short_hex(num), boards[i % std::size(boards)]);
        // Indices 4, 9, 14 and so on become routers; the rest keep the client role from make_user.
        if (i % 5 == 4) n.mutable_user()->set_role(pb::Config_DeviceConfig_Role_ROUTER);
        // Indices 2, 5, 8 and so on get no position at all, which gives clients nodes they can't
        // place on a map.
        if (i % 3 != 2) {
            auto* p = n.mutable_position();
            // Coordinates are in units of 1e-7 degree, laid out as a grid of 100 nodes per column.
            // Index 250 has remainder 50 and column 2, giving latitude 523750000 and longitude
            // 48902000, that is 52.3750 and 4.8902 degrees.
            p->set_latitude_i(523700000 + static_cast<std::int32_t>(i % 100) * 1000);
            p->set_longitude_i(48900000 + static_cast<std::int32_t>(i / 100) * 1000);
            p->set_altitude(static_cast<std::int32_t>(5 + i % 40));
            p->set_time(now - static_cast<std::uint32_t>(i * 60));
            p->set_location_source(pb::Position_LocSource_LOC_INTERNAL);
            p->set_precision_bits(32);
        }
        // Runs from -5.0 at remainder 0 to 7.0 at remainder 24 in steps of 0.5. The inner cast to
        // int is needed, since subtracting 10 from an unsigned remainder would wrap.
        n.set_snr(static_cast<float>(static_cast<int>(i % 25) - 10) / 2.0f);
        // Each node was heard 37 seconds before the one in front of it, so the list runs from the
        // latest heard to the oldest.
        n.set_last_heard(now - static_cast<std::uint32_t>(i * 37));
        auto* metrics = n.mutable_device_metrics();
        metrics->set_battery_level(static_cast<std::uint32_t>(20 + i % 81));
        metrics->set_voltage(3.6f + static_cast<float>(i % 6) / 10.0f);
        metrics->set_uptime_seconds(static_cast<std::uint32_t>(3600 + i * 11));
        n.set_hops_away(static_cast<std::uint32_t>(i % 4));
        if (i % 7 == 0) n.set_is_favorite(true);
        out.push_back(std::move(n));
    }
    return out;
}

// A remote node that takes admin requests. It has its own full model, so changes sent to it leave
// the own radio's settings and the client's view of the node database alone.
struct AdminNode {
    RadioModel model;
    // The key a change must carry; on_admin puts it in the node's replies, so a client learns it
    // by reading something first.
    std::string passkey;
    // Leaves the key out of replies while changes are still checked against it.
    bool withheld = false;
    // The sender put on admin replies in place of the node's number; acknowledgements and errors
    // from on_admin don't use it.
    std::optional<std::uint32_t> forged_sender;
    // Asked about each request that passes the key check; an empty function or an empty result
    // means the usual handling.
    AdminRule rule;
};

// A remote node with the Remote Hardware module. Bit n of each mask stands for pin n, in the
// levels as in the watch.
struct GpioNode {
    std::uint64_t levels = 0;
    // Overrides the type of a read's answer, so a test can send a client a reply of the wrong
    // kind; none gives the normal read reply.
    std::optional<pb::HardwareMessage_Type> reply_type;
    std::optional<std::uint32_t> forged_sender;
    // The pins a client asked to watch, and the channel it asked on; 0: none watched.
    std::uint64_t watched = 0;
    std::uint32_t watch_channel = 0;
};

// All that the simulator's callbacks and the public methods share. The member functions that build
// outputs expect the mutex to be held already and must not lock it again. Observers and admin
// rules are also called under the lock, so they must not call a SimulatedRadio method that takes
// it.
struct SimulatedRadio::State {
    mutable std::mutex mutex;
    // Signalled when a handshake finishes, a packet or admin request arrives, a GPIO write lands
    // or the radio shuts down; the wait methods test their own condition again after each wake-up.
    mutable std::condition_variable changed;
    RadioModel model;
    std::uint32_t next_from_radio_id = 1;
    std::uint32_t next_packet_id = 0x1000;
    std::string own_passkey;
    // Goes into the seed of each session key and grows with each one, so a renewed key is drawn
    // from a new seed for the same node.
    std::uint32_t key_generation = 1;
    std::map<std::uint32_t, AdminNode> admin_nodes;
    // Standing scripts by destination; unlike next_ack, using one doesn't remove it.
    std::map<std::uint32_t, AckScript> ack_scripts;
    std::optional<AckScript> next_ack;
    // Used up one per text message in order of arrival, whatever the destination.
    std::deque<TextScript> text_scripts;
    // Takes over the waiting for delayed text scripts. It is called with the mutex held and its
    // callback locks that mutex, so a runner has to store the callback and run it after returning.
    DelayRunner delay_runner;
    SimulatedRadio::OwnPositionAnswer own_position = SimulatedRadio::OwnPositionAnswer::none;
    std::vector<pb::MeshPacket> from_client;
    std::vector<HandshakeRecord> handshakes;
    std::size_t cut_after = 0;             // frames a cut handshake sends; 0: none is cut
    std::optional<unsigned> cuts_left;     // none: every one
    std::map<std::uint32_t, std::vector<RouteAnswer>> traceroutes;
    std::vector<AdminRecord> admin_log;
    std::function<void(const AdminRecord&)> admin_observer;
    // Changes held by each node in an edit, until its commit.
    std::map<std::uint32_t, std::vector<pb::AdminMessage>> open_edits;
    // Nodes enter this map, and the one for routers, only when a test adds them; on_packet checks
    // for that before it calls the handler.
    std::map<std::uint32_t, GpioNode> gpio_nodes;
    std::map<std::uint32_t, StoreForwardRouter> routers;
    std::function<void(const pb::MeshPacket&)> packet_observer;
    AdminRule own_rule;
    // Not owned. It is set once the simulator exists, as the simulator's own constructor already
    // needs this state.
    Simulator* sim = nullptr;
    bool powered = true;
    std::optional<std::chrono::milliseconds> action_delay;
    WifiUpdateService wifi;
    std::optional<std::filesystem::path> uf2_folder;

    // A test's fixed delay wins over the requested one, zero included. Without it a negative count
    // is taken as zero and the seconds become milliseconds: 5 gives 5000.
    std::chrono::milliseconds delay_of(std::int32_t seconds) const {
        return action_delay ? *action_delay : std::chrono::milliseconds(std::max(seconds, 0) * 1000);
    }

    // Runs on the simulator's thread once the delay has passed.
    void schedule_restart(std::int32_t seconds) {
        sim->schedule(delay_of(seconds), [this] {
            std::lock_guard lock(mutex);
            // The radio may have been shut down between the request and now; a radio without power
            // must not report a restart.
            if (!powered) return std::vector<Output>{};
            // A restart loses the changes of an edit that was begun but not committed on the own
            // radio. Edits of remote nodes stay open.
            open_edits.erase(model.node_num());
            pb::FromRadio m;
            m.set_rebooted(true);
            // The hang-up ends every TCP connection; only the serial port hears the report.
            return std::vector<Output>{Output::hang_up(), frame(std::move(m))};
        });
    }
    // After the delay the radio goes quiet until power_on: answer ignores payloads, new
    // connections are refused and the present ones are hung up. There is no report to the client,
    // unlike a restart.
    void schedule_shutdown(std::int32_t seconds) {
        sim->schedule(delay_of(seconds), [this] {
            std::lock_guard lock(mutex);
            powered = false;
            sim->refuse_connections(true);
            changed.notify_all();
            return std::vector<Output>{Output::hang_up()};
        });
    }

    // A device action for the own radio or a remote admin node; false for any other request.
    bool device_action(RadioModel& m, const pb::AdminMessage& request, bool local) {
        // The sections to return to on a factory reset. Only the own radio, marked by local,
        // restarts, shuts down or updates; for a remote node the request is accepted and at most
        // its model changes.
        const auto standard = RadioModel::standard(m.node_num());
        switch (request.payload_variant_case()) {
        case pb::AdminMessage::kRebootSeconds:
            // A negative count is accepted but schedules nothing.
            if (local && request.reboot_seconds() >= 0) schedule_restart(request.reboot_seconds());
            return true;
        case pb::AdminMessage::kShutdownSeconds:
            if (local && request.shutdown_seconds() >= 0) schedule_shutdown(request.shutdown_seconds());
            return true;
        case pb::AdminMessage::kFactoryResetDevice:
        case pb::AdminMessage::kFactoryResetConfig: {
            const bool device = request.has_factory_reset_device();
            // Only the device reset forgets the node database. Both kinds restore config, modules
            // and channels, while the owner, canned messages and ringtone stay as they are.
            if (device) m.nodes.clear();
            m.config = standard.config;
            m.module_config = standard.module_config;
            m.channels = standard.channels;
            // The value asks for the reset; the restart follows a second later at the soonest, so a
            // client that says goodbye right after is still heard.
            const auto value = device ? request.factory_reset_device() : request.factory_reset_config();
            // A value of 0 or 1 waits one second and 5 waits five, unless a fixed action delay is
            // set, which replaces them all.
            if (local) schedule_restart(std::max(value, 1));
            return true;
        }
        case pb::AdminMessage::kOtaRequest: {
            // A remote node, or any mode other than Wi-Fi, gets the request accepted with no
            // further effect.
            if (!local || request.ota_request().reboot_ota_mode() != pb::OTA_WIFI) return true;
            // Copied out of the request, which is gone by the time the scheduled callback runs.
            std::vector<std::uint8_t> digest(request.ota_request().ota_hash().begin(),
                                             request.ota_request().ota_hash().end());
            // New connections are refused before the update service starts and the hang-up
            // follows, so a client can't reconnect to the radio in the middle of an update. The
            // service's callback lets connections in again. This callback takes no lock, as it
            // touches only the simulator and the service.
            sim->schedule(delay_of(1), [this, digest] {
                sim->refuse_connections(true);
                wifi.start(digest, [this] { sim->refuse_connections(false); });
                return std::vector<Output>{Output::hang_up()};
            });
            return true;
        }
        case pb::AdminMessage::kNodedbReset:
            m.nodes.clear();
            return true;
        case pb::AdminMessage::kRemoveByNodenum:
        case pb::AdminMessage::kSetFavoriteNode:
        case pb::AdminMessage::kRemoveFavoriteNode:
        case pb::AdminMessage::kSetIgnoredNode:
        case pb::AdminMessage::kRemoveIgnoredNode:
        case pb::AdminMessage::kAddContact:
            apply_node_list(m, request);
            return true;
        case pb::AdminMessage::kSetTimeOnly:
            m.time_set = request.set_time_only();
            return true;
        case pb::AdminMessage::kEnterDfuModeRequest:
            // The flag is set for any node, but the drive folder appears just for the own radio
            // and only when a test has named one.
            m.dfu_mode = true;
            if (local && uf2_folder) open_uf2_drive(*uf2_folder);
            return true;
        default:
            return false;
        }
    }

    // The node-list payloads, as the next handshake's node database shows them. A contact joins
    // with its user, or replaces the user of the node it names.
    static void apply_node_list(RadioModel& m, const pb::AdminMessage& request) {
        // Finds a node by number, or gives end(). The cases below skip an unknown node silently,
        // apart from a contact, which adds it.
        auto find = [&m](std::uint32_t num) {
            return std::find_if(m.nodes.begin(), m.nodes.end(), [num](const pb::NodeInfo& n) { return n.num() == num; });
        };
        switch (request.payload_variant_case()) {
        case pb::AdminMessage::kRemoveByNodenum:
            if (auto it = find(request.remove_by_nodenum()); it != m.nodes.end()) m.nodes.erase(it);
            break;
        case pb::AdminMessage::kSetFavoriteNode:
            if (auto it = find(request.set_favorite_node()); it != m.nodes.end()) it->set_is_favorite(true);
            break;
        case pb::AdminMessage::kRemoveFavoriteNode:
            if (auto it = find(request.remove_favorite_node()); it != m.nodes.end()) it->set_is_favorite(false);
            break;
        case pb::AdminMessage::kSetIgnoredNode:
            if (auto it = find(request.set_ignored_node()); it != m.nodes.end()) it->set_is_ignored(true);
            break;
        case pb::AdminMessage::kRemoveIgnoredNode:
            if (auto it = find(request.remove_ignored_node()); it != m.nodes.end()) it->set_is_ignored(false);
            break;
        case pb::AdminMessage::kAddContact: {
            const auto& contact = request.add_contact();
            // Neither number can stand for another node: zero is unset, and the own radio lives in
            // self and not in the list.
            if (contact.node_num() == 0 || contact.node_num() == m.node_num()) break;
            auto it = find(contact.node_num());
            if (it == m.nodes.end()) {
                // The insertion may move the vector's storage, so the iterator has to be taken
                // from its result.
                it = m.nodes.insert(m.nodes.end(), pb::NodeInfo{});
                it->set_num(contact.node_num());
            }
            *it->mutable_user() = contact.user();
            // Both flags are copied as they stand, so a contact without them also clears an
            // earlier ignore or verification.
            it->set_is_ignored(contact.should_ignore());
            it->set_is_key_manually_verified(contact.manually_verified());
            break;
        }
        default:
            break;
        }
    }

    // What a UF2 bootloader shows once it runs: a drive folder with its INFO_UF2.TXT.
    static void open_uf2_drive(const std::filesystem::path& folder) {
        // A folder that already exists is fine, and other failures are dropped here without
        // throwing on the simulator's thread.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement. An existing file is replaced.
        std::ofstream(folder / "INFO_UF2.TXT") << "UF2 Bootloader 0.9.0\nModel: Simulated nRF52840\nBoard-ID: nRF52840-Sim\n";
    }

    // Gives eight bytes and advances the generation, so two calls for one node use different
    // seeds. Runs with the same order of calls give the same keys.
    std::string fresh_passkey(std::uint32_t num) { return pseudo_random_bytes(num * 7919u + key_generation++, 8); }

    // Numbers the message and encodes it; the id is consumed here, when the frame is built and not
    // when it is sent. Frames dropped from a cut handshake thus leave a gap in the ids the client
    // sees.
    Output frame(pb::FromRadio m) {
        m.set_id(next_from_radio_id++);
        return Output::frame(encode(m));
    }

    // Gives odd ids in steps of two: the start value 0x1000 leads to 0x1003, then 0x1005. The set
    // low bit means an id is never zero, which elsewhere in this code means "not chosen yet".
    std::uint32_t packet_id() {
        next_packet_id += 2;
        return next_packet_id | 1;
    }

    // A packet as the radio hands one from the mesh to its client.
    Output mesh_packet(pb::MeshPacket p) {
        // Fills only what the caller left open, so an injected packet can bring its own id, time
        // or hops.
        if (p.id() == 0) p.set_id(packet_id());
        if (!p.has_rx_time()) p.set_rx_time(unix_now());
        // A start of 3 and a limit of 2 make a packet that used one hop. The own radio's packets
        // never crossed the mesh, so they get no hops and, below, no signal values.
        if (p.hop_start() == 0 && p.from() != model.node_num()) {
            p.set_hop_start(3);
            p.set_hop_limit(2);
        }
        // An SNR of exactly 0 counts as unset, and the RSSI is then replaced together with it.
        if (p.from() != model.node_num() && p.rx_snr() == 0) {
            p.set_rx_snr(6.25f);
            p.set_rx_rssi(-71);
        }
        pb::FromRadio m;
        *m.mutable_packet() = std::move(p);
        return frame(std::move(m));
    }

    // Builds the whole answer to a want-config request: own info, own node, metadata, channels,
    // config, modules, the node database and last the id the client sent, by which it knows the
    // dump is complete. Marks around the frames record when sending began and ended.
    std::vector<Output> handshake(std::uint32_t config_id) {
        std::vector<Output> out;
        auto index = handshakes.size();
        handshakes.push_back({config_id, 0, Clock::now(), {}, {}});
        // The mark runs later, without the lock that is held now, so it takes the lock itself. It
        // keeps an index since a reference could dangle once another handshake makes the vector
        // grow; entries are never removed, so the index stays right.
        out.push_back(Output::mark([this, index](Clock::time_point t) {
            std::lock_guard lock(mutex);
            handshakes[index].began = t;
        }));
        auto add = [&](auto&& set) {
            pb::FromRadio m;
            set(m);
            out.push_back(frame(std::move(m)));
        };
        add([&](pb::FromRadio& m) {
            *m.mutable_my_info() = model.my_info;
            // The own node counts too, hence the extra one. The number stays the same when the
            // client asked for no nodes.
            m.mutable_my_info()->set_nodedb_count(static_cast<std::uint32_t>(model.nodes.size() + 1));
        });
        add([&](pb::FromRadio& m) { *m.mutable_node_info() = model.self; });
        add([&](pb::FromRadio& m) { *m.mutable_metadata() = model.metadata; });
        for (auto& ch : model.channels) add([&](pb::FromRadio& m) { *m.mutable_channel() = ch; });
        for (auto& c : model.config) add([&](pb::FromRadio& m) { *m.mutable_config() = c; });
        for (auto& c : model.module_config) add([&](pb::FromRadio& m) { *m.mutable_moduleconfig() = c; });
        // This one nonce asks for the settings without the node database; the own node was sent
        // above in either case.
        if (config_id != no_nodes_nonce)
            for (auto& n : model.nodes) add([&](pb::FromRadio& m) { *m.mutable_node_info() = n; });
        add([&](pb::FromRadio& m) { m.set_config_complete_id(config_id); });
        // Cuts while a frame count is set and cuts remain; a missing count of cuts means there is
        // no end to them. With cut_after at 3 the client gets own info, own node and metadata,
        // then the hang-up. A cut handshake gets no closing mark, so handshakes() and
        // wait_for_handshakes() don't count it.
        if (cut_after > 0 && (!cuts_left || *cuts_left > 0)) {
            if (cuts_left) --*cuts_left;
            // The opening mark and the first frames, then the line goes dead.
            if (out.size() > cut_after + 1) out.resize(cut_after + 1);
            out.push_back(Output::hang_up());
            return out;
        }
        // Leaves out the opening mark, which is no frame. It must be taken before the closing mark
        // is added.
        std::size_t frames = out.size() - 1;
        out.push_back(Output::mark([this, index, frames](Clock::time_point t) {
            std::lock_guard lock(mutex);
            handshakes[index].frames = frames;
            handshakes[index].finished = t;
            changed.notify_all();
        }));
        return out;
    }

    // The simulator's entry for each payload from the client. The lock is held until the outputs
    // are complete, so one payload is handled against one consistent state. Without power, for
    // bytes that don't parse or for an unhandled variant, there is no answer.
    std::vector<Output> answer(const Bytes& payload) {
        std::lock_guard lock(mutex);
        if (!powered) return {};
        auto to_radio = parse_to_radio(payload);
        if (!to_radio) return {};
        switch (to_radio->payload_variant_case()) {
        case pb::ToRadio::kWantConfigId:
            return handshake(to_radio->want_config_id());
        case pb::ToRadio::kHeartbeat:
            return {queue_status(0, 0)};
        case pb::ToRadio::kPacket:
            // Recorded and shown to the observer before it is handled, so packets that a script
            // then refuses or leaves unanswered are seen as well.
            from_client.push_back(to_radio->packet());
            if (packet_observer) packet_observer(from_client.back());
            changed.notify_all();
            {
                // The radio's log names each packet it is handed before anything comes of it.
                auto out = on_packet(to_radio->packet());
                out.insert(out.begin(), Output::console("DEBUG | 12:00:00 4711 [Router] " +
                                                        enqueued_log_line(to_radio->packet(), model.node_num()) + "\r\n"));
                return out;
            }
        default:
            return {};
        }
    }

    // The radio's transmit queue holds 16 packets; a report after each change.
    Output queue_status(std::uint32_t packet, std::uint32_t in_queue, std::int32_t res = 0) {
        // The free count is 16 minus the packets waiting, so in_queue must not exceed 16 or the
        // unsigned result wraps; one waiting packet gives 15. A non-zero res tells the client that
        // the packet wasn't taken.
        pb::FromRadio m;
        auto* q = m.mutable_queuestatus();
        q->set_res(res);
        q->set_maxlen(16);
        q->set_free(16 - in_queue);
        q->set_mesh_packet_id(packet);
        return frame(std::move(m));
    }

    // Builds an acknowledgement when error is 0 and a failure otherwise. The request id ties it to
    // the client's packet, and the sender carries meaning: the destination itself confirms
    // delivery, while the own radio can only say what it noticed of the sending.
    Output routing(std::uint32_t from, std::uint32_t request_id, std::uint32_t channel, std::uint32_t error) {
        pb::Routing r;
        r.set_error_reason(static_cast<pb::Routing_Error>(error));
        pb::MeshPacket p;
        p.set_from(from);
        p.set_to(model.node_num());
        p.set_channel(channel);
        p.set_priority(pb::MeshPacket_Priority_ACK);
        auto* d = p.mutable_decoded();
        d->set_portnum(pb::ROUTING_APP);
        d->set_payload(r.SerializeAsString());
        d->set_request_id(request_id);
        if (from == model.node_num()) {
            p.set_hop_start(0);
            p.set_hop_limit(0);
        }
        return mesh_packet(std::move(p));
    }

    // Answers a text by its script alone; ack scripts and want_ack play no part. A refused text
    // gets one queue report with the code and nothing more. Other kinds are first queued and sent,
    // then perhaps followed by a routing result, at once or after the script's delay.
    std::vector<Output> on_scripted_text(const pb::MeshPacket& packet, std::uint32_t to, const TextScript& s) {
        const std::uint32_t own = model.node_num();
        if (s.kind == TextScript::Kind::refused)
            return {queue_status(packet.id(), 0, static_cast<std::int32_t>(s.code))};
        std::vector<Output> out{queue_status(packet.id(), 1), queue_status(packet.id(), 0)};
        std::uint32_t from = own;
        std::uint32_t error = 0;
        switch (s.kind) {
        // Nobody in particular confirms a broadcast, so its acknowledgement comes from the own
        // radio.
        case TextScript::Kind::ack: from = to == broadcast_num ? own : to; break;
        case TextScript::Kind::error: error = s.code; break;
        case TextScript::Kind::unconfirmed: error = pb::Routing_Error_MAX_RETRANSMIT; break;
        case TextScript::Kind::repeated: break;
        // Kinds without a case here end after the two queue reports, with no word on delivery.
        default: return out;
        }
        const auto id = packet.id();
        const auto channel = packet.channel();
        if (s.delay.count() <= 0) {
            out.push_back(routing(from, id, channel, error));
            return out;
        }
        // Builds the routing packet only when the delay is over, so its ids and receive time fit
        // the moment of sending. The values are captured by copy because the client's packet won't
        // outlive this call.
        auto make = [this, from, id, channel, error] {
            std::lock_guard lock(mutex);
            return std::vector<Output>{routing(from, id, channel, error)};
        };
        if (delay_runner)
            delay_runner(s.delay, [this, make] { sim->send_generated(make); });
        else
            sim->schedule(s.delay, make);
        return out;
    }

    // Decides the answer to a client's packet, and the order of the tests is the precedence: text
    // scripts, then ack scripts, then the module handlers, and last a plain acknowledgement. The
    // first match ends the work, so a handler has to add the acknowledgement itself where one is
    // due.
    std::vector<Output> on_packet(const pb::MeshPacket& packet) {
        std::vector<Output> out;
        std::uint32_t own = model.node_num();
        // A destination of 0 is taken as the own radio.
        std::uint32_t to = packet.to() == 0 ? own : packet.to();
        bool local = to == own;
        if (!text_scripts.empty() && packet.has_decoded() && packet.decoded().portnum() == pb::TEXT_MESSAGE_APP) {
            const auto script = text_scripts.front();
            text_scripts.pop_front();
            return on_scripted_text(packet, to, script);
        }

        AckScript script;
        // The one-time script waits for a packet that expects some result, so others pass without
        // using it up. It wins over a standing script for the destination, which stays in place
        // for later packets.
        if (next_ack && (packet.want_ack() || packet.decoded().want_response())) {
            script = *next_ack;
            next_ack.reset();
        } else if (auto it = ack_scripts.find(to); it != ack_scripts.end()) {
            script = it->second;
        }

        out.push_back(queue_status(packet.id(), 1));
        if (!local) {
            out.push_back(queue_status(packet.id(), 0));
            // Each retry shows as one more report of the empty queue. Two retries give reports
            // with 1, 0, 0 and 0 packets waiting. Packets to the own radio aren't sent on air and
            // get the first report only.
            for (unsigned i = 0; i < script.retries; ++i) out.push_back(queue_status(packet.id(), 0));
        }

        bool admin = packet.has_decoded() && packet.decoded().portnum() == pb::ADMIN_APP;
        if (script.kind == AckScript::Kind::error) {
            // Scripts end the work before the handlers, so an admin change met by a scripted error
            // is neither applied nor logged.
            out.push_back(routing(script.from.value_or(own), packet.id(), packet.channel(), script.error));
            return out;
        }
        if (script.kind == AckScript::Kind::silent) return out;
        if (script.kind == AckScript::Kind::repeated) {
            // A success from the own radio and not the destination: the packet was passed on, but
            // its arrival isn't confirmed.
            out.push_back(routing(own, packet.id(), packet.channel(), 0));
            return out;
        }
        // A broadcast or a trace to the own radio has no single far end to answer, so those fall
        // through to the checks below. The route answer isn't joined by a separate
        // acknowledgement.
        if (packet.decoded().portnum() == pb::TRACEROUTE_APP && packet.decoded().want_response() && !local &&
            to != broadcast_num) {
            auto answers = traceroute_answers(packet, to);
            out.insert(out.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
            return out;
        }

        if ((packet.decoded().portnum() == pb::POSITION_APP || packet.decoded().portnum() == pb::TELEMETRY_APP ||
             packet.decoded().portnum() == pb::NODEINFO_APP) &&
            packet.decoded().want_response() && !local && to != broadcast_num) {
            auto answers = node_answer(packet, to);
            out.insert(out.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
            return out;
        }
        if (packet.decoded().portnum() == pb::POSITION_APP && packet.decoded().want_response() && local) {
            // The client gets the queue report and no position, so it has to run into its own time
            // limit.
            if (own_position == SimulatedRadio::OwnPositionAnswer::none) return out;
            pb::MeshPacket p;
            p.set_from(own);
            p.set_to(own);
            p.set_channel(packet.channel());
            p.set_hop_start(0);
            p.set_hop_limit(0);
            auto* d = p.mutable_decoded();
            d->set_portnum(pb::POSITION_APP);
            // The remaining setting sends a position packet with an empty payload, which parses as
            // a position without coordinates.
            if (own_position == SimulatedRadio::OwnPositionAnswer::position)
                d->set_payload(model.self.position().SerializeAsString());
            d->set_request_id(packet.id());
            out.push_back(mesh_packet(std::move(p)));
            return out;
        }
        if (packet.decoded().portnum() == pb::REMOTE_HARDWARE_APP && gpio_nodes.contains(to)) {
            auto answers = on_gpio(packet, to);
            out.insert(out.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
            return out;
        }
        if (packet.decoded().portnum() == pb::STORE_FORWARD_APP && routers.contains(to)) {
            auto answers = on_store_forward(packet, to);
            out.insert(out.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
            return out;
        }
        // An admin packet for a node that wasn't added as an admin node isn't handled here; it
        // gets at most the plain acknowledgement below.
        if (admin && (local || admin_nodes.contains(to))) {
            auto answers = on_admin(packet, to);
            out.insert(out.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
            return out;
        }
        if (packet.want_ack()) {
            std::uint32_t from = script.from.value_or(to == broadcast_num ? own : to);
            out.push_back(routing(from, packet.id(), packet.channel(), 0));
        }
        return out;
    }

    std::vector<Output> on_admin(const pb::MeshPacket& packet, std::uint32_t to);

    // The node's Remote Hardware module: a write changes the mask's pins, a read is answered with
    // the asked pins' levels; anything else it ignores, as with a module that has nothing to say.
    std::vector<Output> on_gpio(const pb::MeshPacket& packet, std::uint32_t to) {
        auto& node = gpio_nodes[to];
        std::vector<Output> out;
        pb::HardwareMessage request;
        if (!request.ParseFromString(packet.decoded().payload()))
            return {routing(to, packet.id(), packet.channel(), pb::Routing_Error_BAD_REQUEST)};
        if (request.type() == pb::HardwareMessage_Type_WRITE_GPIOS) {
            // Bits outside the mask keep their level, bits inside take the new value. Levels 1100
            // with mask 0110 and value 0010 keep 1000 and gain 0010, giving 1010.
            node.levels = (node.levels & ~request.gpio_mask()) | (request.gpio_value() & request.gpio_mask());
            changed.notify_all();
        } else if (request.type() == pb::HardwareMessage_Type_WATCH_GPIOS) {
            // A new watch replaces the former one, so a mask of 0 ends it. The channel is kept
            // because a change report has no request to copy it from.
            node.watched = request.gpio_mask();
            node.watch_channel = packet.channel();
        } else if (request.type() == pb::HardwareMessage_Type_READ_GPIOS) {
            pb::HardwareMessage reply;
            reply.set_type(node.reply_type.value_or(pb::HardwareMessage_Type_READ_GPIOS_REPLY));
            reply.set_gpio_mask(request.gpio_mask());
            // Pins that weren't asked for read as 0, so the client needs the mask to tell them
            // from low pins.
            reply.set_gpio_value(node.levels & request.gpio_mask());
            pb::MeshPacket p;
            p.set_from(node.forged_sender.value_or(to));
            p.set_to(model.node_num());
            p.set_channel(packet.channel());
            auto* d = p.mutable_decoded();
            d->set_portnum(pb::REMOTE_HARDWARE_APP);
            d->set_payload(reply.SerializeAsString());
            d->set_request_id(packet.id());
            out.push_back(mesh_packet(std::move(p)));
        }
        // Comes after the reply and from the node's true number, even when the reply's sender is
        // forged.
        if (packet.want_ack()) out.push_back(routing(to, packet.id(), packet.channel(), 0));
        return out;
    }

    Output store_forward_packet(std::uint32_t from, std::uint32_t channel, const pb::StoreAndForward& message) {
        pb::MeshPacket p;
        p.set_from(from);
        p.set_to(model.node_num());
        p.set_channel(channel);
        p.set_id(packet_id());
        p.mutable_decoded()->set_portnum(pb::STORE_FORWARD_APP);
        p.mutable_decoded()->set_payload(message.SerializeAsString());
        return mesh_packet(std::move(p));
    }

    // A router answers history requests only; its replays come to this radio directly, whatever
    // the kept message's destination was.
    std::vector<Output> on_store_forward(const pb::MeshPacket& packet, std::uint32_t to) {
        const auto& router = routers[to];
        std::vector<Output> out;
        // The acknowledgement goes first and doesn't depend on the request: a payload that fails
        // to parse is still confirmed as received.
        if (packet.want_ack()) out.push_back(routing(to, packet.id(), packet.channel(), 0));
        pb::StoreAndForward request;
        if (!request.ParseFromString(packet.decoded().payload()) ||
            request.rr() != pb::StoreAndForward_RequestResponse_CLIENT_HISTORY)
            return out;
        pb::StoreAndForward answer;
        switch (router.answer) {
            case StoreForwardRouter::Answer::silent: return out;
            case StoreForwardRouter::Answer::busy:
                answer.set_rr(pb::StoreAndForward_RequestResponse_ROUTER_BUSY);
                out.push_back(store_forward_packet(to, packet.channel(), answer));
                return out;
            case StoreForwardRouter::Answer::stats: {
                answer.set_rr(pb::StoreAndForward_RequestResponse_ROUTER_STATS);
                auto* s = answer.mutable_stats();
                s->set_messages_total(static_cast<std::uint32_t>(router.kept.size()));
                s->set_heartbeat(true);
                out.push_back(store_forward_packet(to, packet.channel(), answer));
                return out;
            }
            case StoreForwardRouter::Answer::history: break;
        }
        answer.set_rr(pb::StoreAndForward_RequestResponse_ROUTER_HISTORY);
        answer.mutable_history()->set_history_messages(static_cast<std::uint32_t>(router.kept.size()));
        // The asked window is sent back multiplied by 60000, so 60 returns as 3600000. It isn't
        // used as a filter: the count above and the loop below cover all kept messages.
        answer.mutable_history()->set_window(request.history().window() * 60000u);
        out.push_back(store_forward_packet(to, packet.channel(), answer));
        // Each replay is a new packet with its own id, sent in the name of the message's first
        // sender and not the router. The client recognises a message it already has by
        // original_id.
        for (const auto& k : router.kept) {
            pb::StoreAndForward replay;
            replay.set_rr(k.to == broadcast_num ? pb::StoreAndForward_RequestResponse_ROUTER_TEXT_BROADCAST
                                                : pb::StoreAndForward_RequestResponse_ROUTER_TEXT_DIRECT);
            replay.set_text(k.text);
            replay.set_original_id(k.original_id);
            pb::MeshPacket p;
            p.set_from(k.from);
            // A kept broadcast is addressed to this radio, and only the rr value still tells that
            // it was one. A direct message keeps its destination.
            p.set_to(k.to == broadcast_num ? model.node_num() : k.to);
            p.set_channel(k.channel);
            p.set_id(packet_id());
            p.mutable_decoded()->set_portnum(pb::STORE_FORWARD_APP);
            p.mutable_decoded()->set_payload(replay.SerializeAsString());
            out.push_back(mesh_packet(std::move(p)));
        }
        return out;
    }

    // A node of the database answers a position request with its position, a telemetry request
    // with its device metrics and a node-info request with its user; a node the radio doesn't
    // know stays silent.
    std::vector<Output> node_answer(const pb::MeshPacket& packet, std::uint32_t to) {
        const pb::NodeInfo* node = nullptr;
        for (const auto& n : model.nodes)
            if (n.num() == to) node = &n;
        if (!node) return {};
        pb::MeshPacket p;
        p.set_from(to);
        p.set_to(model.node_num());
        p.set_channel(packet.channel());
        auto* d = p.mutable_decoded();
        // The answer uses the port of the question, and the branches below choose the matching
        // payload; telemetry is the one left for the else branch.
        d->set_portnum(packet.decoded().portnum());
        d->set_request_id(packet.id());
        if (packet.decoded().portnum() == pb::POSITION_APP) {
            pb::Position position = node->position();
            // Stamped with the present time so that the answer looks fresh, though the coordinates
            // are those stored in the model.
            position.set_time(static_cast<std::uint32_t>(unix_now()));
            d->set_payload(position.SerializeAsString());
        } else if (packet.decoded().portnum() == pb::NODEINFO_APP) {
            d->set_payload(node->user().SerializeAsString());
        } else {
            pb::Telemetry telemetry;
            telemetry.set_time(static_cast<std::uint32_t>(unix_now()));
            *telemetry.mutable_device_metrics() = node->device_metrics();
            d->set_payload(telemetry.SerializeAsString());
        }
        return {mesh_packet(std::move(p))};
    }

    std::vector<Output> traceroute_answers(const pb::MeshPacket& packet, std::uint32_t to) {
        // Without a script there is one answer with empty lists, which means a direct route. A
        // script replaces it: several entries give several packets for the same request, and an
        // empty list gives silence.
        std::vector<RouteAnswer> answers{RouteAnswer{}};
        if (auto it = traceroutes.find(to); it != traceroutes.end()) answers = it->second;
        std::vector<Output> out;
        for (const auto& a : answers) {
            pb::RouteDiscovery r;
            for (auto n : a.towards) r.add_route(n);
            for (auto v : a.snr_towards) r.add_snr_towards(v);
            for (auto n : a.back) r.add_route_back(n);
            for (auto v : a.snr_back) r.add_snr_back(v);
            pb::MeshPacket p;
            p.set_from(a.from.value_or(to));
            p.set_to(model.node_num());
            p.set_channel(packet.channel());
            auto* d = p.mutable_decoded();
            d->set_portnum(pb::TRACEROUTE_APP);
            d->set_payload(r.SerializeAsString());
            d->set_request_id(packet.id());
            out.push_back(mesh_packet(std::move(p)));
        }
        return out;
    }
};

// Handles an admin request to the own radio or an admin node, working on that node's model and
// key. The steps are parse, log, key check, scripted rule and then the request itself, each able
// to end with its own answer. A read returns a reply that also carries the session key; a change
// returns an acknowledgement if one was wanted.
std::vector<Output> SimulatedRadio::State::on_admin(const pb::MeshPacket& packet, std::uint32_t to) {
    std::uint32_t own = model.node_num();
    bool local = to == own;
    // The caller has checked that the node exists, so the subscript finds it and doesn't create
    // one.
    RadioModel& m = local ? model : admin_nodes[to].model;
    std::string& passkey = local ? own_passkey : admin_nodes[to].passkey;
    bool withheld = !local && admin_nodes[to].withheld;
    std::uint32_t sender = local ? own : admin_nodes[to].forged_sender.value_or(to);
    // Asking for a response also counts, so a change sent with want_response alone is still
    // confirmed, though it has no reply of its own.
    bool acked = packet.want_ack() || packet.decoded().want_response();

    pb::AdminMessage request;
    if (!request.ParseFromString(packet.decoded().payload()))
        return {routing(to, packet.id(), packet.channel(), pb::Routing_Error_BAD_REQUEST)};
    // Logged before the key check, so refused requests appear in the log and wake those who wait
    // for it.
    admin_log.push_back({to, request});
    if (admin_observer) admin_observer(admin_log.back());
    changed.notify_all();
    // Changes over the mesh need the key this node handed out; the own radio trusts its client.
    if (!local && is_set_request(request) && request.session_passkey() != passkey)
        return {routing(to, packet.id(), packet.channel(), pb::Routing_Error_ADMIN_BAD_SESSION_KEY)};

    pb::AdminMessage reply;
    bool has_reply = true;
    const AdminRule& rule = local ? own_rule : admin_nodes[to].rule;
    std::optional<AckScript> scripted;
    // Reached only with a valid key. An empty result means normal handling; any script takes the
    // place of the request, so a scripted change leaves the model as it was.
    if (rule) scripted = rule(request);
    if (scripted && scripted->kind == AckScript::Kind::silent) return {};
    if (scripted && scripted->kind == AckScript::Kind::answer && scripted->reply) {
        reply = *scripted->reply;
    } else if (scripted) {
        // Covers each script that is neither silent nor brings a reply. With error 0 this is an
        // acknowledgement of a change that was never made.
        return {routing(scripted->from.value_or(to), packet.id(), packet.channel(), scripted->error)};
    } else {
    switch (request.payload_variant_case()) {
        case pb::AdminMessage::kGetOwnerRequest:
            *reply.mutable_get_owner_response() = m.self.user();
            break;
        case pb::AdminMessage::kGetConfigRequest: {
            auto wanted = request.get_config_request();
            auto* c = reply.mutable_get_config_response();
            // The model holds no such section, so the answer is an empty one.
            if (wanted == pb::AdminMessage_ConfigType_DEVICEUI_CONFIG) {
                c->mutable_device_ui();
            } else {
                // ConfigType n is the section with field number n + 1.
                for (auto& section : m.config)
                    if (static_cast<int>(section.payload_variant_case()) == static_cast<int>(wanted) + 1) *c = section;
            }
            break;
        }
        case pb::AdminMessage::kGetModuleConfigRequest: {
            auto* c = reply.mutable_get_module_config_response();
            for (auto& section : m.module_config)
                if (static_cast<int>(section.payload_variant_case()) == static_cast<int>(request.get_module_config_request()) + 1)
                    *c = section;
            break;
        }
        case pb::AdminMessage::kGetChannelRequest: {
            // Channels are asked for by index + 1.
            auto index = static_cast<std::size_t>(request.get_channel_request());
            if (index == 0 || index > m.channels.size())
                return {routing(to, packet.id(), packet.channel(), pb::Routing_Error_BAD_REQUEST)};
            *reply.mutable_get_channel_response() = m.channels[index - 1];
            break;
        }
        case pb::AdminMessage::kGetDeviceMetadataRequest:
            *reply.mutable_get_device_metadata_response() = m.metadata;
            break;
        case pb::AdminMessage::kGetCannedMessageModuleMessagesRequest:
            reply.set_get_canned_message_module_messages_response(m.canned_messages);
            break;
        case pb::AdminMessage::kGetRingtoneRequest:
            reply.set_get_ringtone_response(m.ringtone);
            break;
        case pb::AdminMessage::kBeginEditSettings:
            // A second begin starts the edit afresh, as the firmware's flag does.
            open_edits[to] = {};
            has_reply = false;
            break;
        case pb::AdminMessage::kCommitEditSettings:
            if (auto it = open_edits.find(to); it != open_edits.end()) {
                // Applied in the order they came, so the last of several changes to one section
                // wins. A commit without a begin applies nothing and is still acknowledged.
                for (const auto& held : it->second) apply_set(m, held);
                open_edits.erase(it);
            }
            has_reply = false;
            break;
        case pb::AdminMessage::kSetChannel:
            // Checked before the change may be held in an edit, so a bad index is reported at once
            // and not lost at the commit.
            if (request.set_channel().index() < 0 ||
                static_cast<std::size_t>(request.set_channel().index()) >= m.channels.size())
                return {routing(to, packet.id(), packet.channel(), pb::Routing_Error_BAD_REQUEST)};
            [[fallthrough]];
        case pb::AdminMessage::kSetOwner:
        case pb::AdminMessage::kSetConfig:
        case pb::AdminMessage::kSetModuleConfig:
        case pb::AdminMessage::kSetCannedMessageModuleMessages:
        case pb::AdminMessage::kSetRingtoneMessage:
        case pb::AdminMessage::kSetFixedPosition:
        case pb::AdminMessage::kRemoveFixedPosition:
            // Inside an edit the radio holds its changes until the commit.
            if (auto it = open_edits.find(to); it != open_edits.end()) it->second.push_back(request);
            else apply_set(m, request);
            has_reply = false;
            break;
        default:
            // Every other request (node lists, ...) is accepted as it stands.
            device_action(m, request, local);
            has_reply = false;
            break;
        }
    }

    // A read without want_response ends here too: the reply that was built is dropped and at most
    // an acknowledgement is sent.
    if (!has_reply || !packet.decoded().want_response()) {
        if (!acked) return {};
        return {routing(to, packet.id(), packet.channel(), 0)};
    }
    // The passkey is a reference into the state, so a key made here is the one later changes are
    // checked against.
    if (passkey.empty()) passkey = fresh_passkey(to);
    // Also overwrites the key in a scripted reply. When the key is withheld, the reply goes out as
    // it was built.
    if (!withheld) reply.set_session_passkey(passkey);

    pb::MeshPacket p;
    p.set_from(sender);
    p.set_to(own);
    p.set_channel(packet.channel());
    p.set_pki_encrypted(!local);
    auto* d = p.mutable_decoded();
    d->set_portnum(pb::ADMIN_APP);
    d->set_payload(reply.SerializeAsString());
    d->set_request_id(packet.id());
    if (local) {
        p.set_hop_start(0);
        p.set_hop_limit(0);
    }
    // The answer of a node that was asked over the mesh also stands for its acknowledgement.
    return {mesh_packet(std::move(p))};
}

// The model comes first because its node number seeds the session key. The simulator gets a plain
// pointer to the state, which stays valid as the state lives on the heap and outlives the
// simulator.
SimulatedRadio::SimulatedRadio(RadioModel model) : state_(std::make_unique<State>()) {
    state_->model = std::move(model);
    state_->own_passkey = state_->fresh_passkey(state_->model.node_num());
    sim_ = std::make_unique<Simulator>([state = state_.get()](const Bytes& payload) { return state->answer(payload); });
    state_->sim = sim_.get();
}

SimulatedRadio::~SimulatedRadio() {
    // The service's end calls into the simulator.
    state_->wifi.stop();
    // Ends the simulator by hand while the state its callbacks point into still exists, whatever
    // the order of the members.
    sim_.reset();
}

WifiUpdateService& SimulatedRadio::wifi_update() { return state_->wifi; }

Simulator& SimulatedRadio::simulator() { return *sim_; }

RadioModel SimulatedRadio::model() const {
    std::lock_guard lock(state_->mutex);
    return state_->model;
}

// The edit runs under the lock, so it must not call other locking methods of this object. Nothing
// is sent to the client; it sees the change in the next handshake or answer.
void SimulatedRadio::edit_model(const std::function<void(RadioModel&)>& edit) {
    std::lock_guard lock(state_->mutex);
    edit(state_->model);
}

// Zero frames turns cutting off. Without a number of times each handshake is cut until this is
// called again.
void SimulatedRadio::cut_handshakes(std::size_t frames, std::optional<unsigned> times) {
    std::lock_guard lock(state_->mutex);
    state_->cut_after = frames;
    state_->cuts_left = times;
}

// Leaves out handshakes still being sent and those that were cut, whose finish time was never set.
std::vector<HandshakeRecord> SimulatedRadio::handshakes() const {
    std::lock_guard lock(state_->mutex);
    std::vector<HandshakeRecord> out;
    for (auto& h : state_->handshakes)
        if (h.finished != Clock::time_point{}) out.push_back(h);
    return out;
}

// Counts finished handshakes since the start and not since the call, so a test waiting for a
// further one passes the old count plus one. Gives false if the limit passes first.
bool SimulatedRadio::wait_for_handshakes(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] {
        std::size_t done = 0;
        for (auto& h : state_->handshakes) done += h.finished != Clock::time_point{};
        return done >= count;
    });
}

std::vector<AdminRecord> SimulatedRadio::admin_log() const {
    std::lock_guard lock(state_->mutex);
    return state_->admin_log;
}

// Also counts from the start, refused requests included.
bool SimulatedRadio::wait_for_admin_log(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->admin_log.size() >= count; });
}

void SimulatedRadio::observe_admin(std::function<void(const AdminRecord&)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->admin_observer = std::move(observer);
}

std::vector<pb::MeshPacket> SimulatedRadio::packets_from_client() const {
    std::lock_guard lock(state_->mutex);
    return state_->from_client;
}

// Stays in force for this destination until it is replaced or cleared.
void SimulatedRadio::script_ack(std::uint32_t destination, AckScript script) {
    std::lock_guard lock(state_->mutex);
    state_->ack_scripts[destination] = script;
}

// Holds a single script: a second call before it is used replaces the first and doesn't queue
// behind it.
void SimulatedRadio::script_next_ack(AckScript script) {
    std::lock_guard lock(state_->mutex);
    state_->next_ack = script;
}

// Replaces what is left of an earlier list. Once the list is used up, texts are answered like any
// other packet.
void SimulatedRadio::script_text_messages(std::vector<TextScript> scripts) {
    std::lock_guard lock(state_->mutex);
    state_->text_scripts.assign(scripts.begin(), scripts.end());
}

// Affects the delays of text scripts only; restarts, shutdowns and updates still go through the
// simulator's schedule.
void SimulatedRadio::run_delays_with(DelayRunner runner) {
    std::lock_guard lock(state_->mutex);
    state_->delay_runner = std::move(runner);
}

void SimulatedRadio::script_own_position(OwnPositionAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->own_position = answer;
}

// Text scripts and admin rules are kept.
void SimulatedRadio::clear_ack_scripts() {
    std::lock_guard lock(state_->mutex);
    state_->ack_scripts.clear();
    state_->next_ack.reset();
}

// Gives the node a standard model, with user and board taken from the node database if it is
// listed there. They are copied now, so put the node in the model first; later edits don't carry
// over. Adding a node again starts it afresh, with a new key and no rule.
void SimulatedRadio::add_admin_node(std::uint32_t num) {
    std::lock_guard lock(state_->mutex);
    AdminNode node{RadioModel::standard(num), state_->fresh_passkey(num), false, {}, {}};
    for (auto& n : state_->model.nodes)
        if (n.num() == num) {
            *node.model.self.mutable_user() = n.user();
            node.model.metadata.set_hw_model(n.user().hw_model());
        }
    state_->admin_nodes[num] = std::move(node);
}

std::string SimulatedRadio::admin_key(std::uint32_t num) const {
    std::lock_guard lock(state_->mutex);
    if (num == state_->model.node_num()) return state_->own_passkey;
    auto it = state_->admin_nodes.find(num);
    return it == state_->admin_nodes.end() ? std::string{} : it->second.passkey;
}

// Replaces the key without telling the client, so its next change to a remote node is refused
// until it reads the new one. The own radio's key changes too, but local requests aren't checked
// against it.
void SimulatedRadio::expire_admin_key(std::uint32_t num) {
    std::lock_guard lock(state_->mutex);
    if (num == state_->model.node_num()) {
        state_->own_passkey = state_->fresh_passkey(num);
    } else if (auto it = state_->admin_nodes.find(num); it != state_->admin_nodes.end()) {
        it->second.passkey = state_->fresh_passkey(num);
    }
}

void SimulatedRadio::withhold_admin_key(std::uint32_t num, bool withheld) {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->admin_nodes.find(num); it != state_->admin_nodes.end()) it->second.withheld = withheld;
}

// Applies to actions requested from now on; those already scheduled keep their time. None returns
// to the requested seconds.
void SimulatedRadio::set_action_delay(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard lock(state_->mutex);
    state_->action_delay = delay;
}

void SimulatedRadio::open_uf2_drive_on_dfu(std::filesystem::path folder) {
    std::lock_guard lock(state_->mutex);
    state_->uf2_folder = std::move(folder);
}

// Does nothing if the radio is on. Otherwise it allows connections again and reports a restart,
// with both done under the lock so that no payload is handled in between.
void SimulatedRadio::power_on() {
    sim_->send_generated([&] {
        std::lock_guard lock(state_->mutex);
        if (state_->powered) return std::vector<Output>{};
        state_->powered = true;
        sim_->refuse_connections(false);
        pb::FromRadio m;
        m.set_rebooted(true);
        return std::vector<Output>{state_->frame(std::move(m))};
    });
}

bool SimulatedRadio::powered() const {
    std::lock_guard lock(state_->mutex);
    return state_->powered;
}

// Applies to the own radio or a node that add_admin_node has made; for another number the rule is
// dropped silently.
void SimulatedRadio::script_admin_answers(std::uint32_t num, AdminRule rule) {
    std::lock_guard lock(state_->mutex);
    if (num == state_->model.node_num()) {
        state_->own_rule = std::move(rule);
        return;
    }
    if (auto it = state_->admin_nodes.find(num); it != state_->admin_nodes.end()) it->second.rule = std::move(rule);
}

void SimulatedRadio::forge_admin_answers(std::uint32_t num, std::optional<std::uint32_t> sender) {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->admin_nodes.find(num); it != state_->admin_nodes.end()) it->second.forged_sender = sender;
}

void SimulatedRadio::add_gpio_node(std::uint32_t num, std::uint64_t levels) {
    std::lock_guard lock(state_->mutex);
    // Adding a node again resets it, including its watch and any forged sender.
    state_->gpio_nodes[num] = GpioNode{levels, {}, {}};
}

// An unknown node gives 0, the same as a node with all pins low.
std::uint64_t SimulatedRadio::gpio_levels(std::uint32_t num) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->gpio_nodes.find(num);
    return it == state_->gpio_nodes.end() ? 0 : it->second.levels;
}

// Sets all levels as if the pins changed on the board, and reports it if a watched pin differs.
// From 0101 to 0111 the changed bit is 0010: a watch on 0010 sends a report, one on 0100 stays
// quiet, and the new levels are kept in both cases.
void SimulatedRadio::flip_gpio_pins(std::uint32_t num, std::uint64_t levels) {
    sim_->send_generated([&] {
        std::lock_guard lock(state_->mutex);
        std::vector<Output> out;
        auto it = state_->gpio_nodes.find(num);
        if (it == state_->gpio_nodes.end()) return out;
        auto& node = it->second;
        const bool seen = ((node.levels ^ levels) & node.watched) != 0;
        node.levels = levels;
        if (!seen) return out;
        pb::HardwareMessage report;
        report.set_type(pb::HardwareMessage_Type_GPIOS_CHANGED);
        // Carries the levels of all pins and not just the watched or changed ones, and no mask is
        // set.
        report.set_gpio_value(levels);
        pb::MeshPacket p;
        p.set_from(num);
        p.set_to(state_->model.node_num());
        p.set_channel(node.watch_channel);
        p.mutable_decoded()->set_portnum(pb::REMOTE_HARDWARE_APP);
        p.mutable_decoded()->set_payload(report.SerializeAsString());
        out.push_back(state_->mesh_packet(std::move(p)));
        return out;
    });
}

void SimulatedRadio::script_gpio_reply_type(std::uint32_t num, std::optional<pb::HardwareMessage_Type> type) {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->gpio_nodes.find(num); it != state_->gpio_nodes.end()) it->second.reply_type = type;
}

void SimulatedRadio::forge_gpio_answers(std::uint32_t num, std::optional<std::uint32_t> sender) {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->gpio_nodes.find(num); it != state_->gpio_nodes.end()) it->second.forged_sender = sender;
}

void SimulatedRadio::add_store_forward_router(std::uint32_t num, StoreForwardRouter router) {
    std::lock_guard lock(state_->mutex);
    state_->routers[num] = std::move(router);
}

// Sent as a broadcast on channel 0, the default. It works for any number, whether or not a router
// was added under it.
std::uint32_t SimulatedRadio::inject_store_forward_heartbeat(std::uint32_t num) {
    pb::StoreAndForward beat;
    beat.set_rr(pb::StoreAndForward_RequestResponse_ROUTER_HEARTBEAT);
    beat.mutable_heartbeat()->set_period(900);
    pb::MeshPacket p;
    p.set_from(num);
    p.set_to(broadcast_num);
    p.mutable_decoded()->set_portnum(pb::STORE_FORWARD_APP);
    p.mutable_decoded()->set_payload(beat.SerializeAsString());
    return inject_packet(std::move(p));
}

void SimulatedRadio::observe_packets(std::function<void(const pb::MeshPacket&)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->packet_observer = std::move(observer);
}

std::uint32_t SimulatedRadio::inject_packet(pb::MeshPacket packet) {
    std::uint32_t id = 0;
    sim_->send_generated([&] {
        std::lock_guard lock(state_->mutex);
        // Chosen here and not left to mesh_packet, because the caller gets the id back to match
        // later traffic with. The lambda captures by reference, which relies on send_generated
        // having run it before it returns.
        if (packet.id() == 0) packet.set_id(state_->packet_id());
        id = packet.id();
        return std::vector<Output>{state_->mesh_packet(std::move(packet))};
    });
    return id;
}

std::uint32_t SimulatedRadio::inject_text(std::uint32_t from, std::uint32_t to, std::uint32_t channel,
                                          const std::string& text) {
    pb::MeshPacket p;
    p.set_from(from);
    p.set_to(to);
    p.set_channel(channel);
    p.mutable_decoded()->set_portnum(pb::TEXT_MESSAGE_APP);
    p.mutable_decoded()->set_payload(text);
    return inject_packet(std::move(p));
}

// A reaction is a text message with the emoji as its payload; the reply id names the message it
// belongs to, and the emoji flag sets it apart from a written reply.
std::uint32_t SimulatedRadio::inject_reaction(std::uint32_t from, std::uint32_t to, std::uint32_t channel,
                                              std::uint32_t reply_id, const std::string& emoji) {
    pb::MeshPacket p;
    p.set_from(from);
    p.set_to(to);
    p.set_channel(channel);
    auto* d = p.mutable_decoded();
    d->set_portnum(pb::TEXT_MESSAGE_APP);
    d->set_payload(emoji);
    d->set_reply_id(reply_id);
    d->set_emoji(1);
    return inject_packet(std::move(p));
}

// Broadcast on channel 0. The node database isn't updated, so a later handshake still shows the
// position stored in the model.
std::uint32_t SimulatedRadio::inject_position(std::uint32_t from, const pb::Position& position) {
    pb::MeshPacket p;
    p.set_from(from);
    p.set_to(broadcast_num);
    p.mutable_decoded()->set_portnum(pb::POSITION_APP);
    p.mutable_decoded()->set_payload(position.SerializeAsString());
    return inject_packet(std::move(p));
}

std::uint32_t SimulatedRadio::inject_telemetry(std::uint32_t from, const pb::Telemetry& telemetry) {
    pb::MeshPacket p;
    p.set_from(from);
    p.set_to(broadcast_num);
    p.mutable_decoded()->set_portnum(pb::TELEMETRY_APP);
    p.mutable_decoded()->set_payload(telemetry.SerializeAsString());
    return inject_packet(std::move(p));
}

// Sends any FromRadio message as it is, apart from its id, which frame overwrites to keep the
// numbering in one sequence.
void SimulatedRadio::inject(pb::FromRadio message) {
    sim_->send_generated([&] {
        std::lock_guard lock(state_->mutex);
        return std::vector<Output>{state_->frame(std::move(message))};
    });
}

// An empty list makes the node silent, while a node without an entry gives one direct route.
void SimulatedRadio::script_traceroute(std::uint32_t node, std::vector<RouteAnswer> answers) {
    std::lock_guard lock(state_->mutex);
    state_->traceroutes[node] = std::move(answers);
}

std::uint32_t SimulatedRadio::inject_waypoint(std::uint32_t from, std::uint32_t channel, const pb::Waypoint& waypoint) {
    pb::MeshPacket p;
    p.set_from(from);
    p.set_to(broadcast_num);
    p.set_channel(channel);
    p.mutable_decoded()->set_portnum(pb::WAYPOINT_APP);
    p.mutable_decoded()->set_payload(waypoint.SerializeAsString());
    return inject_packet(std::move(p));
}

// Writes the line the radio logs when it takes a packet from its client. A sender of 0 is shown as
// the own node, and a packet that isn't decoded shows port -1.
std::string enqueued_log_line(const pb::MeshPacket& packet, std::uint32_t own) {
    char line[200];
    std::snprintf(line, sizeof line, "Enqueued local (id=0x%08x fr=0x%08x to=0x%08x WantAck=%d HopLim=%u Ch=0x%x Portnum=%d)",
                  packet.id(), packet.from() == 0 ? own : packet.from(), packet.to(), packet.want_ack() ? 1 : 0,
                  packet.hop_limit(), packet.channel(), packet.has_decoded() ? static_cast<int>(packet.decoded().portnum()) : -1);
    return line;
}

// Only the last byte of the relaying node's number is logged: 0x12345678 shows as 0x78. A client
// has to match it against the nodes it knows, and several can share that byte.
std::string relay_log_line(std::uint32_t packet_id, std::uint32_t relay_num, float snr, std::int32_t rssi) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "Heard a neighbour rebroadcasting for us (id=0x%08x WantAck=1 HopLim=2 Ch=0x8 rxSNR=%g rxRSSI=%d "
                  "hopStart=3 relay=0x%x)",
                  packet_id, static_cast<double>(snr), rssi, relay_num & 0xFF);
    return line;
}

// Sends the same line in one of two forms: as console text with level, time and source in front,
// or as a log record that carries them in fields of its own.
void SimulatedRadio::inject_relay_heard(std::uint32_t packet_id, std::uint32_t relay_num, LogForm form, float snr,
                                        std::int32_t rssi) {
    const auto line = relay_log_line(packet_id, relay_num, snr, rssi);
    if (form == LogForm::console) {
        inject_console("DEBUG | 12:00:01 4711 [Router] " + line + "\r\n");
        return;
    }
    pb::LogRecord record;
    record.set_message(line);
    record.set_source("Router");
    record.set_level(pb::LogRecord_Level_DEBUG);
    record.set_time(unix_now());
    inject_log_record(record);
}

// Sends the restart report alone. Connections, open edits and the model stay as they are, unlike
// the restart that a reboot request schedules.
void SimulatedRadio::inject_rebooted() {
    pb::FromRadio m;
    m.set_rebooted(true);
    inject(std::move(m));
}

void SimulatedRadio::inject_log_record(const pb::LogRecord& record) {
    pb::FromRadio m;
    *m.mutable_log_record() = record;
    inject(std::move(m));
}

}  // namespace zorvi::sim
