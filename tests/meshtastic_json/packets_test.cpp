// Packets to JSON and ToRadio from JSON, as the front end's send_to_radio hands them in.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "meshtastic/json.hpp"

namespace zorvi::meshtastic {
namespace {

// The JSON value written for a record, as text (members by name), or the error.
template <class R>
std::string value_text(const R& r) {
    // The error text shares one column with the JSON text, so a table can hold failing conversions
    // beside good ones, such as "error: Invalid variant 13" for a device role.
    if (!r) return "error: " + r.error().message();
    return json::to_text(*r);
}

// The rows fix which zeros are written. rx_time, rx_rssi and bitfield appear as 0 once they are
// set, while priority 0 and an rx_snr of -0.0 are left out like untouched members. A selected
// one-of member is written even when it is empty.
TEST(MeshPacketJson, WritesMembersByPresenceRules) {
    struct Case {
        const char* what;
        std::function<void(MeshPacket&)> build;
        const char* expected;
    };
    // JSON has no NaN, so the member is expected as null. It is not dropped the way -0.0 is,
    // because NaN does not compare equal to zero.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An enumeration value with a name is written as that name and one without as its number:
    // priority 70 gives "RELIABLE", priority 5 gives 5. The float 3.3f becomes 3.299999952316284
    // because a JSON value holds a double, and widening keeps the float's rounding error.
    const Case cases[] = {
        {"empty", [](MeshPacket&) {}, "{}"},
        {"rx_time present 0", [](MeshPacket& p) { p.rx_time = 0; }, R"({"rxTime":0})"},
        {"rx_rssi present 0", [](MeshPacket& p) { p.rx_rssi = 0; }, R"({"rxRssi":0})"},
        {"rx_rssi negative", [](MeshPacket& p) { p.rx_rssi = -90; }, R"({"rxRssi":-90})"},
        {"snr NaN", [nan](MeshPacket& p) { p.rx_snr = nan; }, R"({"rxSnr":null})"},
        {"snr -0.0", [](MeshPacket& p) { p.rx_snr = -0.0f; }, "{}"},
        {"snr widened", [](MeshPacket& p) { p.rx_snr = 3.3f; }, R"({"rxSnr":3.299999952316284})"},
        {"node numbers plain", [](MeshPacket& p) { p.from = 0xFFFFFFFF; p.to = 169552957; },
         R"({"from":4294967295,"to":169552957})"},
        {"empty encrypted", [](MeshPacket& p) { p.payload_variant.set_encrypted(); }, R"({"encrypted":""})"},
        {"encrypted bytes", [](MeshPacket& p) { p.payload_variant.set_encrypted(Bytes{1, 2}); },
         R"({"encrypted":"AQI="})"},
        {"default decoded", [](MeshPacket& p) { p.payload_variant.set_decoded(); }, R"({"decoded":{}})"},
        {"bitfield present 0", [](MeshPacket& p) { p.payload_variant.set_decoded().bitfield = 0; },
         R"({"decoded":{"bitfield":0}})"},
        {"text payload as base64",
         [](MeshPacket& p) {
             // The setter selects the member and returns a reference into the packet. Without the
             // & the next lines would fill a copy, and the packet would be written with an empty
             // decoded.
             auto& d = p.payload_variant.set_decoded();
             d.portnum = 1;
             d.payload = {'h', 'i'};
         },
         R"({"decoded":{"payload":"aGk=","portnum":"TEXT_MESSAGE_APP"}})"},
        {"portnum MAX", [](MeshPacket& p) { p.payload_variant.set_decoded().portnum = 511; },
         R"({"decoded":{"portnum":"MAX"}})"},
        {"portnum 14", [](MeshPacket& p) { p.payload_variant.set_decoded().portnum = 14; },
         R"({"decoded":{"portnum":14}})"},
        {"priority 5", [](MeshPacket& p) { p.priority = 5; }, R"({"priority":5})"},
        {"priority 0", [](MeshPacket& p) { p.priority = 0; }, "{}"},
        {"priority 70", [](MeshPacket& p) { p.priority = 70; }, R"({"priority":"RELIABLE"})"},
        {"delayed -1", [](MeshPacket& p) { p.delayed = -1; }, R"({"delayed":-1})"},
        {"transport 9", [](MeshPacket& p) { p.transport_mechanism = 9; }, R"({"transportMechanism":9})"},
        {"flags", [](MeshPacket& p) { p.want_ack = true; p.via_mqtt = true; p.pki_encrypted = true; },
         R"({"pkiEncrypted":true,"viaMqtt":true,"wantAck":true})"},
        {"enums by name",
         [](MeshPacket& p) {
             // These four values all have names. The rows above cover the same kind of member
             // without one: transport 9 and delayed -1 stay numbers. The expected text is in name
             // order, not in the order of these assignments.
             p.ack_proof_status = 3;
             p.slot_parity = 2;
             p.transport_mechanism = 8;
             p.delayed = 2;
         },
         R"({"ackProofStatus":"ACK_PROOF_NO_KEY","delayed":"DELAYED_DIRECT","slotParity":"SLOT_PARITY_ODD","transportMechanism":"TRANSPORT_UNICAST_UDP"})"},
    };
    for (const auto& c : cases) {
        // A new packet for each row keeps members set by one build function out of the next row's
        // text.
        MeshPacket p;
        c.build(p);
        EXPECT_EQ(value_text(mesh_packet_to_json(p)), c.expected) << c.what;
    }
}

// The direct text form differs from the value form in two ways. Members follow the schema instead
// of their names, and a float is written with its own shortest digits, so 3.3f gives 3.3 here and
// 3.299999952316284 through a JSON value.
TEST(MeshPacketJson, CompactTextKeepsSchemaOrderAndShortFloats) {
    MeshPacket p;
    // The one-of is filled first and still expected last, so the order of assignment has no
    // influence on the text.
    p.payload_variant.set_decoded().portnum = 1;
    p.from = 1;
    p.id = 9;
    p.rx_snr = 3.3f;
    p.hop_limit = 3;
    auto t = mesh_packet_to_json_text(p);
    // The next line dereferences the result, so the test has to stop here if there is no text.
    ASSERT_TRUE(t);
    // Plain members in declaration order, then the one-of.
    EXPECT_EQ(*t, R"({"from":1,"id":9,"rxSnr":3.3,"hopLimit":3,"decoded":{"portnum":"TEXT_MESSAGE_APP"}})");
    // An absent packet is a valid input and gives the text null, which differs from the {} of a
    // packet that is present but empty.
    EXPECT_EQ(*mesh_packet_to_json_text(std::optional<MeshPacket>{}), "null");
}

TEST(MeshPacketJson, OtherToRadioPayloads) {
    MqttClientProxyMessage m;
    // Selecting text without a value leaves an empty string in the one-of. It must still be
    // written, because that is what tells it from the message below, where nothing is selected and
    // the result is {}.
    m.payload_variant.set_text();
    EXPECT_EQ(value_text(mqtt_client_proxy_message_to_json(m)), R"({"text":""})");
    EXPECT_EQ(value_text(mqtt_client_proxy_message_to_json(MqttClientProxyMessage{})), "{}");
    XModem x;
    // Control 6 has a name and is written as "ACK". The buffer bytes 1, 2, 3 make exactly four
    // base64 characters, so no padding follows.
    x.control = 6;
    x.buffer = {1, 2, 3};
    EXPECT_EQ(value_text(xmodem_to_json(x)), R"({"buffer":"AQID","control":"ACK"})");
    // The value 3 has no name in this enumeration, so it falls back to the number. The buffer
    // stays from above and must not change.
    x.control = 3;
    EXPECT_EQ(value_text(xmodem_to_json(x)), R"({"buffer":"AQID","control":3})");
    ToRadio t;
    // Zero and false are real payloads here: the selection decides whether the member is written,
    // not its value.
    t.payload_variant.set_want_config_id(0);
    EXPECT_EQ(value_text(to_radio_to_json(t)), R"({"wantConfigId":0})");
    // The same record is used again. Selecting disconnect replaces wantConfigId, so the expected
    // text holds one payload member and not both.
    t.payload_variant.set_disconnect(false);
    EXPECT_EQ(value_text(to_radio_to_json(t)), R"({"disconnect":false})");
}

// Two kinds of enumeration meet in this table. Hardware model 153, log level 15 and preset 17 have
// no name and pass through as numbers, while device role 13 and channel role 3 make the whole
// conversion fail with "Invalid variant". A change that treats both kinds alike breaks rows on one
// side.
TEST(FromRadioJson, PayloadMembers) {
    struct Case {
        const char* what;
        std::function<void(FromRadio&)> build;
        const char* expected;
    };
    // An empty repeated field is left out, so region presets without groups give {}. Names and
    // numbers may mix in one array: presets 0 and 17 give ["LONG_FAST",17].
    const Case cases[] = {
        {"nothing", [](FromRadio&) {}, "{}"},
        {"rebooted false", [](FromRadio& f) { f.id = 7; f.payload_variant.set_rebooted(false); },
         R"({"id":7,"rebooted":false})"},
        {"config complete 0", [](FromRadio& f) { f.payload_variant.set_config_complete_id(0); },
         R"({"configCompleteId":0})"},
        {"empty node info", [](FromRadio& f) { f.payload_variant.set_node_info(); }, R"({"nodeInfo":{}})"},
        {"node info hw 153", [](FromRadio& f) { f.payload_variant.set_node_info().user.emplace().hw_model = 153; },
         R"({"nodeInfo":{"user":{"hwModel":153}}})"},
        {"config keeps failing", [](FromRadio& f) { f.payload_variant.set_config().payload_variant.set_device().role = 13; },
         "error: Invalid variant 13"},
        {"channel keeps failing", [](FromRadio& f) { f.payload_variant.set_channel().role = 3; },
         "error: Invalid variant 3"},
        {"client notification",
         [](FromRadio& f) {
             auto& n = f.payload_variant.set_clientNotification();
             // Setting the reply id to 0 makes it present, so "replyId":0 is expected in the
             // output.
             n.reply_id = 0;
             // This variant is selected with no content of its own. It is written as {} because
             // the selection itself is the message.
             n.payload_variant.set_duplicated_public_key();
         },
         R"({"clientNotification":{"duplicatedPublicKey":{},"replyId":0}})"},
        {"nonce", [](FromRadio& f) {
             // The largest unsigned 64-bit number is expected in quotes, as a string. A reader
             // that keeps numbers as doubles is exact only up to 2^53 and would round it. Smaller
             // types such as the 32-bit ids stay bare numbers.
             f.payload_variant.set_clientNotification().payload_variant.set_key_verification_number_inform().nonce =
                 18446744073709551615ull;
         },
         R"({"clientNotification":{"keyVerificationNumberInform":{"nonce":"18446744073709551615"}}})"},
        {"presets", [](FromRadio& f) { f.payload_variant.set_region_presets().groups.emplace_back().presets = {0, 3}; },
         R"({"regionPresets":{"groups":[{"presets":["LONG_FAST","MEDIUM_SLOW"]}]}})"},
        {"preset 17", [](FromRadio& f) { f.payload_variant.set_region_presets().groups.emplace_back().presets = {0, 17}; },
         R"({"regionPresets":{"groups":[{"presets":["LONG_FAST",17]}]}})"},
        {"empty presets", [](FromRadio& f) { f.payload_variant.set_region_presets(); }, R"({"regionPresets":{}})"},
        {"log level 15", [](FromRadio& f) { f.payload_variant.set_log_record().level = 15; },
         R"({"logRecord":{"level":15}})"},
        {"log record", [](FromRadio& f) {
             auto& l = f.payload_variant.set_log_record();
             // Level 40 has a name, unlike the 15 in the row above, so "ERROR" is expected here.
             l.level = 40;
             // The message ends in one newline character. The expected text is a raw string, so
             // its \n is a backslash and an n, which is the escaped form.
             l.message = "boot\n";
         },
         R"({"logRecord":{"level":"ERROR","message":"boot\n"}})"},
    };
    for (const auto& c : cases) {
        FromRadio f;
        c.build(f);
        EXPECT_EQ(value_text(from_radio_to_json(f)), c.expected) << c.what;
    }
}

// The record read from the JSON text, as the JSON value written back, or the error sentence.
std::string read_to_radio(const char* text) {
    // Going through the record and back shows what the reader understood in one normal form:
    // {"want_config_id":"7"} comes back as {"wantConfigId":7}, with the camel-case name and a bare
    // number.
    auto r = to_radio_from_json(json::Value::parse(text));
    // A failure to read ends here, and value_text reports a failure to write with the same prefix,
    // so the text alone does not tell which direction failed.
    if (!r) return "error: " + r.error().message();
    return value_text(to_radio_to_json(*r));
}

// Besides the accepted spellings, the rows fix the exact error sentences, so a reworded message
// fails here even when the input is still refused.
TEST(ToRadioJson, ReadsLikeSendToRadio) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Name order decides the duplicate rows. In {"packet":null,"heartbeat":{"nonce":5}} heartbeat
    // fills the slot first, so packet is a duplicate even though it is null. In
    // {"packet":null,"wantConfigId":3} packet comes first, its null leaves the slot free, and
    // wantConfigId fills it. The two spellings sort as wantConfigId, then want_config_id, because
    // C comes before the underscore, so a null in the first still lets the second count.
    const Case cases[] = {
        {"{}", "{}"},
        {R"({"packet":{}})", R"({"packet":{}})"},
        // One payload slot, visited in name order: "heartbeat" comes before "packet".
        {R"({"heartbeat":{"nonce":5}})", R"({"heartbeat":{"nonce":5}})"},
        {R"({"packet":null,"heartbeat":{"nonce":5}})", "error: duplicate field `packet`"},
        {R"({"heartbeat":{},"packet":null})", "error: duplicate field `packet`"},
        {R"({"packet":{},"heartbeat":{}})", "error: duplicate field `packet`"},
        {R"({"packet":null,"wantConfigId":3})", R"({"wantConfigId":3})"},
        {R"({"wantConfigId":1,"want_config_id":2})", "error: duplicate field `wantConfigId`"},
        {R"({"wantConfigId":null,"want_config_id":2})", R"({"wantConfigId":2})"},
        {R"({"want_config_id":"7"})", R"({"wantConfigId":7})"},
        {R"({"disconnect":null})", "{}"},
        {R"({"disconnect":false})", R"({"disconnect":false})"},
        {R"({"disconnect":1})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"xmodemPacket":{"control":"EOT","seq":"2"}})", R"({"xmodemPacket":{"control":"EOT","seq":2}})"},
        {R"({"mqttClientProxyMessage":{"topic":"t","text":"x"}})",
         R"({"mqttClientProxyMessage":{"text":"x","topic":"t"}})"},
        {R"({"mqttClientProxyMessage":{"topic":null}})",
         "error: invalid type: null, expected a string"},
        {R"({"mqttClientProxyMessage":{"text":null}})", R"({"mqttClientProxyMessage":{}})"},
        {R"({"mqttClientProxyMessage":{"data":"AQ==","text":"x"}})", "error: duplicate field `text`"},
        {R"({"heartbeat":[]})", "error: invalid type: sequence, expected struct meshtastic.Heartbeat"},
        {R"({"heartbeat":{"nonce":null}})", "error: data did not match any variant of untagged enum Content"},
        {R"({"heartbeat":{"nonce":"5","beat":[]}})", R"({"heartbeat":{"nonce":5}})"},
        {R"({"xmodemPacket":{"crc16":null}})", "error: data did not match any variant of untagged enum Content"},
        {R"({"xmodemPacket":{"buffer":null}})", "error: invalid type: null, expected a base64 string"},
        {R"({"xmodemPacket":{"control":9}})", R"({"xmodemPacket":{"control":9}})"},
        {R"({"xmodemPacket":{"control":-2147483649}})",
         R"(error: invalid value: integer `-2147483649`, expected expected one of: ["NUL", "SOH", "STX", "EOT", "ACK", "NAK", "CAN", "CTRLZ"])"},
        {R"({"xmodemPacket":"AQ=="})", "error: invalid type: string \"AQ==\", expected struct meshtastic.XModem"},
        {R"({"mqttClientProxyMessage":{"retained":null}})", "error: invalid type: null, expected a boolean"},
        {R"({"mqttClientProxyMessage":[]})", "error: invalid type: sequence, expected struct meshtastic.MqttClientProxyMessage"},
        {R"({"heartbeat":7})", "error: invalid type: integer `7`, expected struct meshtastic.Heartbeat"},
        {R"({"unknown":{"deep":[1,{}]},"x":null})", "{}"},
        {"[]", "error: invalid type: sequence, expected struct meshtastic.ToRadio"},
        {"null", "error: invalid type: null, expected struct meshtastic.ToRadio"},
        {R"("packet")", "error: invalid type: string \"packet\", expected struct meshtastic.ToRadio"},
        {"1.5", "error: invalid type: floating point `1.5`, expected struct meshtastic.ToRadio"},
    };
    // The input doubles as the label, so a failing row can be found by its own text.
    for (const auto& c : cases) EXPECT_EQ(read_to_radio(c.input), c.expected) << c.input;
}

// Takes the inside of the packet object without braces, so rows can show just the members they are
// about. The temporary string lives until the end of the full expression, which keeps the c_str
// pointer valid for the whole call.
std::string read_packet(const std::string& members) {
    return read_to_radio(("{\"packet\":{" + members + "}}").c_str());
}

// A number may come as a JSON number or as a string, and each way has its own errors. The string
// "4294967296" is parsed and reported as too large, while the bare 4294967296 matches no accepted
// form and gives the untagged enum sentence.
TEST(ToRadioJson, PacketMembers) {
    // This bracketed list belongs to values of a wrong type. An unknown name is reported with a
    // different list in backquotes, which is why the rows for "5" and "reliable" spell theirs out.
    const std::string prio =
        R"(expected one of: ["UNSET", "MIN", "BACKGROUND", "DEFAULT", "RELIABLE", "RESPONSE", "HIGH", "ALERT", "ACK", "MAX"])";
    struct Case {
        std::string members;
        std::string expected;
    };
    // Null means absent for rxRssi, rxTime, bitfield and the one-of members, but it is an error
    // for plain members such as from, hopLimit and rxSnr. A priority in quotes is looked up as a
    // name, so "5" fails where the bare 5 is kept. Base64 is read in the URL alphabet or without
    // padding and written back in the standard padded form: "-_8=" returns as "+/8=".
    const Case cases[] = {
        {R"("from":"3735928559")", R"({"packet":{"from":3735928559}})"},
        {R"("from":"+12")", R"({"packet":{"from":12}})"},
        {R"("from":"!deadbeef")", "error: invalid digit found in string"},
        {R"("from":"")", "error: cannot parse integer from empty string"},
        {R"("from":"4294967296")", "error: number too large to fit in target type"},
        {R"("from":"-1")", "error: invalid digit found in string"},
        {R"("from":-1)", "error: data did not match any variant of untagged enum Content"},
        {R"("from":4294967296)", "error: data did not match any variant of untagged enum Content"},
        {R"("from":1.0)", "error: data did not match any variant of untagged enum Content"},
        {R"("from":true)", "error: data did not match any variant of untagged enum Content"},
        {R"("from":null)", "error: data did not match any variant of untagged enum Content"},
        {R"("rxRssi":"-2147483648")", R"({"packet":{"rxRssi":-2147483648}})"},
        {R"("rxRssi":"-2147483649")", "error: number too small to fit in target type"},
        {R"("rxRssi":-2147483649)", "error: data did not match any variant of untagged enum Content"},
        {R"("rx_rssi":null)", R"({"packet":{}})"},
        {R"("rxTime":null)", R"({"packet":{}})"},
        {R"("rxTime":0)", R"({"packet":{"rxTime":0}})"},
        {R"("hopLimit":null)", "error: data did not match any variant of untagged enum Content"},
        {R"("hop_limit":3,"hopLimit":3)", "error: duplicate field `hopLimit`"},
        {R"("priority":"RELIABLE")", R"({"packet":{"priority":"RELIABLE"}})"},
        {R"("priority":70)", R"({"packet":{"priority":"RELIABLE"}})"},
        {R"("priority":5)", R"({"packet":{"priority":5}})"},
        {R"("priority":-1)", R"({"packet":{"priority":-1}})"},
        {R"("priority":"5")", "error: unknown variant `5`, expected one of `UNSET`, `MIN`, `BACKGROUND`, `DEFAULT`, "
                              "`RELIABLE`, `RESPONSE`, `HIGH`, `ALERT`, `ACK`, `MAX`"},
        {R"("priority":"reliable")",
         "error: unknown variant `reliable`, expected one of `UNSET`, `MIN`, `BACKGROUND`, `DEFAULT`, "
         "`RELIABLE`, `RESPONSE`, `HIGH`, `ALERT`, `ACK`, `MAX`"},
        {R"("priority":70.0)", "error: invalid type: floating point `70.0`, expected " + prio},
        {R"("priority":null)", "error: invalid type: null, expected " + prio},
        {R"("priority":{})", "error: invalid type: map, expected " + prio},
        {R"("rxSnr":"nan")", R"({"packet":{"rxSnr":null}})"},
        {R"("rxSnr":"-Infinity")", R"({"packet":{"rxSnr":null}})"},
        {R"("rxSnr":"2.5e1")", R"({"packet":{"rxSnr":25.0}})"},
        {R"("rxSnr":-7)", R"({"packet":{"rxSnr":-7.0}})"},
        {R"("rxSnr":"")", "error: cannot parse float from empty string"},
        {R"("rxSnr":"1.5dB")", "error: invalid float literal"},
        {R"("rxSnr":null)", "error: data did not match any variant of untagged enum Content"},
        {R"("wantAck":"true")", "error: invalid type: string \"true\", expected a boolean"},
        {R"("publicKey":7)", "error: invalid type: integer `7`, expected a base64 string"},
        {R"("public_key":"AQI")", R"({"packet":{"publicKey":"AQI="}})"},
        {R"("decoded":{},"encrypted":"AQID")", "error: duplicate field `encrypted`"},
        {R"("decoded":null,"encrypted":"AQID")", R"({"packet":{"encrypted":"AQID"}})"},
        {R"("encrypted":null)", R"({"packet":{}})"},
        {R"("decoded":[])", "error: invalid type: sequence, expected struct meshtastic.Data"},
        {R"("decoded":{"portnum":511})", R"({"packet":{"decoded":{"portnum":"MAX"}}})"},
        {R"("decoded":{"portnum":"MAX"})", R"({"packet":{"decoded":{"portnum":"MAX"}}})"},
        {R"("decoded":{"portnum":14})", R"({"packet":{"decoded":{"portnum":14}}})"},
        {R"("decoded":{"portnum":4294967296})", "error: invalid value: integer `4294967296`, expected expected one of: [\"UNKNOWN_APP\""},
        {R"("decoded":{"payload":"-_8="})", R"({"packet":{"decoded":{"payload":"+/8="}}})"},
        {R"("decoded":{"payload":"AQI=="})", "error: Invalid symbol 61, offset 3."},
        {R"("decoded":{"bitfield":null,"request_id":"5"})", R"({"packet":{"decoded":{"requestId":5}}})"},
        {R"("decoded":{"wantResponse":true,"want_response":false})", "error: duplicate field `wantResponse`"},
    };
    for (const auto& c : cases) {
        const std::string got = read_packet(c.members);
        // The choice hangs on how the expected text ends, and one row ends this way, the portnum
        // of 4294967296. Any new row with the same ending would be compared by its start alone.
        if (c.expected.ends_with("\"UNKNOWN_APP\""))  // the PortNum list is long; its start shows it
            EXPECT_TRUE(got.starts_with(c.expected)) << c.members << " gave " << got;
        else
            EXPECT_EQ(got, c.expected) << c.members;
    }
}

TEST(ToRadioJson, ReaderTakesStringsOutOfTheValue) {
    // The value needs a name here so that it can be moved into the reader below. It is not looked
    // at again afterwards, since its strings may be gone.
    json::Value v = json::Value::parse(R"({"mqttClientProxyMessage":{"topic":"msh/EU","text":"hello"}})");
    auto r = to_radio_from_json(std::move(v));
    // The lines below reach into the record, so a failed read has to end the test here.
    ASSERT_TRUE(r);
    // The accessor answers with a pointer, which is checked before the topic is read through it.
    // The text member below is handled in the same way.
    const auto* m = r->payload_variant.mqttClientProxyMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "msh/EU");
    ASSERT_TRUE(m->payload_variant.text());
    EXPECT_EQ(*m->payload_variant.text(), "hello");
}

}  // namespace
}  // namespace zorvi::meshtastic
