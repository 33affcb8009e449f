/*
 * Checks how a connection target is read from JSON, written back, named in the log and compared.
 * The reading tests are tables of input text: one lists inputs that must give a target, including
 * those where a default fills in for a bad value, the other lists inputs that must be refused with
 * an exact message. Writing is compared as text, then fed back through the reader to show that the
 * two agree.
 */
#include "radio/target.hpp"

#include <gtest/gtest.h>

using namespace zorvi::radio;
using nlohmann::json;

namespace {

TEST(Target, ReadFromJson) {
    struct Row {
        const char* name;
        const char* input;
        Target expected;
    };
    // A port of the wrong type is not an error. On a serial target it becomes an empty string. On
    // a TCP target a negative, fractional or text port falls back to 4403, just like a missing
    // one. A missing host is accepted too and stays empty.
    const Row rows[] = {
        {"serial", R"({"kind":"serial","port":"/dev/ttyUSB0"})", SerialTarget{"/dev/ttyUSB0"}},
        {"serial with a mistyped port", R"({"kind":"serial","port":3})", SerialTarget{""}},
        {"tcp without a port gets 4403", R"({"kind":"tcp","host":"radio.local"})", TcpTarget{"radio.local", 4403}},
        {"tcp with a port", R"({"kind":"tcp","host":"10.0.0.5","port":4404})", TcpTarget{"10.0.0.5", 4404}},
        {"tcp port 65535", R"({"kind":"tcp","host":"h","port":65535})", TcpTarget{"h", 65535}},
        {"tcp negative port", R"({"kind":"tcp","host":"h","port":-1})", TcpTarget{"h", 4403}},
        {"tcp fractional port", R"({"kind":"tcp","host":"h","port":4404.5})", TcpTarget{"h", 4403}},
        {"tcp port as text", R"({"kind":"tcp","host":"h","port":"4404"})", TcpTarget{"h", 4403}},
        {"tcp without a host", R"({"kind":"tcp"})", TcpTarget{"", 4403}},
        {"ble", R"({"kind":"ble","id":"hci0/dev_AA_BB","name":"Mesh 1a2b"})", BleTarget{"hci0/dev_AA_BB", "Mesh 1a2b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = target_from_json(json::parse(row.input));
        // Stops before the dereference below and prints the reason when an input is refused.
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(*t, row.expected);
    }
}

TEST(Target, RefusedFromJson) {
    struct Row {
        const char* input;
        const char* error;
    };
    // A missing kind, a kind that is not text and a document that is not an object all give the
    // same message with nothing after its last space. A whole number above 65535 is refused,
    // unlike the bad ports that fall back to 4403. A scheme in front of the host is quoted back as
    // typed, with or without a separate port.
    const Row rows[] = {
        {R"({"kind":"usb","port":"/dev/ttyUSB0"})", "Unknown connection type usb"},
        {R"({})", "Unknown connection type "},
        {R"({"kind":7})", "Unknown connection type "},
        {R"("tcp")", "Unknown connection type "},
        {R"({"kind":"tcp","host":"h","port":70000})", "The TCP port 70000 is out of range; ports go up to 65535"},
        {R"({"kind":"tcp","host":"http://10.0.0.5:4403"})",
         R"(Type only the radio's address, such as 10.0.0.5 or 10.0.0.5:4403, without "http://" in front)"},
        {R"({"kind":"tcp","host":"tcp://radio.local","port":4403})",
         R"(Type only the radio's address, such as 10.0.0.5 or 10.0.0.5:4403, without "tcp://" in front)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        auto t = target_from_json(json::parse(row.input));
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message(), row.error);
    }
}

// The comparison is on the dumped text, so the order of the members counts: the kind comes first,
// then the fields of that kind.
TEST(Target, WrittenKindFirst) {
    EXPECT_EQ(target_to_json(Target{TcpTarget{"10.0.0.5", 4403}}).dump(),
              R"({"kind":"tcp","host":"10.0.0.5","port":4403})");
    EXPECT_EQ(target_to_json(Target{SerialTarget{"/dev/ttyACM0"}}).dump(), R"({"kind":"serial","port":"/dev/ttyACM0"})");
    EXPECT_EQ(target_to_json(Target{BleTarget{"hci0/dev_1", "Mesh"}}).dump(), R"({"kind":"ble","id":"hci0/dev_1","name":"Mesh"})");
    // An absent target is written as null, which is how the radio snapshot shows that there is no
    // connection.
    EXPECT_EQ(target_to_json(std::optional<Target>{}).dump(), "null");
    // Written targets read back as themselves.
    for (Target t : {Target{TcpTarget{"h", 1}}, Target{SerialTarget{"/dev/x"}}, Target{BleTarget{"i", "n"}}})
        EXPECT_EQ(target_from_json(json::parse(target_to_json(t).dump())), t);
}

TEST(Target, NamedInTheLog) {
    EXPECT_EQ(target_text(SerialTarget{"/dev/ttyUSB0"}), "serial /dev/ttyUSB0");
    EXPECT_EQ(target_text(TcpTarget{"10.0.0.5", 4403}), "tcp 10.0.0.5:4403");
    // A Bluetooth target shows its name first and its id in brackets, while the other two kinds
    // show just their address.
    EXPECT_EQ(target_text(BleTarget{"hci0/dev_1", "Mesh"}), "Bluetooth Mesh (hci0/dev_1)");
}

TEST(Target, Equality) {
    // The name of a Bluetooth target takes part in the comparison, so the same device id under
    // another name is a different target.
    Target a = BleTarget{"a", "x"}, same = BleTarget{"a", "x"}, other_name = BleTarget{"a", "y"};
    // The serial port and the TCP host share the text "h", so only the kind of target can tell
    // them apart.
    Target port1 = TcpTarget{"h", 1}, port2 = TcpTarget{"h", 2}, serial = SerialTarget{"h"};
    EXPECT_EQ(a, same);
    EXPECT_NE(a, other_name);
    EXPECT_NE(port1, port2);
    EXPECT_NE(serial, port1);
}

}  // namespace
