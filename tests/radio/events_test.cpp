// The "radio" event payloads and the session's event callback, against a recording application.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dispatch/fake_app.hpp"
#include "app/page/radio_events.hpp"
#include "radio/events.hpp"
#include "support/fake_session.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::radio {
namespace {

namespace m = meshtastic;
using page::emit_radio_event;

// These tests follow radio events from the session to the application. The first ones compare the
// JSON text of single events; the rest send session events through the sink that Fixture builds.
// The sink reports each event to the recording application at once and passes the radio's messages
// on to the mesh queue. Phase ready also starts a task that publishes the session to its watchers
// and, for an identified serial radio, remembers the board in a file. That task runs only when a
// test calls settle(), so its effects must be checked after that call.
std::string radio_event_text(const RadioEvent& event) { return page::radio_event_text(event).value_or("(none)"); }

m::FromRadio my_info(std::uint32_t id, std::uint32_t num) {
    m::FromRadio msg;
    msg.id = id;
    // set_my_info() selects the variant and returns a reference to its value; the other message
    // builders here work the same way.
    msg.payload_variant.set_my_info().my_node_num = num;
    return msg;
}

m::MeshPacket broadcast_text() {
    m::MeshPacket packet;
    // The broadcast address, which appears in the JSON as the decimal number 4294967295.
    packet.to = 0xFFFFFFFF;
    packet.payload_variant.set_decoded().portnum = 1;
    return packet;
}

TEST(RadioEventText, WritesEveryVariantInItsFixedOrder) {
    struct Case {
        const char* what;
        RadioEvent event;
        const char* expected;
    };
    // The texts are compared character by character, so member order counts. The event's own
    // members keep a fixed order and an absent target or detail is written as null, while members
    // inside a message are sorted by name and unset ones are left out: "config" comes before "id"
    // although id is set first.
    const Case cases[] = {
        {"connecting over serial", radio_event::Status{Phase::connecting, SerialTarget{"/dev/ttyUSB0"}, std::nullopt},
         R"({"type":"status","phase":"connecting","target":{"kind":"serial","port":"/dev/ttyUSB0"},"detail":null})"},
        {"ready over TCP", radio_event::Status{Phase::ready, TcpTarget{"radio.local", 4403}, std::nullopt},
         R"({"type":"status","phase":"ready","target":{"kind":"tcp","host":"radio.local","port":4403},"detail":null})"},
        {"configuring over Bluetooth",
         radio_event::Status{Phase::configuring, BleTarget{"hci0/dev_AA", "T-Echo \"2\""}, std::nullopt},
         R"({"type":"status","phase":"configuring","target":{"kind":"ble","id":"hci0/dev_AA","name":"T-Echo \"2\""},"detail":null})"},
        {"lost, with a detail", radio_event::Status{Phase::connecting, SerialTarget{"/dev/ttyACM0"},
                                                     "Connection lost; reconnecting\u2026"},
         "{\"type\":\"status\",\"phase\":\"connecting\",\"target\":{\"kind\":\"serial\",\"port\":\"/dev/ttyACM0\"},"
         "\"detail\":\"Connection lost; reconnecting\u2026\"}"},
        {"disconnected without a target", radio_event::Status{Phase::disconnected, std::nullopt, "Connection closed"},
         R"({"type":"status","phase":"disconnected","target":null,"detail":"Connection closed"})"},
        {"fromRadio, members by name", radio_event::FromRadio{my_info(9, 7)},
         R"({"type":"fromRadio","msg":{"id":9,"myInfo":{"myNodeNum":7}}})"},
        {"fromRadio with a region newer than the schema",
         [] {
             m::FromRadio msg;
             msg.id = 4;
             // 99 has no name in the schema, so the number itself must be written and the message
             // must not be lost.
             msg.payload_variant.set_config().payload_variant.set_lora().region = 99;
             return radio_event::FromRadio{msg};
         }(),
         R"({"type":"fromRadio","msg":{"config":{"lora":{"region":99}},"id":4}})"},
        {"log with escapes", radio_event::Log{"a \"b\"\\\n\x01"},
         R"({"type":"log","line":"a \"b\"\\\n\u0001"})"},
        {"sent", radio_event::Sent{broadcast_text()},
         R"({"type":"sent","packet":{"decoded":{"portnum":"TEXT_MESSAGE_APP"},"to":4294967295}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(radio_event_text(c.event), c.expected) << c.what;
}

