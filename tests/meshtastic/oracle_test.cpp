// Differential test against libprotobuf's classes compiled from the same schema: random messages
// made by libprotobuf are decoded by our codec and compared field by field, then encoded by our
// codec and parsed back by libprotobuf. Bytes are compared too, except where our rules depart on
// purpose: a float or double holding -0.0 is not written by us (libprotobuf writes it).
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "meshtastic/admin.pb.h"
#include "meshtastic/apponly.pb.h"
#include "meshtastic/clientonly.pb.h"
#include "meshtastic/embedded_schema.hpp"
#include "meshtastic/from_radio.pb.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/mesh_payloads.pb.h"
#include "meshtastic/remote_hardware.pb.h"
#include "meshtastic/storeforward.pb.h"
#include "meshtastic/telemetry.pb.h"
#include "meshtastic/visit.hpp"

namespace zorvi::meshtastic {
namespace {

namespace pb = google::protobuf;

// Fills a libprotobuf message with random values, leaning on edge values.
class RandomFiller {
public:
    explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}
    bool negative_zero = false;

    void fill(pb::Message& msg, int depth = 0) {
        const auto* desc = msg.GetDescriptor();
        const auto* refl = msg.GetReflection();
        for (int i = 0; i < desc->oneof_decl_count(); ++i) {
            const auto* o = desc->oneof_decl(i);
            if (o->is_synthetic()) continue;
            const int pick = pick_index(o->field_count() + 1);
            if (pick < o->field_count()) set(msg, refl, o->field(pick), depth);
        }
        for (int i = 0; i < desc->field_count(); ++i) {
            const auto* f = desc->field(i);
            if (f->real_containing_oneof()) continue;
            if (chance(2)) continue;
            if (f->is_repeated()) {
                const int n = pick_index(4);
                for (int k = 0; k < n; ++k) add(msg, refl, f, depth);
            } else {
                set(msg, refl, f, depth);
            }
        }
    }

private:
    std::mt19937_64 rng_;

    bool chance(int one_in) { return rng_() % one_in == 0; }
    int pick_index(int n) { return static_cast<int>(rng_() % n); }

    std::uint64_t bits64() {
        switch (pick_index(6)) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 200;
        case 3: return ~0ull;
        case 4: return rng_() >> pick_index(64);
        default: return rng_();
        }
    }
    std::uint32_t bits32() {
        switch (pick_index(5)) {
        case 0: return 0x7FFFFFFF;
        case 1: return 0x80000000;
        default: return static_cast<std::uint32_t>(bits64());
        }
    }
    template <class T>
    T note_zero(T v) {
        if (v == 0 && std::signbit(v)) negative_zero = true;
        return v;
    }
    float any_float() { return note_zero(pick_float()); }
    double any_double() { return note_zero(pick_double()); }
    float pick_float() {
        switch (pick_index(8)) {
        case 0: return -0.0f;
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -1.25f;
        case 3: return std::numeric_limits<float>::denorm_min();
        default: {
            // Any bit pattern but NaN, which never equals itself.
            float f = std::bit_cast<float>(bits32());
            return std::isnan(f) ? 3.5f : f;
        }
        }
    }
    double pick_double() {
        if (chance(8)) return -0.0;
        double d = std::bit_cast<double>(bits64());
        return std::isnan(d) ? 2.5 : d;
    }
    std::string any_bytes() {
        std::string s(pick_index(3) == 0 ? 0 : pick_index(40), '\0');
        for (auto& c : s) c = static_cast<char>(rng_());
        return s;
    }
    std::string any_text() {
        static const char* pieces[] = {"a", "Z", " ", "é", "€", "𝄞", "\x7f", "ß", "中"};
        std::string s;
        const int n = pick_index(12);
        for (int i = 0; i < n; ++i) s += pieces[pick_index(9)];
        return s;
    }
    int any_enum(const pb::EnumDescriptor* e) {
        switch (pick_index(4)) {
        case 0: return e->value(pick_index(e->value_count()))->number();
        case 1: return static_cast<std::int32_t>(bits32());
        case 2: return 600;
        default: return -1;
        }
    }

