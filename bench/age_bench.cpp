// Encrypting and decrypting a 20 KB settings file at the written work factor, each against one
// bare scrypt derivation with the same cost, in turns: the derivation is what the user waits for,
// so everything else should add little to it.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "backup/age.hpp"
#include "in_turns.hpp"

namespace zorvi::backup {
namespace {

using bench::in_turns;

constexpr std::size_t yaml_size = 20 * 1024;
constexpr std::string_view passphrase = "correct horse battery staple";

std::vector<std::byte> yaml_like() {
    std::vector<std::byte> out(yaml_size);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>("key: value\n"[i % 11]);
    return out;
}

void bare_scrypt() {
    std::array<unsigned char, 44> salt{};
    std::array<unsigned char, 32> key{};
    if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(passphrase.data()),
                                              passphrase.size(), salt.data(), salt.size(),
                                              std::uint64_t{1} << age_default_work_factor, 8, 1, key.data(),
                                              key.size()) != 0)
        std::abort();
    benchmark::DoNotOptimize(key);
}

void BM_AgeEncryptAgainstScrypt(benchmark::State& state) {
    const auto plain = yaml_like();
    in_turns(
        state,
        [&] {
            auto sealed = age_encrypt(plain, passphrase);
            if (!sealed) state.SkipWithError("couldn't encrypt");
            benchmark::DoNotOptimize(sealed);
        },
        bare_scrypt);
}
BENCHMARK(BM_AgeEncryptAgainstScrypt)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

void BM_AgeDecryptAgainstScrypt(benchmark::State& state) {
    auto sealed = age_encrypt(yaml_like(), passphrase);
    if (!sealed) {
        state.SkipWithError("couldn't encrypt");
        return;
    }
    in_turns(
        state,
        [&] {
            auto opened = age_decrypt(*sealed, passphrase);
            if (!opened) state.SkipWithError("couldn't decrypt");
            benchmark::DoNotOptimize(opened);
        },
        bare_scrypt);
}
BENCHMARK(BM_AgeDecryptAgainstScrypt)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace
}  // namespace zorvi::backup