TEST(RadioEventText, EmitsUnderTheNameRadio) {
    auto app = std::make_shared<app::testing::FakeApp>();
    emit_radio_event(*app, radio_event::Log{"hello"});
    ASSERT_EQ(app->texts.size(), 1u);
    EXPECT_EQ(app->texts[0].first, "radio");
    EXPECT_EQ(app->texts[0].second, R"({"type":"log","line":"hello"})");
}

m::FromRadio complete(std::uint32_t id) {
    m::FromRadio msg;
    // Differs from the ids the tests pass in, so a mix-up of the message's id and the completed
    // configuration's id would show in the text.
    msg.id = 41;
    msg.payload_variant.set_config_complete_id(id);
    return msg;
}

m::FromRadio own_node(std::uint32_t num, std::int32_t hw_model) {
    m::FromRadio msg;
    // The message id stays unset, which is why the expected texts for these messages have no "id".
    auto& node = msg.payload_variant.set_node_info();
    node.num = num;
    auto& user = node.user.emplace();
    user.long_name = "Base";
    user.hw_model = hw_model;
    return msg;
}

// One connection of a radio to a recording application, its mesh queue kept by the test.
struct Fixture {
    std::shared_ptr<app::testing::FakeApp> app = std::make_shared<app::testing::FakeApp>();
    // The radio is shared because the sink is given it too, and the ready task works on it later.
    std::shared_ptr<Radio> radio = std::make_shared<Radio>(RadioOptions{std::chrono::milliseconds(0)});
    std::shared_ptr<test_support::FakeSession> session = std::make_shared<test_support::FakeSession>();
    // The sink holds this context's executor. Declared before the sink, the context is destroyed
    // after it.
    asio::io_context io;
    link::Receiver<m::FromRadio> mesh;
    EventSink sink;

    explicit Fixture(Target target, KnownBoardOptions boards = {}, DataDir data_dir = std::nullopt) {
        // The connection is registered with the same target the sink is given. The ready task
        // publishes the session only while that connection stands.
        radio->set_connection({target, session, std::make_shared<std::atomic<bool>>(false)});
        // The sink gets the only sender and the test keeps the receiver, so a test can read what
        // the mesh task would get, or drop the receiver to play a mesh task that has gone.
        auto [sender, receiver] = link::make_queue<m::FromRadio>();
        mesh = std::move(receiver);
        sink = make_event_sink(page::radio_event_publisher(app), radio, target, std::move(sender), std::move(data_dir),
                               EventSinkOptions{io.get_executor(), std::move(boards), {}});
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& [name, text] : app->texts) {
            // Checked on each call, so any test that reads the texts also checks the event name.
            EXPECT_EQ(name, "radio");
            out.push_back(text);
        }
        return out;
    }

    // Runs the task started on phase ready to its end.
    void settle() {
        // A context that has run out of work stays stopped, and run() would then return at once;
        // restart() lets settle() be called again. run() returns when no work is left, so the
        // ready task has finished by then.
        io.restart();
        io.run();
    }
};