    void set(pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* f, int depth) {
        using F = pb::FieldDescriptor;
        switch (f->cpp_type()) {
        case F::CPPTYPE_INT32: refl->SetInt32(&msg, f, static_cast<std::int32_t>(bits32())); break;
        case F::CPPTYPE_INT64: refl->SetInt64(&msg, f, static_cast<std::int64_t>(bits64())); break;
        case F::CPPTYPE_UINT32: refl->SetUInt32(&msg, f, bits32()); break;
        case F::CPPTYPE_UINT64: refl->SetUInt64(&msg, f, bits64()); break;
        case F::CPPTYPE_FLOAT: refl->SetFloat(&msg, f, any_float()); break;
        case F::CPPTYPE_DOUBLE: refl->SetDouble(&msg, f, any_double()); break;
        case F::CPPTYPE_BOOL: refl->SetBool(&msg, f, chance(2)); break;
        case F::CPPTYPE_ENUM: refl->SetEnumValue(&msg, f, any_enum(f->enum_type())); break;
        case F::CPPTYPE_STRING:
            refl->SetString(&msg, f, f->type() == F::TYPE_STRING ? any_text() : any_bytes());
            break;
        case F::CPPTYPE_MESSAGE: {
            auto* sub = refl->MutableMessage(&msg, f);
            if (depth < 4) fill(*sub, depth + 1);
            break;
        }
        }
    }

    void add(pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* f, int depth) {
        using F = pb::FieldDescriptor;
        switch (f->cpp_type()) {
        case F::CPPTYPE_INT32: refl->AddInt32(&msg, f, static_cast<std::int32_t>(bits32())); break;
        case F::CPPTYPE_INT64: refl->AddInt64(&msg, f, static_cast<std::int64_t>(bits64())); break;
        case F::CPPTYPE_UINT32: refl->AddUInt32(&msg, f, bits32()); break;
        case F::CPPTYPE_UINT64: refl->AddUInt64(&msg, f, bits64()); break;
        case F::CPPTYPE_FLOAT: refl->AddFloat(&msg, f, any_float()); break;
        case F::CPPTYPE_DOUBLE: refl->AddDouble(&msg, f, any_double()); break;
        case F::CPPTYPE_BOOL: refl->AddBool(&msg, f, chance(2)); break;
        case F::CPPTYPE_ENUM: refl->AddEnumValue(&msg, f, any_enum(f->enum_type())); break;
        case F::CPPTYPE_STRING:
            refl->AddString(&msg, f, f->type() == F::TYPE_STRING ? any_text() : any_bytes());
            break;
        case F::CPPTYPE_MESSAGE:
            if (depth < 4) fill(*refl->AddMessage(&msg, f), depth + 1);
            break;
        }
    }
};

// Walks one of our records beside a libprotobuf message and reports the first difference.
struct Comparer {
    const pb::Message& msg;
    std::string& diff;
    std::string path;
    bool zero_sign_free = false;
    int visited = 0;

    const pb::FieldDescriptor* field(int number, const char* name) {
        ++visited;
        const auto* f = msg.GetDescriptor()->FindFieldByNumber(number);
        if (!f || f->name() != name) note(name, "is not in libprotobuf's schema under that number");
        return f;
    }
    void note(const std::string& name, const std::string& what) {
        if (diff.empty()) diff = path + name + " " + what;
    }

