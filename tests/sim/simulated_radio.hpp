#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meshtastic/admin.pb.h"
#include "meshtastic/from_radio.pb.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/mesh_payloads.pb.h"
#include "meshtastic/remote_hardware.pb.h"
#include "meshtastic/storeforward.pb.h"
#include "meshtastic/telemetry.pb.h"
#include "simulator.hpp"
#include "wifi_update_service.hpp"

// A simulated Meshtastic radio on top of the Simulator's transports: it answers the configuration
// handshake, heartbeats, packets that want an acknowledgement and admin requests the way a radio
// does, and lets a test inject what the mesh would deliver. Every message is built and read with
// libprotobuf's classes, never with the program's codec.
//
// Threads: the answers are built on the simulator's thread; every public member may be called from
// any other thread. The model and the scripts are guarded by one lock that is never held while
// waiting on the simulator.
namespace zorvi::sim {

// The want_config_id that asks for the configuration without the node database.
inline constexpr std::uint32_t no_nodes_nonce = 69420;
inline constexpr std::uint32_t broadcast_num = 0xFFFFFFFF;

// Everything a radio reports about itself during the handshake, and what its admin answers read.
struct RadioModel {
    ::meshtastic::MyNodeInfo my_info;
    // The own node: number, owner (names, board, public key), position, metrics.
    ::meshtastic::NodeInfo self;
    ::meshtastic::DeviceMetadata metadata;
    // All eight channel slots, in index order; slot 0 is the primary.
    std::vector<::meshtastic::Channel> channels;
    // One entry per section, in the order they are sent.
    std::vector<::meshtastic::Config> config;
    std::vector<::meshtastic::ModuleConfig> module_config;
    // The node database, without the own node.
    std::vector<::meshtastic::NodeInfo> nodes;
    std::string canned_messages;
    std::string ringtone;
    // What set_time_only set the clock to, and whether enter_dfu_mode_request was heard.
    std::optional<std::uint32_t> time_set;
    bool dfu_mode = false;

    std::uint32_t node_num() const { return my_info.my_node_num(); }

    // A plausible radio: a Heltec V3 board with recent firmware, the default primary channel, every
    // config and module section filled with the firmware's usual defaults, an empty node database.
    // Names follow the node number ("Meshtastic 2c3d", "2c3d").
    static RadioModel standard(std::uint32_t node_num = 0x0a1b2c3d);
};

// `count` distinct other nodes numbered from `first_num` upwards, with names, boards, public keys,
// positions, device metrics, hops and last-heard times that vary from node to node.
std::vector<::meshtastic::NodeInfo> make_nodes(std::size_t count, std::uint32_t first_num = 0x10000001);

// How the mesh answers a packet from the client.
struct AckScript {
    // repeated: only the radio's own acknowledgement that it heard the packet passed on.
    // answer: an admin request is answered with `reply` instead of its usual answer.
    enum class Kind { ack, error, silent, repeated, answer };
    Kind kind = Kind::ack;
    // A Routing.Error code, also codes the schema does not name.
    std::uint32_t error = 0;
    // Sender of the Routing answer; by default the destination for an acknowledgement (the own
    // node for a broadcast) and the own node for an error.
    std::optional<std::uint32_t> from;
    // Extra queue reports (retransmissions) before the answer.
    unsigned retries = 0;
    // The answer of an answer script.
    std::optional<::meshtastic::AdminMessage> reply;