TEST(ForwardFromRadio, ConfigCompleteComesBeforeReadyAndPublishesTheSession) {
    Fixture f(TcpTarget{"10.0.0.5", 4403});
    // Taken before any event, so that a change seen later can only come from this connection.
    auto watch = f.radio->follow_session();
    f.sink(session_event::Status{Phase::configuring});
    f.sink(session_event::FromRadio{complete(77)});
    f.sink(session_event::Status{Phase::ready});
    // Read before settle(): the reports are made inside the sink call, in the order of the events,
    // and don't wait for the ready task.
    EXPECT_EQ(f.texts(), (std::vector<std::string>{
                             R"({"type":"status","phase":"configuring","target":{"kind":"tcp","host":"10.0.0.5","port":4403},"detail":null})",
                             R"({"type":"fromRadio","msg":{"configCompleteId":77,"id":41}})",
                             R"({"type":"status","phase":"ready","target":{"kind":"tcp","host":"10.0.0.5","port":4403},"detail":null})",
                         }));
    f.settle();
    ASSERT_TRUE(watch.changed());
    EXPECT_EQ(watch.current(), f.session);
    // The message reaches the mesh queue as well as the application, and unchanged.
    auto queued = f.mesh.try_receive();
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, complete(77));
}

TEST(ForwardFromRadio, BoardNewerThanTheSchemaIsShownByItsNumberAndReachesTheMeshTask) {
    Fixture f(SerialTarget{"/dev/ttyUSB0"});
    // Board 153 has no name in the schema and is shown as a number, while 43 is shown as
    // HELTEC_V3. Both travel the same path.
    f.sink(session_event::FromRadio{own_node(5, 153)});
    f.sink(session_event::FromRadio{own_node(6, 43)});
    EXPECT_EQ(f.texts(), (std::vector<std::string>{
                             R"({"type":"fromRadio","msg":{"nodeInfo":{"num":5,"user":{"hwModel":153,"longName":"Base"}}}})",
                             R"({"type":"fromRadio","msg":{"nodeInfo":{"num":6,"user":{"hwModel":"HELTEC_V3","longName":"Base"}}}})",
                         }));
    auto first = f.mesh.try_receive();
    auto second = f.mesh.try_receive();
    // Both must be there before they are dereferenced below; they come out in the order they were
    // sent.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->payload_variant.node_info()->num, 5u);
    EXPECT_EQ(second->payload_variant.node_info()->num, 6u);

    // Once the mesh task has gone, messages are let go without a fuss.
    f.mesh.reset();
    f.sink(session_event::FromRadio{own_node(7, 43)});
    // The third message still reaches the application, so a closed mesh queue doesn't hold up the
    // report.
    EXPECT_EQ(f.texts().size(), 3u);
}

TEST(ForwardFromRadio, LogLinesAndSentPackets) {
    Fixture f(SerialTarget{"/dev/ttyUSB0"});
    f.sink(session_event::Log{"INFO  | ??:??:?? 3 Booted"});
    m::MeshPacket text;
    text.to = 0xFFFFFFFF;
    text.id = 12;
    auto& data = text.payload_variant.set_decoded();
    data.portnum = 1;
    // Bytes are written as base64: 'h' and 'i' are 0x68 0x69, which gives "aGk=".
    data.payload = {'h', 'i'};
    f.sink(session_event::Sent{text});
    m::MeshPacket unnamed;
    // Port 14 has no name to show, so the packet is written with the number, just as an unknown
    // region or board is.
    unnamed.payload_variant.set_decoded().portnum = 14;
    f.sink(session_event::Sent{unnamed});
    EXPECT_EQ(f.texts(), (std::vector<std::string>{
                             R"({"type":"log","line":"INFO  | ??:??:?? 3 Booted"})",
                             R"({"type":"sent","packet":{"decoded":{"payload":"aGk=","portnum":"TEXT_MESSAGE_APP"},"id":12,"to":4294967295}})",
                             R"({"type":"sent","packet":{"decoded":{"portnum":14}}})",
                         }));
    // Neither logs nor sent packets are the mesh task's.
    EXPECT_FALSE(f.mesh.try_receive());
}

