// A received FromRadio packet to JSON text: ours (through the JSON value, as the "radio" event
// goes, and straight from the record) against libprotobuf's MessageToJsonString on the same schema.
#include <benchmark/benchmark.h>

#include <google/protobuf/util/json_util.h>

#include <random>
#include <string>
#include <vector>

#include "meshtastic/codec.hpp"
#include "meshtastic/from_radio.pb.h"
#include "meshtastic/json.hpp"

namespace {

namespace m = zorvi::meshtastic;

// A mix of what a radio sends: text messages, positions and telemetry as packets.
std::vector<m::FromRadio> from_radio_packets() {
    // The fixed seed gives the same 64 packets on every call, so the three benchmarks convert
    // equal input and their times can be compared. Adding or moving a draw from rng changes every
    // later random field.
    std::mt19937 rng(42);
    std::vector<m::FromRadio> out;
    for (int i = 0; i < 64; ++i) {
        m::FromRadio f;
        f.id = rng();
        auto& p = f.payload_variant.set_packet();
        p.from = rng();
        // Every third packet (i = 0, 3, 6 and so on, 22 of the 64) gets a random destination; the
        // rest carry the broadcast address.
        p.to = i % 3 ? 0xFFFFFFFFu : rng();
        p.channel = i % 2;
        p.id = rng();
        p.rx_time = 1765770000 + i;
        // Runs from -7.25 to 7.0 (19 * 0.75 = 14.25 above the start). Every step is a multiple of
        // 0.25, which a float holds exactly, so the decimal text stays short.
        p.rx_snr = -7.25f + static_cast<float>(i % 20) * 0.75f;
        p.rx_rssi = -90 - i % 30;
        p.hop_limit = 3;
        p.hop_start = 3;
        p.relay_node = rng() & 0xFF;
        p.transport_mechanism = 1;
        auto& d = p.payload_variant.set_decoded();
        static const int ports[] = {1, 3, 67, 4};
        d.portnum = ports[i % 4];
        // Port 1 comes up when i is a multiple of 4, so its text has 24 to 60 letters: i = 36
        // gives 60, and i = 40 starts again at 24.
        const std::size_t n = d.portnum == 1 ? 24 + i % 40 : 40;
        for (std::size_t k = 0; k < n; ++k) d.payload.push_back(static_cast<std::uint8_t>(d.portnum == 1 ? 'a' + k % 26 : rng()));
        out.push_back(std::move(f));
    }
    return out;
}

void BM_FromRadioToJsonText_OursViaValue(benchmark::State& state) {
    const auto msgs = from_radio_packets();
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        auto v = m::from_radio_to_json(msgs[i++ % msgs.size()]);
        std::string text = m::json::to_text(*v);
        // Counts the JSON produced, not the packet read, so bytes per second depends on how long
        // each writer's text is; time per iteration compares the writers message for message.
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FromRadioToJsonText_OursViaValue);

void BM_FromRadioToJsonText_OursDirect(benchmark::State& state) {
    const auto msgs = from_radio_packets();
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        auto text = m::from_radio_to_json_text(msgs[i++ % msgs.size()]);
        bytes += text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FromRadioToJsonText_OursDirect);

void BM_FromRadioToJsonText_Libprotobuf(benchmark::State& state) {
    std::vector<::meshtastic::FromRadio> msgs;
    for (const auto& f : from_radio_packets()) {
        // Going through the wire format gives libprotobuf the same field values as our records. It
        // happens before the timed loop, so neither encoding nor parsing is measured.
        const auto wire = m::from_radio_encode(f);
        msgs.emplace_back().ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    }
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        std::string text;
        (void)google::protobuf::util::MessageToJsonString(msgs[i++ % msgs.size()], &text);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FromRadioToJsonText_Libprotobuf);

}  // namespace
