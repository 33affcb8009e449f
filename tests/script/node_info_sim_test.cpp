// The node, message and information options against the simulated radio over a real session with
// the mesh task beside it, and through the real control socket. Links and profiles are built and
// read with libprotobuf and Python, never with the program's codec.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <array>
#include <cstdio>
#include <future>
#include <mutex>
#include <sys/stat.h>

#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "ipc/support.hpp"
#include "meshtastic/apponly.pb.h"
#include "mesh_commands/on_radio.hpp"
#include "script/args/parse.hpp"
#include "script/exec/exec.hpp"
#include "script/exec/run_cli_words.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::mesh_commands::testing {
namespace {

namespace pb = ::meshtastic;
using Lines = std::vector<std::string>;

// This number is not part of the standard model, so a test either adds it through with_hill or
// sees it arrive with a contact link.
constexpr std::uint32_t hill = 0xa3f2c19e;

// The result of one command line on the simulated radio. The text of the error is empty on
// success.
struct LineResult {
    Status status;
    Lines lines;
    std::string error() const { return status ? "" : status.error().message(); }
};

// Runs one command line against the rig's live session and blocks until it ends. Unlike a bare
// session test, the mesh is passed along as well, so messages and requests really leave and can be
// answered. A limiter is handed over just by the test that checks send slots.
LineResult run_line(OnRadio& rig, std::vector<std::string> words, bool dry_run = false,
                    std::shared_ptr<script::SendLimiter> limiter = nullptr) {
    // The callback holds its own share of the result and the mutex, so a copy of it that outlives
    // this call still has somewhere to write.
    auto out = std::make_shared<LineResult>();
    auto mutex = std::make_shared<std::mutex>();
    script::ExecContext context{
        .output =
            [out, mutex](script::OutputLine l) {
                // The program runs on other threads than the test, so lines may arrive from any of
                // them.
                std::lock_guard lock(*mutex);
                out->lines.push_back((l.warn ? "warn: " : "") + l.text);
            },
        .send_limiter = std::move(limiter),
        .session = rig.started.session,
        .mesh = rig.h.mesh,
        .may_change_settings = true,
        .may_restart = true,
        .dry_run = dry_run,
        .from_terminal = true,
    };
    out->status = run(script::run_cli_words(context, std::move(words)));
    return *out;
}

// The node database a fresh connection's handshake reports, the own node left out.
std::vector<pb::NodeInfo> next_handshake_nodes(std::uint16_t port, std::uint32_t self) {
    radio::Radio radio{radio::RadioOptions{1ms}};
    auto link = run(radio::open_link(radio::TcpTarget{"127.0.0.1", port}));
    EXPECT_TRUE(link);
    session::SessionOptions options;
    // The session gives up before the 30 second wait below ends, so a dead link is reported by the
    // check and not by a test that hangs.
    options.give_up_after = 20s;
    auto started = session::Session::start(radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                           std::make_shared<std::atomic<bool>>(false), {}, options);
    // The node list is complete only once the handshake has finished; a snapshot taken earlier
    // could lack nodes.
    EXPECT_TRUE(eventually([&] { return run(started.session->snapshot()).config_complete; }, 30s));
    const auto state = run(started.session->snapshot());
    // The order matters: the session is told to stop, its task is awaited, and then the connection
    // is cleared. The radio object is local, so the task must be over before this function
    // returns.
    started.session->shut_down();
    run(started.task.wait());
    radio.clear_connection(radio::TcpTarget{"127.0.0.1", port});
    std::vector<pb::NodeInfo> out;
    for (const auto& [num, node] : state.nodes) {
        if (num == self) continue;
        pb::NodeInfo n;
        n.set_num(num);
        if (node.user) {
            n.mutable_user()->set_long_name(node.user->long_name);
            n.mutable_user()->set_short_name(node.user->short_name);
        }
        n.set_is_favorite(node.is_favorite);
        n.set_is_ignored(node.is_ignored);
        out.push_back(std::move(n));
    }
    return out;
}

// Names the admin messages logged from a given position on. Callers take the log size before a
// command and pass it here, which leaves out whatever the connection itself had logged.
std::vector<std::string> variants_since(const sim::SimulatedRadio& sim, std::size_t from) {
    std::vector<std::string> out;
    const auto log = sim.admin_log();
    for (std::size_t i = from; i < log.size(); ++i) out.push_back(sim::admin_variant_name(log[i].message));
    return out;
}

// Python's URL-safe base64 of the bytes, padding removed.
std::string python_base64url(const std::string& bytes) {
    // The bytes travel as hex, since a command line argument can't hold a zero byte. The loop
    // reads them as unsigned, so 0xff becomes "ff" and not a negative number.
    std::string hex;
    for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
    // An empty input is passed as a quoted empty argument; otherwise Python would find no argument
    // to read.
    const auto command = fmt::format(
        "python3 -c 'import base64,sys; print(base64.urlsafe_b64encode(bytes.fromhex(sys.argv[1])).decode().rstrip(\"=\"))' {}",
        hex.empty() ? "''" : hex);
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (auto n = std::fread(buffer.data(), 1, buffer.size(), p)) out.append(buffer.data(), n);
        // The exit status is checked as well, because a Python error would otherwise look like
        // empty output.
        EXPECT_EQ(::pclose(p), 0) << command;
    } else {
        ADD_FAILURE() << "python3 did not start";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The bytes of Python's reading of URL-safe base64 without padding.
std::string python_unbase64url(const std::string& text) {
    // Python insists on padding, so it is restored first: a text of 6 characters gets (-6 % 4) = 2
    // equals signs, one of 8 gets none. The text is placed in the command unquoted and has to
    // consist of URL-safe base64 characters.
    const auto command = fmt::format(
        "python3 -c 'import base64,sys; s=sys.argv[1]; print(base64.urlsafe_b64decode(s+\"=\"*(-len(s)%4)).hex())' {}", text);
    std::string hex;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (auto n = std::fread(buffer.data(), 1, buffer.size(), p)) hex.append(buffer.data(), n);
        EXPECT_EQ(::pclose(p), 0) << command;
    }
    std::string bytes;
    // The bound i + 1 < size skips the newline Python prints: for "0a1b" plus newline, the pairs
    // at 0 and 2 are read and the loop ends at 4.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Compares field by field and takes presence into account, so an unset submessage differs from one
// that is set but empty.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Takes the model by value and adds one node numbered hill, leaving the caller's model as it was.
sim::RadioModel with_hill(sim::RadioModel m = standard_model()) {
    auto extra = sim::make_nodes(1, hill);
    m.nodes.insert(m.nodes.end(), extra.begin(), extra.end());
    return m;
}

TEST(NodeOptionsOnRadio, NodeListChangesReachTheRadiosDatabase) {
    OnRadio rig{with_hill()};
    // Connecting may already have logged admin messages, so later checks compare with this size
    // instead of zero.
    const auto quiet = rig.sim.admin_log().size();
    auto dry = run_line(rig, {"--set-ignored-node", "!a3f2c19e"}, true);
    ASSERT_TRUE(dry.status) << dry.error();
    EXPECT_EQ(dry.lines, Lines{"Would do: Ignoring !a3f2c19e"});
    EXPECT_EQ(rig.sim.admin_log().size(), quiet);

    auto flags = run_line(rig, {"--set-ignored-node", "!a3f2c19e", "--set-favorite-node", "!10000001"});
    ASSERT_TRUE(flags.status) << flags.error();
    EXPECT_EQ(flags.lines, (Lines{"Favourited !10000001", "Ignoring !a3f2c19e"}));
    auto nodes = next_handshake_nodes(rig.port, own);
    // Two nodes come from the standard model and one from with_hill; the own node was filtered
    // out.
    ASSERT_EQ(nodes.size(), 3u);
    for (const auto& n : nodes) {
        // Checks both directions: hill must be ignored, and no other node may be.
        EXPECT_EQ(n.is_ignored(), n.num() == hill) << n.num();
        if (n.num() == remote) EXPECT_TRUE(n.is_favorite());
    }

    const auto before = rig.sim.admin_log().size();
    // The reset is named first but has to go out last. The other way round, the node to be removed
    // would already be gone.
    auto removed = run_line(rig, {"--reset-nodedb", "--remove-node", "!a3f2c19e"});
    ASSERT_TRUE(removed.status) << removed.error();
    EXPECT_EQ(removed.lines, (Lines{"Removed !a3f2c19e", "Cleared the node list"}));
    // Both went out without an answer; the radio reads them in its own time.
    ASSERT_TRUE(rig.sim.wait_for_admin_log(before + 2, 20s));
    EXPECT_EQ(variants_since(rig.sim, before), (Lines{"remove_by_nodenum", "nodedb_reset"}));
    // The log position taken before the command belongs to the first of its two messages.
    EXPECT_EQ(rig.sim.admin_log()[before].message.remove_by_nodenum(), hill);
    // After the reset the radio reports no node other than itself.
    EXPECT_TRUE(next_handshake_nodes(rig.port, own).empty());
}

TEST(NodeOptionsOnRadio, AContactLinkArrivesAsItWasBuilt) {
    // The standard model doesn't know hill, so finding it later proves that the link added it.
    OnRadio rig;
    pb::SharedContact contact;
    contact.set_node_num(hill);
    contact.mutable_user()->set_id("!a3f2c19e");
    contact.mutable_user()->set_long_name("Hill top");
    contact.mutable_user()->set_short_name("HT");
    // The key is a filler of 32 equal bytes; what matters is that it arrives unchanged.
    contact.mutable_user()->set_public_key(std::string(32, '\x42'));
    contact.set_manually_verified(true);
    // Built with libprotobuf and Python. If the program's own encoder made the link, an error
    // shared by encoder and decoder would cancel out.
    const auto link = "https://meshtastic.org/v/#" + python_base64url(contact.SerializeAsString());

    const auto before = rig.sim.admin_log().size();
    auto r = run_line(rig, {"--add-contact", link});
    ASSERT_TRUE(r.status) << r.error();
    EXPECT_EQ(r.lines, Lines{"Added contact !a3f2c19e"});
    const auto log = rig.sim.admin_log();
    // A fatal check, because the next line reads the log at this position.
    ASSERT_GT(log.size(), before);
    ASSERT_TRUE(log[before].message.has_add_contact());
    // The message is compared as a whole, so a field the program dropped while decoding would be
    // noticed.
    EXPECT_TRUE(same(log[before].message.add_contact(), contact)) << log[before].message.add_contact().DebugString();
    auto nodes = next_handshake_nodes(rig.port, own);
    auto joined = std::find_if(nodes.begin(), nodes.end(), [](const pb::NodeInfo& n) { return n.num() == hill; });
    ASSERT_NE(joined, nodes.end());
    EXPECT_EQ(joined->user().long_name(), "Hill top");

    const auto after = rig.sim.admin_log().size();
    EXPECT_EQ(run_line(rig, {"--add-contact", "https://meshtastic.org/v/"}).error(), "That isn't a contact link");
    // The exclamation mark is outside the base64 alphabet, so one stray character spoils an
    // otherwise valid link.
    EXPECT_EQ(run_line(rig, {"--add-contact", link + "!"}).error(), "That contact link is damaged");
    EXPECT_EQ(rig.sim.admin_log().size(), after);
}

TEST(NodeOptionsOnRadio, TextMessagesGoWhereTheLineSays) {
    auto model = standard_model();
    // Gives the model a second usable channel, which the message with --ch-index 1 needs.
    name_channel(model, 1, "Ops");
    OnRadio rig{model};

    auto broadcast = run_line(rig, {"--sendtext", "hi"});
    ASSERT_TRUE(broadcast.status) << broadcast.error();
    EXPECT_EQ(broadcast.lines, Lines{"Sending \"hi\" to everyone on channel 0"});
    // The packet reaches the simulated radio some time after the command returns, so the test
    // waits for it instead of looking at once.
    auto text = rig.wait_sent_on(pb::TEXT_MESSAGE_APP, 1);
    EXPECT_EQ(text[0].to(), sim::broadcast_num);
    EXPECT_EQ(text[0].channel(), 0u);
    EXPECT_EQ(text[0].decoded().payload(), "hi");

    // The private option changes the port of the packet, which is why it is looked up under
    // PRIVATE_APP. Channel and destination are set independently of it.
    auto direct = run_line(rig, {"--sendtext", "hi", "--private", "--dest", "!10000001", "--ch-index", "1"});
    ASSERT_TRUE(direct.status) << direct.error();
    EXPECT_EQ(direct.lines, Lines{"Sending \"hi\" to !10000001 on channel 1 on the private port"});
    auto priv = rig.wait_sent_on(pb::PRIVATE_APP, 1);
    EXPECT_EQ(priv[0].to(), remote);
    EXPECT_EQ(priv[0].channel(), 1u);

    auto self = run_line(rig, {"--sendtext", "hi", "--dest", "!0a1b2c3d"});
    // The announcement is printed before the send is attempted, so the line is there although the
    // message to the own node is refused.
    EXPECT_EQ(self.error(), "That's this radio");
    EXPECT_EQ(self.lines, Lines{"Sending \"hi\" to !0a1b2c3d on channel 0"});

    // With --ack the command stays until the answer arrives and adds a second line for it.
    auto acked = run_line(rig, {"--sendtext", "ack me", "--dest", "!10000001", "--ack", "--timeout", "20"});
    ASSERT_TRUE(acked.status) << acked.error();
    EXPECT_EQ(acked.lines, (Lines{"Sending \"ack me\" to !10000001 on channel 0", "Received an ACK."}));

    // Makes the remote node answer with a routing error. The announcement still appears, but no
    // line about an ACK follows and the command fails.
    rig.sim.script_ack(remote, sim::AckScript::routing_error(pb::Routing_Error_NO_CHANNEL));
    auto refused = run_line(rig, {"--sendtext", "again", "--dest", "!10000001", "--ack", "--timeout", "20"});
    EXPECT_FALSE(refused.status);
    EXPECT_EQ(refused.lines, Lines{"Sending \"again\" to !10000001 on channel 0"});
    // The scripted error would otherwise keep applying to later messages to this node.
    rig.sim.clear_ack_scripts();

    // Neither a channel that isn't active nor a text of nothing but spaces may lead to a packet.
    const auto sent = rig.sim.packets_from_client().size();
    EXPECT_EQ(run_line(rig, {"--sendtext", "hi", "--ch-index", "5"}).error(),
              "5 is not a valid channel. Channel must not be DISABLED.");
    EXPECT_EQ(run_line(rig, {"--sendtext", "   "}).error(), "Nothing to send");
    EXPECT_EQ(rig.sim.packets_from_client().size(), sent);

    // A script's send slot comes first.
    auto now = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(std::chrono::hours(1000).count());
    // A clock driven by hand: sleeping moves the stored time straight to the requested moment, so
    // the 30 second limit is passed without waiting. The time is shared between both functions
    // through one atomic value.
    script::SendClock clock{
        .now = [now] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load())); },
        .sleep_until = [now](script::SendClock::TimePoint at) -> asio::awaitable<void> {
            *now = at.time_since_epoch().count();
            co_return;
        },
    };
    auto limiter = std::make_shared<script::SendLimiter>(30s, clock);
    // Uses up the first slot, so the message below comes too early and has to wait the full 30
    // seconds.
    run(limiter->wait_for_slot({}));
    auto limited = run_line(rig, {"--sendtext", "later"}, false, limiter);
    ASSERT_TRUE(limited.status) << limited.error();
    // The warning comes before the announcement, so the waiting time is known before anything is
    // sent.
    EXPECT_EQ(limited.lines, (Lines{"warn: Send limit: waiting 30s before transmitting",
                                    "Sending \"later\" to everyone on channel 0"}));
}

