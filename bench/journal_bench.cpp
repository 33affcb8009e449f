// One received message stored with its journal record (changeset, seal, append, flush) against
// appending the same number of bytes to a plain file with the same flush, in turns.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "../tests/store/test_vault.hpp"
#include "store/store.hpp"
#include "vault/journal.hpp"

namespace zorvi::store {
namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_JournalAppendAgainstPlainAppend(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    testing::TempDir dir;
    auto vault = testing::unlocked_vault(dir.path());
    auto store = *Store::open(vault, 0xbe7c4002);
    const auto journal = vault::Journal::path_for(store->path());
    const auto plain_path = dir.path() / "plain.log";
    int plain = ::open(plain_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (plain < 0) {
        state.SkipWithError("couldn't create the plain file");
        return;
    }
    std::vector<double> journalled, plains, ratios;
    std::vector<char> bytes;
    std::uint32_t packet = 1;
    for (auto _ : state) {
        double journal_s = 0, plain_s = 0;
        auto run_journal = [&] {
            StoredMessage m;
            m.conv = "dm:abcd";
            m.packet_id = packet++;
            m.from = 0xabcd;
            m.to = 0xbe7c4002;
            m.text = "Heading out to the ridge, battery fine, signal so-so";
            m.time = 1'700'000'000'000 + packet;
            m.status = "received";
            const auto before = std::filesystem::exists(journal) ? std::filesystem::file_size(journal) : 0;
            const auto start = clock::now();
            auto stored = store->insert_message(m);
            journal_s = std::chrono::duration<double>(clock::now() - start).count();
            if (!stored) state.SkipWithError(stored.error().message().c_str());
            bytes.assign(std::filesystem::file_size(journal) - before, 'x');
        };
        auto run_plain = [&] {
            const auto start = clock::now();
            if (::write(plain, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                ::fdatasync(plain) != 0)
                state.SkipWithError("couldn't append to the plain file");
            plain_s = std::chrono::duration<double>(clock::now() - start).count();
        };
        // The plain append needs the record's size, so the journal's turn comes first.
        run_journal();
        run_plain();
        journalled.push_back(journal_s * 1e6);
        plains.push_back(plain_s * 1e6);
        ratios.push_back(journal_s / plain_s);
        state.SetIterationTime(journal_s + plain_s);
    }
    ::close(plain);
    if (journalled.empty()) return;
    state.counters["record_bytes"] = static_cast<double>(bytes.size());
    state.counters["journal_median_us"] = median(journalled);
    state.counters["plain_median_us"] = median(plains);
    state.counters["ratio_of_medians"] = median(journalled) / median(plains);
    state.counters["ratio_median"] = median(ratios);
}
BENCHMARK(BM_JournalAppendAgainstPlainAppend)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseManualTime();

}  // namespace
}  // namespace zorvi::store