    // Scalar values through reflection, as the type our record holds.
    template <class T>
    T get(const pb::FieldDescriptor* f, int index = -1) {
        const auto* r = msg.GetReflection();
        using F = pb::FieldDescriptor;
        const bool rep = index >= 0;
        if constexpr (std::is_same_v<T, Bytes>) {
            std::string s = rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
            return Bytes(s.begin(), s.end());
        } else if constexpr (std::is_same_v<T, std::string>) {
            return rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
        } else {
            switch (f->cpp_type()) {
            case F::CPPTYPE_INT32: return static_cast<T>(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
            case F::CPPTYPE_INT64: return static_cast<T>(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
            case F::CPPTYPE_UINT32: return static_cast<T>(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
            case F::CPPTYPE_UINT64: return static_cast<T>(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
            case F::CPPTYPE_FLOAT: return static_cast<T>(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
            case F::CPPTYPE_DOUBLE: return static_cast<T>(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
            case F::CPPTYPE_BOOL: return static_cast<T>(rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f));
            case F::CPPTYPE_ENUM:
                return static_cast<T>(rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f));
            default: return T{};
            }
        }
    }

    // Floats compare by bit pattern, but for the sign of a zero when that departure is allowed.
    template <class T>
    bool same(const T& a, const T& b) const {
        if constexpr (std::is_floating_point_v<T>) {
            using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
            if (zero_sign_free && a == 0 && b == 0) return true;
            return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
        } else {
            return a == b;
        }
    }

    template <class T>
    void compare_value(const pb::FieldDescriptor* f, const T& ours, int index, const char* name) {
        if constexpr (requires { visit_fields(ours, *this); }) {
            const auto* r = msg.GetReflection();
            const pb::Message& sub = index >= 0 ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f);
            Comparer inner{sub, diff, path + name + ".", zero_sign_free};
            visit_fields(ours, inner);
            if (inner.visited != sub.GetDescriptor()->field_count()) note(name, "has fields our record lacks");
        } else {
            if (!same(ours, get<T>(f, index))) note(name, "differs");
        }
    }

    template <class T>
    void scalar(int number, const char* name, const T& v) {
        if (const auto* f = field(number, name)) compare_value(f, v, -1, name);
    }
    template <class T>
    void optional(int number, const char* name, const std::optional<T>& v) {
        const auto* f = field(number, name);
        if (!f) return;
        if (v.has_value() != msg.GetReflection()->HasField(msg, f)) return note(name, "presence differs");
        if (v) compare_value(f, *v, -1, name);
    }
    template <class T>
    void repeated(int number, const char* name, const std::vector<T>& v) {
        const auto* f = field(number, name);
        if (!f) return;
        if (static_cast<int>(v.size()) != msg.GetReflection()->FieldSize(msg, f)) return note(name, "length differs");
        for (std::size_t i = 0; i < v.size(); ++i) compare_value(f, v[i], static_cast<int>(i), name);
    }
    template <class T>
    void oneof(int number, const char* name, const T* v) {
        const auto* f = field(number, name);
        if (!f) return;
        if ((v != nullptr) != msg.GetReflection()->HasField(msg, f)) return note(name, "choice differs");
        if (v) compare_value(f, *v, -1, name);
    }
};

template <class Ours>
std::string compare(const Ours& ours, const pb::Message& theirs, bool zero_sign_free = false) {
    std::string diff;
    Comparer c{theirs, diff, "", zero_sign_free};
    visit_fields(ours, c);
    if (diff.empty() && c.visited != theirs.GetDescriptor()->field_count()) diff = "field count differs";
    return diff;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Where our bytes depart from libprotobuf's on purpose, beyond the sign of zero: the two lists
// written one key per element, and AdminMessage members above 101 written before the passkey.
bool departs_in_bytes(const pb::Message& msg) {
    const auto* desc = msg.GetDescriptor();
    const auto* refl = msg.GetReflection();
    if (desc->full_name() == "meshtastic.AdminMessage") {
        const auto* passkey = desc->FindFieldByName("session_passkey");
        const auto* member = refl->GetOneofFieldDescriptor(msg, desc->FindOneofByName("payload_variant"));
        if (member && member->number() > 101 && !refl->GetString(msg, passkey).empty()) return true;
    }
    std::vector<const pb::FieldDescriptor*> set;
    refl->ListFields(msg, &set);
    for (const auto* f : set) {
        if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (f->is_repeated() && (f->name() == "ignore_incoming" || f->name() == "one_wire_temperature")) return true;
            continue;
        }
        if (!f->is_repeated()) {
            if (departs_in_bytes(refl->GetMessage(msg, f))) return true;
            continue;
        }
        for (int i = 0; i < refl->FieldSize(msg, f); ++i)
            if (departs_in_bytes(refl->GetRepeatedMessage(msg, f, i))) return true;
    }
    return false;
}

template <class Ours, class Theirs, class Decode, class Encode>
void run_differential(std::uint64_t seed, int rounds, Decode decode, Encode encode) {
    RandomFiller filler(seed);
    int bytes_compared = 0;
    int departed = 0;
    for (int i = 0; i < rounds; ++i) {
        filler.negative_zero = false;
        Theirs theirs;
        filler.fill(theirs);
        const std::string pb_bytes = theirs.SerializeAsString();

        // libprotobuf encodes, we decode.
        auto ours = decode(bytes_of(pb_bytes));
        ASSERT_TRUE(ours.has_value()) << "round " << i << ": " << ours.error().text() << "\n" << theirs.DebugString();
        const std::string diff = compare(*ours, theirs);
        ASSERT_EQ(diff, "") << "round " << i << "\n" << theirs.DebugString();

        // We encode, libprotobuf decodes.
        const Bytes our_bytes = encode(*ours);
        Theirs back;
        ASSERT_TRUE(back.ParseFromArray(our_bytes.data(), static_cast<int>(our_bytes.size()))) << "round " << i;
        const bool departs = departs_in_bytes(theirs);
        departed += departs;
        if (!filler.negative_zero && !departs) {
            std::string report;
            pb::util::MessageDifferencer differ;
            differ.ReportDifferencesToString(&report);
            ASSERT_TRUE(differ.Compare(theirs, back)) << "round " << i << ": " << report;
            ASSERT_EQ(our_bytes, bytes_of(pb_bytes)) << "round " << i << "\n" << theirs.DebugString();
            ++bytes_compared;
        } else {
            if (!filler.negative_zero) {
                std::string report;
                pb::util::MessageDifferencer differ;
                differ.ReportDifferencesToString(&report);
                ASSERT_TRUE(differ.Compare(theirs, back)) << "round " << i << ": " << report;
            }
            ASSERT_EQ(compare(*ours, back, true), "") << "round " << i;
        }
    }
    // The departure must not swallow the byte comparison.
    EXPECT_GT(bytes_compared, (rounds - departed) / 2);
}

TEST(MeshtasticOracle, ToRadioBothWays) {
    run_differential<ToRadio, ::meshtastic::ToRadio>(
        20261215, 4000, [](const Bytes& b) { return to_radio_decode(b); },
        [](const ToRadio& t) { return to_radio_encode(t); });
}

TEST(MeshtasticOracle, MeshPacketBothWays) {
    run_differential<MeshPacket, ::meshtastic::MeshPacket>(
        7, 2000, [](const Bytes& b) { return mesh_packet_decode(b); },
        [](const MeshPacket& p) { return mesh_packet_encode(p); });
}

// The members of a one-of that the random messages of a run hold, replaying the run's seed.
template <class Theirs>
std::set<int> members_chosen(std::uint64_t seed, int rounds, const char* oneof) {
    RandomFiller filler(seed);
    std::set<int> chosen;
    for (int i = 0; i < rounds; ++i) {
        Theirs t;
        filler.fill(t);
        const auto* o = t.GetDescriptor()->FindOneofByName(oneof);
        if (const auto* f = t.GetReflection()->GetOneofFieldDescriptor(t, o)) chosen.insert(f->number());
    }
    return chosen;
}

TEST(MeshtasticOracle, FromRadioWithEveryPayload) {
    constexpr std::uint64_t seed = 41;
    constexpr int rounds = 2500;
    EXPECT_EQ(members_chosen<::meshtastic::FromRadio>(seed, rounds, "payload_variant").size(), 20u);
    run_differential<FromRadio, ::meshtastic::FromRadio>(
        seed, rounds, [](const Bytes& b) { return from_radio_decode(b); },
        [](const FromRadio& f) { return from_radio_encode(f); });
}

TEST(MeshtasticOracle, AdminMessageWithEveryMember) {
    constexpr std::uint64_t seed = 60;
    constexpr int rounds = 4000;
    EXPECT_EQ(members_chosen<::meshtastic::AdminMessage>(seed, rounds, "payload_variant").size(), 60u);
    run_differential<AdminMessage, ::meshtastic::AdminMessage>(
        seed, rounds, [](const Bytes& b) { return admin_message_decode(b); },
        [](const AdminMessage& a) { return admin_message_encode(a); });
}

TEST(MeshtasticOracle, DeviceProfileBothWays) {
    run_differential<DeviceProfile, ::meshtastic::DeviceProfile>(
        9, 1500, [](const Bytes& b) { return device_profile_decode(b); },
        [](const DeviceProfile& p) { return device_profile_encode(p); });
}

TEST(MeshtasticOracle, MeshPayloadsBothWays) {
    run_differential<Telemetry, ::meshtastic::Telemetry>(
        3, 1500, [](const Bytes& b) { return telemetry_decode(b); },
        [](const Telemetry& t) { return telemetry_encode(t); });
    run_differential<Waypoint, ::meshtastic::Waypoint>(
        4, 500, [](const Bytes& b) { return waypoint_decode(b); }, [](const Waypoint& w) { return waypoint_encode(w); });
    run_differential<Routing, ::meshtastic::Routing>(
        5, 500, [](const Bytes& b) { return routing_decode(b); }, [](const Routing& r) { return routing_encode(r); });
    run_differential<StoreAndForward, ::meshtastic::StoreAndForward>(
        6, 500, [](const Bytes& b) { return store_and_forward_decode(b); },
        [](const StoreAndForward& s) { return store_and_forward_encode(s); });
    run_differential<ChannelSet, ::meshtastic::ChannelSet>(
        7, 500, [](const Bytes& b) { return channel_set_decode(b); },
        [](const ChannelSet& c) { return channel_set_encode(c); });
    run_differential<SharedContact, ::meshtastic::SharedContact>(
        8, 500, [](const Bytes& b) { return shared_contact_decode(b); },
        [](const SharedContact& c) { return shared_contact_encode(c); });
    run_differential<HardwareMessage, ::meshtastic::HardwareMessage>(
        10, 300, [](const Bytes& b) { return hardware_message_decode(b); },
        [](const HardwareMessage& h) { return hardware_message_encode(h); });
}

// The departures themselves: libprotobuf reads what we write, and what it writes we read alike.
TEST(MeshtasticOracle, DeparturesReadBackByLibprotobuf) {
    AdminMessage ours;
    ours.payload_variant.set_set_config({}).payload_variant.set_lora({}).ignore_incoming = {1, 300};
    ours.session_passkey = {9};
    const Bytes b = admin_message_encode(ours);
    ::meshtastic::AdminMessage theirs;
    ASSERT_TRUE(theirs.ParseFromArray(b.data(), static_cast<int>(b.size())));
    ASSERT_EQ(theirs.set_config().lora().ignore_incoming_size(), 2);
    EXPECT_EQ(theirs.set_config().lora().ignore_incoming(1), 300u);
    // libprotobuf packs the list; both forms decode to the same record.
    auto back = admin_message_decode(bytes_of(theirs.SerializeAsString()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ours);

    AdminMessage late;
    late.payload_variant.set_lockdown_auth({.lock_now = true});
    late.session_passkey = {7};
    const Bytes lb = admin_message_encode(late);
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
    std::function<void(const pb::DescriptorProto&)> count = [&](const pb::DescriptorProto& m) {
        ++messages;
        enums += m.enum_type_size();
        for (const auto& n : m.nested_type()) count(n);
    };
    for (const auto& file : set.file()) {
        enums += file.enum_type_size();
        for (const auto& m : file.message_type()) count(m);
        EXPECT_TRUE(file.has_source_code_info()) << file.name();
    }
    const EmbeddedSchema& ours = embedded_schema();
    EXPECT_EQ(ours.messages().size(), messages);
    EXPECT_EQ(ours.enums().size(), enums);
    ASSERT_EQ(ours.descriptor_set().file.size(), static_cast<std::size_t>(set.file_size()));
    for (int i = 0; i < set.file_size(); ++i) EXPECT_EQ(ours.descriptor_set().file[i].name, set.file(i).name());
    // Every field of the setting messages as libprotobuf's pool sees it.
    const auto* pool_message = ::meshtastic::LocalModuleConfig::descriptor();
    const DescriptorProto* local = ours.find_message(".meshtastic.LocalModuleConfig");
    ASSERT_NE(local, nullptr);
    ASSERT_EQ(static_cast<int>(local->field.size()), pool_message->field_count());
    for (int i = 0; i < pool_message->field_count(); ++i) {
        EXPECT_EQ(local->field[i].name, pool_message->field(i)->name());
        EXPECT_EQ(local->field[i].number, pool_message->field(i)->number());
        EXPECT_EQ(local->field[i].type, static_cast<int>(pool_message->field(i)->type()));
    }
}

}  // namespace
}  // namespace zorvi::meshtastic