TEST(NodeOptionsOnRadio, RouteTelemetryAndPositionRequests) {
    OnRadio rig;
    sim::RouteAnswer route;
    route.towards = {third};
    // The radio counts SNR in quarter decibels: 26 becomes 6.5, and -9 on the way back becomes
    // -2.25. The value -128 stands for unknown and prints as "?dB".
    route.snr_towards = {26, -128};
    // No hops on the way back, but an SNR value is present, so the direct return is printed as a
    // route of its own.
    route.back = {};
    route.snr_back = {-9};
    rig.sim.script_traceroute(remote, {route});
    auto traced = run_line(rig, {"--traceroute", "!10000001"});
    ASSERT_TRUE(traced.status) << traced.error();
    EXPECT_EQ(traced.lines, (Lines{"Tracing the route to !10000001 on channel 0 (this could take a while)",
                                   "Route traced towards destination:\n!0a1b2c3d --> !10000002 (6.5dB) --> !10000001 (?dB)\n"
                                   "Route traced back to us:\n!10000001 --> !0a1b2c3d (-2.25dB)"}));

    EXPECT_EQ(run_line(rig, {"--request-telemetry"}).error(), "Must use a destination node ID.");
    // The type "rain" is repeated in the announcement, while the packet checked below carries a
    // request for device metrics.
    auto telemetry = run_line(rig, {"--request-telemetry", "rain", "--dest", "!10000001"});
    ASSERT_TRUE(telemetry.status) << telemetry.error();
    ASSERT_EQ(telemetry.lines.size(), 2u);
    EXPECT_EQ(telemetry.lines[0], "Asking !10000001 for rain telemetry on channel 0 (this could take a while)");
    EXPECT_TRUE(telemetry.lines[1].starts_with("Telemetry received: {")) << telemetry.lines[1];
    EXPECT_NE(telemetry.lines[1].find("\"deviceMetrics\""), std::string::npos) << telemetry.lines[1];
    auto asked = rig.sent_on(pb::TELEMETRY_APP);
    // The refused call without a destination left no packet, so exactly one is found here.
    ASSERT_EQ(asked.size(), 1u);
    pb::Telemetry request;
    ASSERT_TRUE(request.ParseFromString(asked[0].decoded().payload()));
    EXPECT_TRUE(request.has_device_metrics());

    // A second telemetry request within 30 s is the session's to refuse.
    auto again = run_line(rig, {"--request-telemetry", "--dest", "!10000001"});
    // Just the start is compared; what follows the first sentence is left open.
    EXPECT_TRUE(again.error().starts_with("The radio sends one telemetry every 30 seconds at most.")) << again.error();

    // Sent right after the refused telemetry request and still accepted, so the telemetry limit
    // doesn't hold up position requests.
    auto position = run_line(rig, {"--request-position", "--dest", "!10000001"});
    ASSERT_TRUE(position.status) << position.error();
    EXPECT_EQ(position.lines, (Lines{"Asking !10000001 for its position on channel 0 (this could take a while)",
                                     "Position received"}));
}

