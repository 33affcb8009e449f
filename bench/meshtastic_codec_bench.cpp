// Encoding and decoding a realistic mix of outgoing frames: our codec against libprotobuf's classes
// compiled from the same schema.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "meshtastic/codec.hpp"
#include "meshtastic/mesh.pb.h"

namespace {

namespace m = zorvi::meshtastic;

// Uses one draw per byte and keeps its low eight bits, so the length decides how far the generator
// moves on.
m::Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    m::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Builds one outgoing packet. Port 1 gets readable text and other ports get random bytes; pki adds
// a 32-byte public key and sets the flag. The order of the draws is part of the result: adding or
// moving one changes every later frame.
m::ToRadio packet(std::mt19937& rng, std::int32_t port, std::size_t payload, bool pki) {
    m::MeshPacket p;
    p.from = rng();
    // About three packets in four go to 0xFFFFFFFF, the broadcast address; the rest take a second
    // draw as their destination.
    p.to = rng() % 4 ? 0xFFFFFFFFu : rng();
    p.channel = rng() % 3;
    p.id = rng();
    p.hop_limit = 3;
    p.want_ack = rng() % 2;
    p.priority = 64;
    m::Data d;
    d.portnum = port;
    if (port == 1) {
        static const char* words[] = {"hello ", "mesh ", "on my way ", "ok ", "battery low ", "👍 "};
        std::string text;
        while (text.size() < payload) text += words[rng() % 6];
        // For text the payload size is a minimum, as whole words are added until it is reached.
        // Four times "ok " gives 12 bytes for a requested 10.
        d.payload.assign(text.begin(), text.end());
    } else {
        d.payload = random_bytes(rng, payload);
    }
    d.want_response = port != 1;
    // About one text message in five is a reply. Other ports stop at the first test and use no
    // draw.
    if (port == 1 && rng() % 5 == 0) d.reply_id = rng();
    p.payload_variant.set_decoded(std::move(d));
    if (pki) {
        p.public_key = random_bytes(rng, 32);
        p.pki_encrypted = true;
    }
    m::ToRadio t;
    t.payload_variant.set_packet(std::move(p));
    return t;
}

// Mostly text messages, then positions, telemetry, admin requests, keep-alives and the odd
// configuration request, as a session sends them.
const std::vector<m::ToRadio>& mix() {
    // Built once, on first use, from a fixed seed, so both codecs and every run work on the same
    // 64 frames.
    static const std::vector<m::ToRadio> frames = [] {
        std::mt19937 rng(2026);
        std::vector<m::ToRadio> out;
        for (int i = 0; i < 64; ++i) {
            // Eight rounds of eight cases give 24 texts, 8 packets on each of ports 3, 67 and 6, 8
            // heartbeats and 8 configuration requests.
            switch (i % 8) {
            case 0: case 1: case 2: out.push_back(packet(rng, 1, 10 + rng() % 120, false)); break;
            case 3: out.push_back(packet(rng, 3, 24 + rng() % 16, false)); break;
            case 4: out.push_back(packet(rng, 67, 20 + rng() % 30, false)); break;
            case 5: out.push_back(packet(rng, 6, 8 + rng() % 20, true)); break;
            case 6: { m::ToRadio t; t.payload_variant.set_heartbeat({}); out.push_back(t); break; }
            // Setting the top bit keeps the id from being zero and makes it take the full five
            // bytes as a varint.
            default: { m::ToRadio t; t.payload_variant.set_want_config_id(rng() | 0x80000000u); out.push_back(t); break; }
            }
        }
        return out;
    }();
    return frames;
}

// Encodes the mix once with our codec. Both decode benchmarks read these bytes, and mix_pb()
// parses its messages from them.
const std::vector<m::Bytes>& mix_bytes() {
    static const std::vector<m::Bytes> bytes = [] {
        std::vector<m::Bytes> out;
        for (const auto& t : mix()) out.push_back(m::to_radio_encode(t));
        return out;
    }();
    return bytes;
}

// Parsing our own encoded bytes gives libprotobuf the same contents to encode, without filling the
// fields a second time.
const std::vector<::meshtastic::ToRadio>& mix_pb() {
    static const std::vector<::meshtastic::ToRadio> msgs = [] {
        std::vector<::meshtastic::ToRadio> out;
        for (const auto& b : mix_bytes()) {
            out.emplace_back();
            out.back().ParseFromArray(b.data(), static_cast<int>(b.size()));
        }
        return out;
    }();
    return msgs;
}

void BM_ToRadioEncode_Ours(benchmark::State& state) {
    const auto& frames = mix();
    for (auto _ : state) {
        for (const auto& t : frames) {
            auto out = m::to_radio_encode(t);
            benchmark::DoNotOptimize(out.data());
        }
    }
    // Items are frames, 64 per iteration, in all four benchmarks, so their rates compare directly.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
}
BENCHMARK(BM_ToRadioEncode_Ours);

void BM_ToRadioEncode_Libprotobuf(benchmark::State& state) {
    // Fetched before the loop, so the parsing that fills these messages is not timed.
    const auto& msgs = mix_pb();
    for (auto _ : state) {
        for (const auto& t : msgs) {
            auto out = t.SerializeAsString();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(msgs.size()));
}
BENCHMARK(BM_ToRadioEncode_Libprotobuf);

void BM_ToRadioDecode_Ours(benchmark::State& state) {
    const auto& bytes = mix_bytes();
    for (auto _ : state) {
        for (const auto& b : bytes) {
            auto t = m::to_radio_decode(b);
            benchmark::DoNotOptimize(&t);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ToRadioDecode_Ours);

void BM_ToRadioDecode_Libprotobuf(benchmark::State& state) {
    const auto& bytes = mix_bytes();
    for (auto _ : state) {
        for (const auto& b : bytes) {
            ::meshtastic::ToRadio t;
            bool ok = t.ParseFromArray(b.data(), static_cast<int>(b.size()));
            // Both the result and the message are kept observable, so the compiler can't drop the
            // parse.
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(&t);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ToRadioDecode_Libprotobuf);

}  // namespace