    static AckScript ack() { return {}; }
    static AckScript routing_error(std::uint32_t code, std::optional<std::uint32_t> from = {}) {
        return {Kind::error, code, from, 0, {}};
    }
    static AckScript silence(unsigned retries = 0) { return {Kind::silent, 0, {}, retries, {}}; }
    static AckScript repeated() { return {Kind::repeated, 0, {}, 0, {}}; }
    static AckScript admin_answer(::meshtastic::AdminMessage message) {
        AckScript s{Kind::answer, 0, {}, 0, {}};
        s.reply = std::move(message);
        return s;
    }
};

// How the mesh treats one text message from the client. ack: its destination confirms it (the own
// node for a broadcast); error: the own radio reports the routing error `code`; refused: the radio
// refuses to queue it, with the queue code `code`; unconfirmed: the own radio gives up after its
// retransmissions (MAX_RETRANSMIT) without hearing anyone pass it on; repeated: a neighbour is
// heard passing it on and nothing follows; silent: nothing after the queue reports.
struct TextScript {
    enum class Kind { ack, error, refused, unconfirmed, repeated, silent };
    Kind kind = Kind::ack;
    std::uint32_t code = 0;
    // The answer after the queue reports comes this much later.
    std::chrono::milliseconds delay{0};
};

// Runs a delayed answer: after `delay`, `send` sends it. Called under the radio's lock, so it
// must not call back into the radio; `send` may be called from any thread.
using DelayRunner = std::function<void(std::chrono::milliseconds delay, std::function<void()> send)>;

// One answer to a traceroute: the routes a traced node reports and their SNRs in quarter dB
// (-128 for a hop whose signal is unknown). Sent by the traced node unless `from` says otherwise.
struct RouteAnswer {
    std::vector<std::uint32_t> towards;
    std::vector<std::int32_t> snr_towards;
    std::vector<std::uint32_t> back;
    std::vector<std::int32_t> snr_back;
    std::optional<std::uint32_t> from;
};

// A remote node running the store-and-forward module. It keeps `kept` and answers CLIENT_HISTORY
// as `answer` says: with ROUTER_HISTORY (the messages kept and the asked window in ms) followed by
// one replay each, with ROUTER_BUSY, with ROUTER_STATS, or not at all.
struct StoreForwardRouter {
    enum class Answer { history, busy, stats, silent };
    struct Kept {
        std::uint32_t from = 0;
        std::uint32_t to = 0;  // 0xFFFFFFFF for a channel message
        std::uint32_t channel = 0;
        std::string text;
        std::uint32_t original_id = 0;
    };
    Answer answer = Answer::history;
    std::vector<Kept> kept;
};

// How the radio's log reaches its client: a console line between frames, or a LogRecord frame.
enum class LogForm { console, log_record };

// The line a radio logs when it is handed a packet to send, naming it by its id.
std::string enqueued_log_line(const ::meshtastic::MeshPacket& packet, std::uint32_t own);

// The debug line a radio writes when it hears `relay_num` rebroadcast the packet `packet_id` it
// sent. Like the radio, it names the relay by the last byte of its number.
std::string relay_log_line(std::uint32_t packet_id, std::uint32_t relay_num, float snr, std::int32_t rssi);

// One configuration handshake as the radio wrote it.
struct HandshakeRecord {
    std::uint32_t config_id = 0;
    std::size_t frames = 0;
    Clock::time_point requested;  // the want_config_id arrived
    Clock::time_point began;      // the bytes before the first frame had been written
    Clock::time_point finished;   // the last byte of config_complete_id had been written
};

// One admin message as the radio or a remote admin node received it, refused ones included.
struct AdminRecord {
    std::uint32_t to = 0;  // the node it was for
    ::meshtastic::AdminMessage message;
};

// The schema name of the message's payload, such as "set_config"; "none" without one.
std::string admin_variant_name(const ::meshtastic::AdminMessage& message);

// Decides how a node treats one admin request: none answers as usual, an error script refuses it
// with that routing error, silence ignores it, an answer script answers with its message. Runs on
// the simulator's thread.
using AdminRule = std::function<std::optional<AckScript>(const ::meshtastic::AdminMessage& request)>;

class SimulatedRadio {
public:
    explicit SimulatedRadio(RadioModel model = RadioModel::standard());
    ~SimulatedRadio();
    SimulatedRadio(const SimulatedRadio&) = delete;
    SimulatedRadio& operator=(const SimulatedRadio&) = delete;

    // The transports and faults.
    Simulator& simulator();
    std::uint16_t listen_tcp(std::uint16_t port = 0) { return simulator().listen_tcp(port); }
    std::string open_pty() { return simulator().open_pty(); }

