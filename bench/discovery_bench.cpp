// One discovery scan cycle with nothing plugged in, beside one run of the lsblk command it starts:
// the cycle should cost at most half as much again as lsblk alone.
#include <benchmark/benchmark.h>

#include "discovery/serial_scan.hpp"
#include "discovery/uf2_scan.hpp"

namespace {

using namespace zorvi::discovery;

void BM_DiscoveryScanCycle(benchmark::State& state) {
    for (auto _ : state) {
        auto ports = scan_serial_ports();
        auto drives = scan_uf2_drives();
        benchmark::DoNotOptimize(ports);
        benchmark::DoNotOptimize(drives);
    }
}
BENCHMARK(BM_DiscoveryScanCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SerialScanOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(scan_serial_ports());
}
BENCHMARK(BM_SerialScanOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LsblkAlone(benchmark::State& state) {
    std::vector<std::string> argv{"lsblk"};
    for (auto a : lsblk_arguments) argv.emplace_back(a);
    for (auto _ : state) {
        auto out = run_command(argv, std::chrono::seconds(3));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_LsblkAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
