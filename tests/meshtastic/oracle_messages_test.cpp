// Our codec against libprotobuf's classes for the messages a radio sends and the settings files:
// FromRadio with every payload, AdminMessage with every member, DeviceProfile, the mesh payloads,
// and the embedded schema.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include <functional>
#include <set>

#include "meshtastic/admin.pb.h"
#include "meshtastic/apponly.pb.h"
#include "meshtastic/clientonly.pb.h"
#include "meshtastic/embedded_schema.hpp"
#include "meshtastic/from_radio.pb.h"
#include "meshtastic/mesh_payloads.pb.h"
#include "meshtastic/remote_hardware.pb.h"
#include "meshtastic/storeforward.pb.h"
#include "meshtastic/telemetry.pb.h"
#include "meshtastic/visit.hpp"
#include "oracle_harness.hpp"

namespace zorvi::meshtastic {
namespace {

namespace pb = google::protobuf;

// Where our bytes depart from libprotobuf's on purpose, beyond the sign of zero: the two lists
// written one key per element, and AdminMessage members above 101 written before the passkey.
bool departs_in_bytes(const pb::Message& msg) {
    // Works on the base class through descriptors, because it calls itself on nested messages of
    // whatever type they are.
    const auto* desc = msg.GetDescriptor();
    const auto* refl = msg.GetReflection();
    if (desc->full_name() == "meshtastic.AdminMessage") {
        const auto* passkey = desc->FindFieldByName("session_passkey");
        const auto* member = refl->GetOneofFieldDescriptor(msg, desc->FindOneofByName("payload_variant"));
        // libprotobuf writes fields in number order, so the passkey, number 101, comes before such
        // a member. An empty passkey is not written at all, and then there is no order to differ
        // in.
        if (member && member->number() > 101 && !refl->GetString(msg, passkey).empty()) return true;
    }
    std::vector<const pb::FieldDescriptor*> set;
    // ListFields returns only fields that are set and lists that are not empty, so an empty list
    // does not count as a departure.
    refl->ListFields(msg, &set);
    for (const auto* f : set) {
        if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            // One element is enough to differ: a packed list has a length between key and value,
            // the unpacked form has none.
            if (f->is_repeated() && (f->name() == "ignore_incoming" || f->name() == "one_wire_temperature")) return true;
            continue;
        }
        if (!f->is_repeated()) {
            // One departure at any depth changes the bytes of the whole outer message, so the
            // first hit ends the search.
            if (departs_in_bytes(refl->GetMessage(msg, f))) return true;
            continue;
        }
        for (int i = 0; i < refl->FieldSize(msg, f); ++i)
            if (departs_in_bytes(refl->GetRepeatedMessage(msg, f, i))) return true;
    }
    return false;
}

// The members of a one-of that the random messages of a run hold, replaying the run's seed.
template <class Theirs>
std::set<int> members_chosen(std::uint64_t seed, int rounds, const char* oneof) {
    // Has to draw exactly as run_differential does, with one filler for the run and one fill per
    // round. Any further draw would make this set describe other messages than those compared.
    test::RandomFiller filler(seed);
    std::set<int> chosen;
    for (int i = 0; i < rounds; ++i) {
        Theirs t;
        filler.fill(t);
        const auto* o = t.GetDescriptor()->FindOneofByName(oneof);
        // Null when the round left the one-of empty; that case is not counted.
        if (const auto* f = t.GetReflection()->GetOneofFieldDescriptor(t, o)) chosen.insert(f->number());
    }
    return chosen;
}

TEST(MeshtasticOracle, FromRadioWithEveryPayload) {
    constexpr std::uint64_t seed = 41;
    constexpr int rounds = 2500;
    // Shows that the run below reaches 20 different members, as it uses the same seed and rounds.
    // With 20 members and the empty choice, each comes up in about one message of 21, or some 119
    // of 2500. A new member in the schema or a changed draw order can call for a new number or
    // seed.
    EXPECT_EQ(members_chosen<::meshtastic::FromRadio>(seed, rounds, "payload_variant").size(), 20u);
    test::run_differential<FromRadio, ::meshtastic::FromRadio>(
        seed, rounds, [](const Bytes& b) { return from_radio_decode(b); },
        [](const FromRadio& f) { return from_radio_encode(f); },
        departs_in_bytes);
}

TEST(MeshtasticOracle, AdminMessageWithEveryMember) {
    constexpr std::uint64_t seed = 60;
    constexpr int rounds = 4000;
    // 60 members and the empty choice give each about one message in 61, some 65 of 4000.
    EXPECT_EQ(members_chosen<::meshtastic::AdminMessage>(seed, rounds, "payload_variant").size(), 60u);
    test::run_differential<AdminMessage, ::meshtastic::AdminMessage>(
        seed, rounds, [](const Bytes& b) { return admin_message_decode(b); },
        [](const AdminMessage& a) { return admin_message_encode(a); },
        departs_in_bytes);
}

TEST(MeshtasticOracle, DeviceProfileBothWays) {
    // departs_in_bytes looks into the nested settings too, yet more than 750 of the 1500 rounds
    // must still match byte for byte.
    test::run_differential<DeviceProfile, ::meshtastic::DeviceProfile>(
        9, 1500, [](const Bytes& b) { return device_profile_decode(b); },
        [](const DeviceProfile& p) { return device_profile_encode(p); },
        departs_in_bytes);
}

// Each call has its own filler and seed, so the runs do not affect one another. A failed ASSERT
// leaves only its own run, and the later ones still execute.
TEST(MeshtasticOracle, MeshPayloadsBothWays) {
    test::run_differential<Telemetry, ::meshtastic::Telemetry>(
        3, 1500, [](const Bytes& b) { return telemetry_decode(b); },
        [](const Telemetry& t) { return telemetry_encode(t); },
        departs_in_bytes);
    test::run_differential<Waypoint, ::meshtastic::Waypoint>(
        4, 500, [](const Bytes& b) { return waypoint_decode(b); }, [](const Waypoint& w) { return waypoint_encode(w); },
        departs_in_bytes);
    test::run_differential<Routing, ::meshtastic::Routing>(
        5, 500, [](const Bytes& b) { return routing_decode(b); }, [](const Routing& r) { return routing_encode(r); },
        departs_in_bytes);
    test::run_differential<StoreAndForward, ::meshtastic::StoreAndForward>(
        6, 500, [](const Bytes& b) { return store_and_forward_decode(b); },
        [](const StoreAndForward& s) { return store_and_forward_encode(s); },
        departs_in_bytes);
    test::run_differential<ChannelSet, ::meshtastic::ChannelSet>(
        7, 500, [](const Bytes& b) { return channel_set_decode(b); },
        [](const ChannelSet& c) { return channel_set_encode(c); },
        departs_in_bytes);
    test::run_differential<SharedContact, ::meshtastic::SharedContact>(
        8, 500, [](const Bytes& b) { return shared_contact_decode(b); },
        [](const SharedContact& c) { return shared_contact_encode(c); },
        departs_in_bytes);
    test::run_differential<HardwareMessage, ::meshtastic::HardwareMessage>(
        10, 300, [](const Bytes& b) { return hardware_message_decode(b); },
        [](const HardwareMessage& h) { return hardware_message_encode(h); },
        departs_in_bytes);
}

// The departures themselves: libprotobuf reads what we write, and what it writes we read alike.
TEST(MeshtasticOracle, DeparturesReadBackByLibprotobuf) {
    AdminMessage ours;
    // Each setter selects its member and returns a reference to it, so the chain ends at the list
    // inside the nested config. 300 needs two varint bytes, 1 only one.
    ours.payload_variant.set_set_config({}).payload_variant.set_lora({}).ignore_incoming = {1, 300};
    ours.session_passkey = {9};
    const Bytes b = admin_message_encode(ours);
    ::meshtastic::AdminMessage theirs;
    ASSERT_TRUE(theirs.ParseFromArray(b.data(), static_cast<int>(b.size())));
    // Asserted, because the next line reads the element at index 1.
    ASSERT_EQ(theirs.set_config().lora().ignore_incoming_size(), 2);
    EXPECT_EQ(theirs.set_config().lora().ignore_incoming(1), 300u);
    // libprotobuf packs the list; both forms decode to the same record.
    auto back = admin_message_decode(test::bytes_of(theirs.SerializeAsString()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ours);

    AdminMessage late;
    late.payload_variant.set_lockdown_auth({.lock_now = true});
    late.session_passkey = {7};
    const Bytes lb = admin_message_encode(late);
    // A tag is the field number times 8 plus the wire type. 0xC2 carries the continuation bit over
    // 0x42, which is wire type 2 and a number whose low four bits are 8, as in 104. The passkey's
    // tag, 101 * 8 + 2 = 810, would start with 0xAA.
    EXPECT_EQ(lb.front(), 0xC2);  // the member before the passkey
    ::meshtastic::AdminMessage late_theirs;
    ASSERT_TRUE(late_theirs.ParseFromArray(lb.data(), static_cast<int>(lb.size())));
    EXPECT_TRUE(late_theirs.lockdown_auth().lock_now());
    EXPECT_EQ(late_theirs.session_passkey(), "\x07");
}

// The embedded schema read by libprotobuf holds the same types our look-ups list.
TEST(MeshtasticOracle, EmbeddedSchemaMatchesLibprotobuf) {
    const auto bytes = embedded_descriptor_set();
    pb::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    std::size_t messages = 0, enums = 0;
    // A std::function rather than a plain lambda, so that the body can call itself by name. Nested
    // messages and the enums inside them count as much as those at file level.
    std::function<void(const pb::DescriptorProto&)> count = [&](const pb::DescriptorProto& m) {
        ++messages;
        enums += m.enum_type_size();
        for (const auto& n : m.nested_type()) count(n);
    };
    for (const auto& file : set.file()) {
        enums += file.enum_type_size();
        for (const auto& m : file.message_type()) count(m);
        // protoc leaves source info out of a descriptor set unless told to include it, so this
        // fails if the set was built without it.
        EXPECT_TRUE(file.has_source_code_info()) << file.name();
    }
    const EmbeddedSchema& ours = embedded_schema();
    EXPECT_EQ(ours.messages().size(), messages);
    EXPECT_EQ(ours.enums().size(), enums);
    // Asserted, because the loop below indexes our files by libprotobuf's count. The files must
    // also be in the same order.
    ASSERT_EQ(ours.descriptor_set().file.size(), static_cast<std::size_t>(set.file_size()));
    for (int i = 0; i < set.file_size(); ++i) EXPECT_EQ(ours.descriptor_set().file[i].name, set.file(i).name());
    // Every field of the setting messages as libprotobuf's pool sees it.
    const auto* pool_message = ::meshtastic::LocalModuleConfig::descriptor();
    // The look-up takes the full name with a leading dot, as descriptors write type names. The
    // other side comes from the generated class, not from the embedded bytes, so the two sources
    // check each other.
    const MessageType* local = ours.find_message(".meshtastic.LocalModuleConfig");
    ASSERT_NE(local, nullptr);
    ASSERT_EQ(static_cast<int>(local->fields->size()), pool_message->field_count());
    for (int i = 0; i < pool_message->field_count(); ++i) {
        EXPECT_EQ((*local->fields)[i].name, pool_message->field(i)->name());
        EXPECT_EQ((*local->fields)[i].number, pool_message->field(i)->number());
        // The cast works because FieldDescriptor::Type uses the same numbers as the type enum in
        // descriptor.proto.
        EXPECT_EQ((*local->fields)[i].type, static_cast<int>(pool_message->field(i)->type()));
    }
}

}  // namespace
}  // namespace zorvi::meshtastic