    // A copy of the model; edits apply to every later answer and handshake.
    RadioModel model() const;
    void edit_model(const std::function<void(RadioModel&)>& edit);

    // A radio that breaks off its handshakes: the next `times` handshakes (every one when none)
    // send their first `frames` frames and then close the TCP connection. Zero frames ends the
    // cutting.
    void cut_handshakes(std::size_t frames, std::optional<unsigned> times = std::nullopt);

    // Handshakes whose frames have all been written, oldest first.
    std::vector<HandshakeRecord> handshakes() const;
    bool wait_for_handshakes(std::size_t count, std::chrono::milliseconds limit) const;

    // Admin messages received, in arrival order. Settings changes between begin_edit_settings and
    // commit_edit_settings take effect at the commit, others at once; gets answer what took effect.
    std::vector<AdminRecord> admin_log() const;
    bool wait_for_admin_log(std::size_t count, std::chrono::milliseconds limit) const;
    // Called on the simulator's thread for each admin message as it arrives, under the radio's
    // lock: it must not call back into the radio.
    void observe_admin(std::function<void(const AdminRecord&)> observer);

    // Packets the client sent (ToRadio.packet), in arrival order.
    std::vector<::meshtastic::MeshPacket> packets_from_client() const;

    // Acknowledgements. A destination's script applies to every packet sent to it (an error or
    // silence also stops admin answers); the next-packet script to the next packet that wants an
    // acknowledgement or an answer, and wins over the destination's. Without either, packets that
    // want an acknowledgement get one from the destination.
    void script_ack(std::uint32_t destination, AckScript script);
    void script_next_ack(AckScript script);
    void clear_ack_scripts();
    // Text messages (port 1) from the client take these scripts, one each in order, before every
    // other script; once they are used up, text messages are answered as before.
    void script_text_messages(std::vector<TextScript> scripts);
    // Delayed answers of text scripts go to `runner` instead of the simulator's own timer.
    void run_delays_with(DelayRunner runner);

    // How the radio answers a position question addressed to itself: with the own node's position
    // from the model, with an empty Position, or not at all (the default).
    enum class OwnPositionAnswer { position, empty, none };
    void script_own_position(OwnPositionAnswer answer);

    // Remote nodes that answer admin requests over the mesh, each with a model of its own (built
    // from RadioModel::standard and its node database entry, when there is one).
    void add_admin_node(std::uint32_t num);
    // The session passkey a node (the own one included) currently hands out.
    std::string admin_key(std::uint32_t num) const;
    // A new passkey: requests that still carry the old one are refused with ADMIN_BAD_SESSION_KEY
    // (36) until the client fetches the new one.
    void expire_admin_key(std::uint32_t num);
    // Answers carry an empty session_passkey while withheld.
    void withhold_admin_key(std::uint32_t num, bool withheld);
    // How `num` (the own radio included) treats each admin request from now on; empty: every one
    // as usual.
    void script_admin_answers(std::uint32_t num, AdminRule rule);

    // Device actions. Restarts and shutdowns come after a delay: the seconds the request asks for
    // (a factory reset's value, 1 s at least), or `delay` for every one when given. A restart closes the TCP connections (the client
    // connects again and gets a fresh handshake) and reports `rebooted` on the serial port; a
    // shutdown closes them too and leaves the radio off, refusing connections and answering
    // nothing, until power_on. factory_reset_config puts back the standard config, module and
    // channel settings and restarts; factory_reset_device also empties the node database, which
    // nodedb_reset does alone. remove_by_nodenum, the favourite and ignored flags and add_contact
    // (the contact joins with its user) change the node database too. set_time_only and enter_dfu_mode_request are kept in the model.
    // An ota_request for OTA_WIFI from the client restarts the radio into its WiFi update service
    // (after the action delay): TCP connections close and new ones are refused until the service
    // has answered an update, then the radio is back.
    void set_action_delay(std::optional<std::chrono::milliseconds> delay);
    WifiUpdateService& wifi_update();
    // From now on enter_dfu_mode_request from the client also opens a UF2 drive: `folder` is
    // created with an INFO_UF2.TXT in it.
    void open_uf2_drive_on_dfu(std::filesystem::path folder);
    void power_on();
    bool powered() const;
    // Admin answers of `num` claim to come from `sender` (none: from `num` itself again).
    void forge_admin_answers(std::uint32_t num, std::optional<std::uint32_t> sender);

