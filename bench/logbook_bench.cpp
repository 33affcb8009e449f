// A flush of a full ten-minute chunk (20 lines a second) against a plain durable write of the same
// plaintext, in turns so that both meet the same machine.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/memory_keyring.hpp"
#include "../tests/support/temp_dir.hpp"
#include "logbook/logbook.hpp"
#include "util/atomic_file.hpp"

namespace zorvi::logbook {
namespace {

// 20 lines a second for 600 seconds makes 12,000 lines.
constexpr int lines_per_chunk = 20 * 600;
constexpr std::int64_t t0 = 1'700'000'000'000;

// Takes a copy so that sorting leaves the caller's order alone. The input must not be empty, as
// the even branch would index before the start. For 4, 1, 3, 2 the result is (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_LogbookChunkFlushAgainstPlainWrite(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    // Declared first so that it is destroyed last, after the storage and the logbook that work
    // inside it.
    test_support::TempDir dir;
    mesh::MeshStorageOptions o;
    o.keyring = std::make_shared<test_support::MemoryKeyring>();
    auto storage = std::make_shared<mesh::MeshStorage>(dir / "history", std::move(o));
    auto vault = storage->storage();
    if (!vault || !(*vault)->set_keep_logs(true)) return state.SkipWithError("storage didn't open");
    std::int64_t now = t0;
    // The clock reads now by reference, so the loop below sets each line's time by assigning now
    // before add(). The variable has to outlive the logbook.
    Logbook book(storage, LogbookOptions{[&now] { return now; }});
    std::string plaintext;
    for (int i = 0; i < lines_per_chunk; ++i) {
        // Steps of 50 ms give 20 lines a second; the last line falls at t0 + 599,950, just inside
        // ten minutes.
        now = t0 + i * 50;
        const auto text = fmt::format("DEBUG | 12:{:02}:{:02} {} [Router] Packet received from 0x{:08x}, snr -7.25", i / 1200,
                                      i / 20 % 60, i, 0x10000000 + i % 40);
        book.add("radio", text);
        // Collects the same lines in their stored form, so that the plain write handles the same
        // text.
        plaintext += *stored_form({now, "radio", text}) + "\n";
    }
    // The first flush stays outside the timing, so the measured ones start from a logbook that has
    // already flushed the full set of lines.
    if (auto first = book.flush(); !first) return state.SkipWithError(first.error().message().c_str());
    const auto plain_target = dir / "plain.txt";
    std::vector<double> flushes, plains, ratios;
    bool flush_first = true;
    for (auto _ : state) {
        double flush_s = 0, plain_s = 0;
        auto run_flush = [&] {
            book.add("radio", "one more line");  // a flush writes only after new lines
            // The clock starts after the extra line is added, so only the flush is timed.
            const auto start = clock::now();
            auto flushed = book.flush();
            flush_s = std::chrono::duration<double>(clock::now() - start).count();
            if (!flushed) state.SkipWithError(flushed.error().message().c_str());
        };
        auto run_plain = [&] {
            const auto start = clock::now();
            auto written = write_file_atomic(plain_target, std::string_view(plaintext));
            plain_s = std::chrono::duration<double>(clock::now() - start).count();
            if (!written) state.SkipWithError(written.error().message().c_str());
        };
        if (flush_first) {
            run_flush();
            run_plain();
        } else {
            run_plain();
            run_flush();
        }
        flush_first = !flush_first;
        flushes.push_back(flush_s * 1e3);
        plains.push_back(plain_s * 1e3);
        ratios.push_back(flush_s / plain_s);
        // The reported time covers both sides of a pair; the counters below separate them.
        state.SetIterationTime(flush_s + plain_s);
    }
    if (flushes.empty()) return;
    state.counters["plaintext_KiB"] = static_cast<double>(plaintext.size()) / 1024.0;
    state.counters["flush_median_ms"] = median(flushes);
    state.counters["plain_median_ms"] = median(plains);
    state.counters["ratio_of_medians"] = median(flushes) / median(plains);
    state.counters["ratio_worst"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_LogbookChunkFlushAgainstPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace
}  // namespace zorvi::logbook
