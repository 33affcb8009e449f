// Decoding a radio's configuration handshake with a 500-node database, frame by frame: our codec
// against libprotobuf's classes compiled from the same schema. The frames are made by libprotobuf.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "meshtastic/codec.hpp"
#include "meshtastic/from_radio.pb.h"

namespace {

namespace m = zorvi::meshtastic;
namespace pbm = ::meshtastic;

// Each byte keeps the low eight bits of one whole draw, so n bytes move the generator on by n
// steps. Changing a length here or in a caller shifts every random value drawn after it.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string b(n, '\0');
    for (auto& x : b) x = static_cast<char>(rng());
    return b;
}

// Builds the frames in a fixed order: own info, metadata, one frame per node, eight channels, ten
// config sections, seventeen module config sections and the completion id. With 500 nodes that
// makes 1 + 1 + 500 + 8 + 10 + 17 + 1 = 538 frames.
std::vector<std::string> burst(int nodes) {
    // A fixed seed gives the same field values on every run, so timings from different runs are
    // for the same input.
    std::mt19937 rng(500);
    std::vector<std::string> frames;
    std::uint32_t id = 1;
    // One message is reused for all frames, so it must be cleared after serializing. Otherwise
    // mutable_node_info() would hand back the previous node, and an odd node would keep the
    // position of the even one before it. Pointers taken from f must not be used after a push.
    auto push = [&](pbm::FromRadio& f) {
        f.set_id(id++);
        frames.push_back(f.SerializeAsString());
        f.Clear();
    };
    pbm::FromRadio f;
    auto* my = f.mutable_my_info();
    my->set_my_node_num(0x1234abcd);
    my->set_reboot_count(12);
    my->set_min_app_version(30200);
    my->set_device_id(random_bytes(rng, 16));
    my->set_pio_env("heltec-v3");
    my->set_nodedb_count(nodes);
    push(f);
    auto* md = f.mutable_metadata();
    md->set_firmware_version("2.7.20.abcdef");
    md->set_device_state_version(24);
    md->set_canshutdown(true);
    md->set_haswifi(true);
    md->set_hasbluetooth(true);
    md->set_hw_model(static_cast<pbm::HardwareModel>(43));
    md->set_haspkc(true);
    push(f);
    for (int i = 0; i < nodes; ++i) {
        auto* n = f.mutable_node_info();
        n->set_num(rng());
        auto* u = n->mutable_user();
        char buf[16];
        // The text is "!" and eight hex digits, zero-padded, so 0x1234abcd becomes "!1234abcd".
        // With the terminator it needs 10 of the 16 bytes.
        std::snprintf(buf, sizeof buf, "!%08x", n->num());
        u->set_id(buf);
        u->set_long_name("Meshtastic " + std::to_string(i));
        // The remainder keeps the name to four digits at most, whatever node count is passed in.
        u->set_short_name(std::to_string(i % 10000));
        u->set_hw_model(static_cast<pbm::HardwareModel>(rng() % 120));
        u->set_role(static_cast<pbm::Config_DeviceConfig_Role>(rng() % 4));
        u->set_public_key(random_bytes(rng, 32));
        // Only even nodes carry a position, 250 of 500, so the decoders meet node frames of both
        // shapes. The branch also draws from the generator, so its condition affects all later
        // values.
        if (i % 2 == 0) {
            auto* p = n->mutable_position();
            p->set_latitude_i(515000000 + static_cast<int>(rng() % 1000000));
            // The cast comes before the subtraction to keep the arithmetic signed. Values run from
            // -1000000 down to -1999999.
            p->set_longitude_i(-1000000 - static_cast<int>(rng() % 1000000));
            p->set_altitude(20 + rng() % 200);
            p->set_time(1765000000 + rng() % 100000);
            p->set_location_source(pbm::Position_LocSource_LOC_INTERNAL);
            p->set_precision_bits(32);
        }
        // Gives quarter steps from -5.0 to 4.75: a remainder of 39 becomes 9.75 - 5.0 = 4.75.
        n->set_snr(static_cast<float>(rng() % 40) / 4.0f - 5.0f);
        n->set_last_heard(1765000000 + rng() % 100000);
        auto* dm = n->mutable_device_metrics();
        dm->set_battery_level(rng() % 101);
        dm->set_voltage(3.5f + static_cast<float>(rng() % 70) / 100.0f);
        dm->set_channel_utilization(static_cast<float>(rng() % 300) / 10.0f);
        dm->set_air_util_tx(static_cast<float>(rng() % 100) / 10.0f);
        dm->set_uptime_seconds(rng() % 1000000);
        n->set_channel(rng() % 3 == 0 ? 1 : 0);
        // About a third of the nodes leave this field unset. The second draw, for a value from 0
        // to 3, happens only when the field is written.
        if (rng() % 3) n->set_hops_away(rng() % 4);
        n->set_is_favorite(rng() % 10 == 0);
        push(f);
    }
    // Only channel 0 is primary, with a one-byte key and an empty name. The other seven are
    // disabled but still carry a 32-byte key and a name, "chan1" to "chan7", so their frames are
    // not small.
    for (int i = 0; i < 8; ++i) {
        auto* ch = f.mutable_channel();
        ch->set_index(i);
        ch->set_role(i == 0 ? pbm::Channel_Role_PRIMARY : pbm::Channel_Role_DISABLED);
        auto* s = ch->mutable_settings();
        s->set_psk(random_bytes(rng, i == 0 ? 1 : 32));
        s->set_name(i == 0 ? "" : "chan" + std::to_string(i));
        s->mutable_module_settings()->set_position_precision(13);
        push(f);
    }
    // Each config section travels in a frame of its own, so every section is followed by a push.
    f.mutable_config()->mutable_device()->set_node_info_broadcast_secs(10800);
    push(f);
    f.mutable_config()->mutable_position()->set_position_broadcast_secs(900);
    push(f);
    f.mutable_config()->mutable_power()->set_ls_secs(300);
    push(f);
    f.mutable_config()->mutable_network()->set_ntp_server("meshtastic.pool.ntp.org");
    push(f);
    f.mutable_config()->mutable_display()->set_screen_on_secs(600);
    push(f);
    auto* lora = f.mutable_config()->mutable_lora();
    lora->set_use_preset(true);
    lora->set_region(pbm::Config_LoRaConfig_RegionCode_EU_868);
    lora->set_hop_limit(3);
    lora->set_tx_enabled(true);
    lora->set_tx_power(27);
    push(f);
    f.mutable_config()->mutable_bluetooth()->set_enabled(true);
    push(f);
    auto* sec = f.mutable_config()->mutable_security();
    sec->set_public_key(random_bytes(rng, 32));
    sec->set_private_key(random_bytes(rng, 32));
    push(f);
    // Calling the mutable accessor is enough to select this section, so the frame carries it with
    // no fields set.
    f.mutable_config()->mutable_sessionkey();
    push(f);
    f.mutable_config()->mutable_device_ui()->set_screen_brightness(153);
    push(f);
    auto* mc = f.mutable_moduleconfig();
    mc->mutable_mqtt()->set_address("mqtt.meshtastic.org");
    push(f);
    // Wraps the steps the remaining module sections share: the setter fills one section of a fresh
    // message, then the frame is pushed. The setters take auto* so that the message type need not
    // be spelled out.
    const auto add = [&](auto setter) {
        setter(f.mutable_moduleconfig());
        push(f);
    };
    add([](auto* c) { c->mutable_serial()->set_baud(pbm::ModuleConfig_SerialConfig_Serial_Baud_BAUD_115200); });
    add([](auto* c) { c->mutable_external_notification()->set_output_ms(1000); });
    add([](auto* c) { c->mutable_store_forward()->set_records(100); });
    add([](auto* c) { c->mutable_range_test()->set_sender(60); });
    add([](auto* c) { c->mutable_telemetry()->set_device_update_interval(1800); });
    add([](auto* c) { c->mutable_canned_message()->set_send_bell(true); });
    add([](auto* c) { c->mutable_audio()->set_ptt_pin(4); });
    add([](auto* c) { c->mutable_remote_hardware()->set_enabled(true); });
    add([](auto* c) { c->mutable_neighbor_info()->set_update_interval(900); });
    add([](auto* c) { c->mutable_ambient_lighting()->set_current(10); });
    add([](auto* c) { c->mutable_detection_sensor()->set_name("door"); });
    add([](auto* c) { c->mutable_paxcounter()->set_paxcounter_update_interval(900); });
    add([](auto* c) { c->mutable_statusmessage()->set_node_status("ok"); });
    add([](auto* c) { c->mutable_traffic_management()->set_rate_limit_window_secs(60); });
    add([](auto* c) { c->mutable_tak()->set_role(pbm::TeamMember); });
    add([](auto* c) { c->mutable_mesh_beacon()->set_broadcast_interval_secs(3600); });
    // The completion id goes last, after all the data it closes.
    f.set_config_complete_id(69420);
    push(f);
    return frames;
}