// Builds the state by feeding it messages, as a handshake would, instead of setting its fields.
// Both messages carry the same number, so the node entry with board 43 belongs to the radio
// itself.
RadioState connected_state(std::uint32_t num) {
    RadioState state;
    m::FromRadio info;
    info.payload_variant.set_my_info().my_node_num = num;
    info.payload_variant.my_info()->pio_env = "heltec-v3";
    apply_from_radio(state, info);
    apply_from_radio(state, own_node(num, 43));
    return state;
}

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(OnRadioReady, RemembersTheBoardOfASerialConnection) {
    test_support::TempDir dir;
    std::vector<std::string> looked_up;
    // Stands in for the USB lookup, so no device is needed, and notes which ports were asked
    // about.
    KnownBoardOptions boards{[&](const std::string& port) -> std::optional<UsbInfo> {
        looked_up.push_back(port);
        // These values make up both keys in the file: vendor and serial number give
        // "10c4:0001A2B3", and vendor, product and hub port give "10c4:ea60@1-1.4".
        return UsbInfo{0x10c4, 0xea60, "0001A2B3", std::nullopt, std::nullopt, "1-1.4"};
    }};
    Fixture f(SerialTarget{"/dev/ttyUSB0"}, boards, dir.path());
    // Set before phase ready is sent, because the board's model and environment come from the
    // session's state.
    f.session->state = connected_state(0x0a1b2c3d);
    f.sink(session_event::Status{Phase::ready});
    f.settle();
    // One lookup, for the port of the connection's target.
    EXPECT_EQ(looked_up, std::vector<std::string>{"/dev/ttyUSB0"});
    // Under its serial number, and under its hub port in case another board shares that number.
    EXPECT_EQ(read_file(dir / "known-boards.json"),
              "{\n  \"10c4:0001A2B3\": {\n    \"hwModel\": \"HELTEC_V3\",\n    \"pioEnv\": \"heltec-v3\"\n  },\n"
              "  \"10c4:ea60@1-1.4\": {\n    \"hwModel\": \"HELTEC_V3\",\n    \"pioEnv\": \"heltec-v3\"\n  }\n}");
}

TEST(OnRadioReady, NetworkRadiosAndUnidentifiedRadiosRememberNothing) {
    struct Case {
        const char* what;
        Target target;
        RadioState state;
    };
    const Case cases[] = {
        {"tcp", TcpTarget{"10.0.0.5", 4403}, connected_state(7)},
        {"ble", BleTarget{"hci0/dev_AA", "T-Echo"}, connected_state(7)},
        {"serial without MyNodeInfo", SerialTarget{"/dev/ttyUSB0"}, RadioState{}},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        int lookups = 0;
        Fixture f(
            c.target,
            KnownBoardOptions{[&](const std::string&) -> std::optional<UsbInfo> {
                ++lookups;
                // The lookup would give a usable identity, so a missing file can't be put down to
                // an unknown USB device.
                return UsbInfo{0x10c4, 0xea60, "X", {}, {}, {}};
            }},
            dir.path());
        f.session->state = c.state;
        auto watch = f.radio->follow_session();
        f.sink(session_event::Status{Phase::ready});
        f.settle();
        // Publishing the session doesn't depend on the board: it happens for network radios and
        // for a radio that hasn't said who it is.
        EXPECT_EQ(watch.current(), f.session) << c.what;
        // Not even a lookup is made, so the target and the radio's identity are checked before the
        // USB device is.
        EXPECT_EQ(lookups, 0) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir / "known-boards.json")) << c.what;
    }
}

TEST(OnRadioReady, LeavesTheWatchAloneWhenTheConnectionHasEnded) {
    Fixture f(SerialTarget{"/dev/ttyUSB0"});
    auto watch = f.radio->follow_session();
    // The connection ends before ready is handled, as when a radio drops out at the last moment.
    f.radio->clear_connection(SerialTarget{"/dev/ttyUSB0"});
    f.sink(session_event::Status{Phase::ready});
    // The task has to run before the check; without this the watch would be unchanged simply
    // because nothing had happened yet.
    f.settle();
    EXPECT_FALSE(watch.changed());
    // The status is reported all the same.
    ASSERT_EQ(f.texts().size(), 1u);
}

}  // namespace
}  // namespace zorvi::radio