    // Position and telemetry requests to a node of the database are answered with its position
    // and its device metrics; other destinations stay silent. A destination's error or silence
    // script wins.
    //
    // Traceroutes to `node` get these answers, in order; without a script the traced node
    // answers with empty routes, as a direct neighbour does. A destination's error or silence
    // script wins.
    void script_traceroute(std::uint32_t node, std::vector<RouteAnswer> answers);

    // Remote nodes whose Remote Hardware module takes WRITE_GPIOS (setting the levels of the mask's
    // pins) and answers READ_GPIOS with READ_GPIOS_REPLY holding the levels of the asked pins. A
    // destination's error or silence script wins.
    void add_gpio_node(std::uint32_t num, std::uint64_t levels = 0);
    // The node's pin levels now; 0 for a node that is not one.
    std::uint64_t gpio_levels(std::uint32_t num) const;
    // Sets the node's pin levels as its hardware would; when a watched pin changes, the node reports
    // GPIOS_CHANGED with all its levels to the client, on the channel the watch came on.
    void flip_gpio_pins(std::uint32_t num, std::uint64_t levels);
    // Its reading answers carry this HardwareMessage type instead (none: READ_GPIOS_REPLY again).
    void script_gpio_reply_type(std::uint32_t num, std::optional<::meshtastic::HardwareMessage_Type> type);
    // Its reading answers claim to come from `sender` (none: from `num` itself again).
    void forge_gpio_answers(std::uint32_t num, std::optional<std::uint32_t> sender);
    // Store-and-forward routers among the remote nodes; adding one again replaces it.
    void add_store_forward_router(std::uint32_t num, StoreForwardRouter router);
    // The router's periodic announcement, sent to everyone.
    std::uint32_t inject_store_forward_heartbeat(std::uint32_t num);
    // Called on the simulator's thread, under the radio's lock, for each packet the client sends:
    // it must not call back into the radio.
    void observe_packets(std::function<void(const ::meshtastic::MeshPacket&)> observer);

    // Traffic from the mesh. The packet-building ones return the packet id.
    std::uint32_t inject_text(std::uint32_t from, std::uint32_t to, std::uint32_t channel, const std::string& text);
    std::uint32_t inject_reaction(std::uint32_t from, std::uint32_t to, std::uint32_t channel, std::uint32_t reply_id,
                                  const std::string& emoji);
    std::uint32_t inject_position(std::uint32_t from, const ::meshtastic::Position& position);
    std::uint32_t inject_telemetry(std::uint32_t from, const ::meshtastic::Telemetry& telemetry);
    // Any packet: id, rx_time, hop counts and signal are filled in where left 0.
    std::uint32_t inject_packet(::meshtastic::MeshPacket packet);
    std::uint32_t inject_waypoint(std::uint32_t from, std::uint32_t channel, const ::meshtastic::Waypoint& waypoint);
    // The radio hears `relay_num` pass on the packet `packet_id`: its log line in the given form.
    void inject_relay_heard(std::uint32_t packet_id, std::uint32_t relay_num, LogForm form, float snr = 6.5f,
                            std::int32_t rssi = -90);
    void inject_rebooted();
    void inject_log_record(const ::meshtastic::LogRecord& record);
    void inject_console(const std::string& text) { simulator().send_console(text); }
    // Any FromRadio; its id is the radio's next one.
    void inject(::meshtastic::FromRadio message);

private:
    struct State;
    std::unique_ptr<State> state_;
    std::unique_ptr<Simulator> sim_;
};

// A received frame read as a FromRadio by libprotobuf; none when it does not parse.
std::optional<::meshtastic::FromRadio> parse_from_radio(const Bytes& payload);
// `num` as the mesh writes node ids: "!" and 8 lower-case hex digits.
std::string node_id(std::uint32_t num);

}  // namespace zorvi::sim