// The burst is built on the first call and then shared by all three benchmarks. Each of them calls
// this before its timing loop, so building the frames is not measured.
const std::vector<std::string>& frames() {
    static const std::vector<std::string> f = burst(500);
    return f;
}

// Sums the encoded sizes, not the decoded ones, so the byte rates of the three benchmarks have the
// same basis.
std::size_t total_bytes() {
    std::size_t n = 0;
    for (const auto& f : frames()) n += f.size();
    return n;
}

void BM_ConfigBurst500_Ours(benchmark::State& state) {
    const auto& fs = frames();
    for (auto _ : state) {
        for (const auto& f : fs) {
            auto r = m::from_radio_decode(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
            if (!r) state.SkipWithError("frame did not decode");
            benchmark::DoNotOptimize(r);
        }
    }
    // One iteration decodes the whole burst, so the bytes processed are the iterations times the
    // burst's size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
    state.counters["frames"] = static_cast<double>(fs.size());
}
BENCHMARK(BM_ConfigBurst500_Ours);

// A new message per frame, as every decode of ours gives a new record.
void BM_ConfigBurst500_Libprotobuf(benchmark::State& state) {
    const auto& fs = frames();
    for (auto _ : state) {
        for (const auto& f : fs) {
            // Declared inside the inner loop, so constructing and destroying the message counts
            // towards the time.
            pbm::FromRadio r;
            if (!r.ParseFromArray(f.data(), static_cast<int>(f.size()))) state.SkipWithError("frame did not parse");
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_ConfigBurst500_Libprotobuf);

// One message reused for every frame: libprotobuf's cheapest way to read a stream.
void BM_ConfigBurst500_LibprotobufReused(benchmark::State& state) {
    const auto& fs = frames();
    // Lives outside both loops so that the message object is kept between frames. ParseFromArray
    // clears it before reading, so no fields carry over from the frame before.
    pbm::FromRadio r;
    for (auto _ : state) {
        for (const auto& f : fs) {
            if (!r.ParseFromArray(f.data(), static_cast<int>(f.size()))) state.SkipWithError("frame did not parse");
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_ConfigBurst500_LibprotobufReused);

}  // namespace