TEST(InformationOnRadio, LinksReadBackWithLibprotobufAndPython) {
    auto model = standard_model();
    name_channel(model, 1, "Ops");
    name_channel(model, 2, "Far");
    OnRadio rig{model};
    // The option for all channels wins over --qr, and one link is printed.
    auto qr = run_line(rig, {"--qr", "--qr-all"});
    ASSERT_TRUE(qr.status) << qr.error();
    ASSERT_EQ(qr.lines.size(), 1u);
    const std::string prefix = "All channel URL: https://meshtastic.org/e/#";
    ASSERT_TRUE(qr.lines[0].starts_with(prefix)) << qr.lines[0];
    pb::ChannelSet set;
    ASSERT_TRUE(set.ParseFromString(python_unbase64url(qr.lines[0].substr(prefix.size()))));
    // The primary channel and the two named above make three; a disabled channel in the set would
    // raise the count.
    ASSERT_EQ(set.settings_size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(same(set.settings(i), model.channels[static_cast<std::size_t>(i)].settings())) << i;
    for (const auto& section : model.config)
        if (section.has_lora()) EXPECT_TRUE(same(set.lora_config(), section.lora()));

    auto contact = run_line(rig, {"--contact-qr", "!10000001", "--contact-ignore"});
    ASSERT_TRUE(contact.status) << contact.error();
    ASSERT_EQ(contact.lines.size(), 1u);
    const std::string contact_prefix = "Contact URL: https://meshtastic.org/v/#";
    ASSERT_TRUE(contact.lines[0].starts_with(contact_prefix)) << contact.lines[0];
    pb::SharedContact shared;
    ASSERT_TRUE(shared.ParseFromString(python_unbase64url(contact.lines[0].substr(contact_prefix.size()))));
    EXPECT_EQ(shared.node_num(), remote);
    // The first node of the standard model is the one requested here, and its complete user has to
    // be in the link.
    EXPECT_TRUE(same(shared.user(), model.nodes[0].user()));
    EXPECT_TRUE(shared.should_ignore());
    EXPECT_FALSE(shared.manually_verified());
    EXPECT_EQ(run_line(rig, {"--contact-qr", "!10000099"}).error(), "Unknown node !10000099");

    auto metadata = run_line(rig, {"--device-metadata", "--support"});
    ASSERT_TRUE(metadata.status) << metadata.error();
    // Two lines belong to --device-metadata, the version and the JSON, and two to --support, the
    // build and the firmware.
    ASSERT_EQ(metadata.lines.size(), 4u);
    EXPECT_EQ(metadata.lines[0], "firmware_version: " + model.metadata.firmware_version());
    EXPECT_EQ(metadata.lines[3], "Firmware " + model.metadata.firmware_version());
}

// A control socket in front of one simulated radio's session.
struct Socket {
    test_support::TempDir dir;
    // Initialised from dir, so dir has to be declared first. The socket goes into a subdirectory
    // that this struct doesn't create.
    std::filesystem::path path = dir.path() / "run" / "zorvi.sock";

    explicit Socket(OnRadio& rig) {
        // The server outlives the test, so it holds the session and the mesh weakly.
        std::weak_ptr<radio::Session> weak = rig.started.session;
        // The session is looked up anew each time a request needs it, since the callback keeps
        // just a weak reference.
        ipc::IpcRunner runner{.current_session = [weak] { return ipc::SessionRef(weak.lock()); }, .mesh = rig.h.mesh};
        // Shared with the callback, which the server keeps after this constructor has returned.
        // The promise can be fulfilled once.
        auto serving = std::make_shared<std::promise<void>>();
        ipc::ServerOptions options;
        options.path = path;
        options.on_serving = [serving] { serving->set_value(); };
        asio::co_spawn(runtime::scheduler(),
                       ipc::serve_ipc([runner](ipc::Request r, ipc::ReplySender s) {
                           return ipc::run_ipc_request(std::move(r), std::move(s), runner);
                       }, options),
                       [](std::exception_ptr, Error) {});
        // Wait until the server accepts connections; otherwise the first talk could find no socket
        // yet.
        EXPECT_EQ(serving->get_future().wait_for(20s), std::future_status::ready);
    }
    // Sends one request line with the given JSON array of words and returns the reply lines. The
    // newline ends the request.
    Lines talk(const std::string& words_json) { return ipc_test::talk(path, R"({"words":)" + words_json + "}\n"); }
};

TEST(InformationOnRadio, AnExportedFileConfiguresAnotherRadioTheSame) {
    auto first_model = standard_model();
    name_channel(first_model, 1, "Ops");
    first_model.self.mutable_user()->set_long_name("Hill top");
    first_model.self.mutable_user()->set_short_name("HT");
    // These values are set so that the second radio, which starts from the standard model, must
    // take them over from the file.
    for (auto& section : first_model.config) {
        if (section.has_lora()) {
            section.mutable_lora()->set_hop_limit(5);
            section.mutable_lora()->set_region(pb::Config_LoRaConfig_RegionCode_EU_868);
        }
        if (section.has_device()) section.mutable_device()->set_role(pb::Config_DeviceConfig_Role_ROUTER);
    }
    OnRadio first{first_model};
    Socket first_socket(first);
    test_support::TempDir out;
    const auto file = (out.path() / "out.yaml").string();
    // The JSON library escapes the path, so the request remains valid whatever the temporary
    // directory is called.
    auto exported = first_socket.talk(nlohmann::json::array({"--export-config", file}).dump());
    EXPECT_EQ(exported, (Lines{R"({"type":"line","level":"did","text":"Exported configuration to )" + file + R"("})",
                               R"({"type":"done","ok":true})"}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    OnRadio second;
    Socket second_socket(second);
    auto configured = second_socket.talk(nlohmann::json::array({"--configure", file}).dump());
    ASSERT_FALSE(configured.empty());
    // The final reply tells success or failure. The first line is shown on a mismatch, as it may
    // tell what went wrong.
    EXPECT_EQ(configured.back(), R"({"type":"done","ok":true})") << configured.front();

    // Both models are read from the simulated radios themselves, not from what either session
    // believes.
    const auto a = first.sim.model(), b = second.sim.model();
    EXPECT_EQ(b.self.user().long_name(), "Hill top");
    EXPECT_EQ(b.self.user().short_name(), "HT");
    ASSERT_EQ(a.channels.size(), b.channels.size());
    for (std::size_t i = 0; i < a.channels.size(); ++i) {
        auto ca = a.channels[i], cb = b.channels[i];
        // Creates empty settings where there were none, on both sides. Without this, an unset
        // submessage and an empty one would count as different although they mean the same
        // channel.
        ca.mutable_settings();
        cb.mutable_settings();
        EXPECT_TRUE(same(ca, cb)) << i << ": " << ca.DebugString() << " vs " << cb.DebugString();
    }
    // The sections are compared by position, so both lists must have the same length before the
    // loop starts.
    ASSERT_EQ(a.config.size(), b.config.size());
    for (std::size_t i = 0; i < a.config.size(); ++i) {
        if (a.config[i].has_sessionkey() || a.config[i].has_device_ui()) continue;  // not carried
        EXPECT_TRUE(same(a.config[i], b.config[i])) << a.config[i].DebugString() << " vs " << b.config[i].DebugString();
    }
}

}  // namespace
}  // namespace zorvi::mesh_commands::testing
