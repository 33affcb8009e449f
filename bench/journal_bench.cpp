// One received message's journal record (seal, append, flush) against appending the same number
// of bytes to a plain file with the same flush, in turns. The payload is the size of a received
// text message's changeset; storing the row itself is the history's own cost, not the journal's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "../tests/store/test_vault.hpp"
#include "vault/journal.hpp"

namespace zorvi::vault {
namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr std::size_t message_changeset = 211;

void BM_JournalAppendAgainstPlainAppend(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    store::testing::TempDir dir;
    auto vault = store::testing::unlocked_vault(dir.path());
    const auto path = dir.path() / "history.journal";
    Journal journal(vault, path, 0xbe7c4002);
    const std::vector<std::byte> change(message_changeset, std::byte{0x5a});
    if (!journal.append(change)) {  // the start record and the folder flush come once
        state.SkipWithError("couldn't start the journal");
        return;
    }
    int plain = ::open((dir.path() / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (plain < 0) {
        state.SkipWithError("couldn't create the plain file");
        return;
    }
    std::vector<double> journalled, plains, ratios;
    std::vector<char> bytes;
    bool journal_first = true;
    for (auto _ : state) {
        double journal_s = 0, plain_s = 0;
        auto run_journal = [&] {
            const auto before = std::filesystem::file_size(path);
            const auto start = clock::now();
            if (!journal.append(change) || !journal.sync()) state.SkipWithError("couldn't append to the journal");
            journal_s = std::chrono::duration<double>(clock::now() - start).count();
            bytes.assign(std::filesystem::file_size(path) - before, 'x');
        };
        auto run_plain = [&] {
            const auto start = clock::now();
            if (::write(plain, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                ::fdatasync(plain) != 0)
                state.SkipWithError("couldn't append to the plain file");
            plain_s = std::chrono::duration<double>(clock::now() - start).count();
        };
        if (bytes.empty()) run_journal();  // the record's size, for the plain file
        if (journal_first) {
            run_journal();
            run_plain();
        } else {
            run_plain();
            run_journal();
        }
        journal_first = !journal_first;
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
}  // namespace zorvi::vault
