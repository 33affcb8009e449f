// A heavy history (100,000 messages, 3,000 nodes, 1,000,000 telemetry rows): the whole save
// (serialise, encrypt, write, flush, rename), the open (read, decrypt, load), and plain writes of
// the same image bytes to disk for comparison, with the save's big parts on their own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/store/test_vault.hpp"
#include "../tests/support/store_access.hpp"
#include "store/image_buffer.hpp"
#include "store/store.hpp"
#include "util/atomic_file.hpp"
#include "vault/container.hpp"
#include "vault/sealed_file.hpp"

namespace zorvi::store {
namespace {

constexpr int message_count = 100'000;
constexpr int node_count = 3'000;
constexpr int telemetry_count = 1'000'000;
constexpr std::uint32_t radio = 0xbe7c4001;

struct Heavy {
    testing::TempDir dir;
    std::shared_ptr<vault::Vault> vault = testing::unlocked_vault(dir.path());
    std::shared_ptr<Store> store;
    std::size_t image_size = 0;

    Heavy() {
        store = *Store::open(vault, radio);
        auto conn = ConnectionAccess::of(*store);
        auto& db = conn.db();
        (void)db.exec("BEGIN");
        auto msg = *sql::Stmt::prepare(
            db, "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, status, snr, "
                "rssi, hops) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        for (int i = 0; i < message_count; ++i) {
            const bool out = i % 5 == 0;
            (void)msg.bind(1, std::string_view(i % 3 ? "ch:0" : fmt::format("dm:{}", 1000 + i % node_count)));
            (void)msg.bind(2, std::int64_t{i + 1});
            (void)msg.bind(3, std::int64_t{out ? radio : 1000u + static_cast<unsigned>(i % node_count)});
            (void)msg.bind(4, std::int64_t{0xffffffff});
            (void)msg.bind(5, std::string_view(fmt::format("Message {} heading out to the ridge, battery fine, "
                                                           "signal so-so",
                                                           i)));
            (void)msg.bind(6, std::int64_t{1'700'000'000'000} + i * 1000);
            (void)msg.bind(7, std::int64_t{out});
            (void)msg.bind(8, std::string_view(out ? "delivered" : "received"));
            (void)msg.bind(9, 6.25);
            (void)msg.bind(10, std::int64_t{-90});
            (void)msg.bind(11, std::int64_t{2});
            (void)msg.run();
            msg.reset();
        }
        auto node = *sql::Stmt::prepare(
            db, "INSERT INTO nodes(num, info, first_seen, last_heard, public_key) VALUES (?1, ?2, ?3, ?4, ?5)");
        for (int i = 0; i < node_count; ++i) {
            auto info = fmt::format(
                R"({{"deviceMetrics":{{"airUtilTx":1.5,"batteryLevel":80,"channelUtilization":9.25,"uptimeSeconds":{}}},)"
                R"("hopsAway":1,"lastHeard":1700000000,"num":{},"position":{{"altitude":120,"latitudeI":473000000,)"
                R"("longitudeI":85000000,"time":1700000000}},"snr":5.5,"user":{{"hwModel":"HELTEC_V3","id":"!{:08x}",)"
                R"("longName":"Node {}","publicKey":"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=","shortName":"N{}"}}}})",
                i * 60, 1000 + i, 1000 + i, i, i % 100);
            (void)node.bind(1, std::int64_t{1000 + i});
            (void)node.bind(2, std::string_view(info));
            (void)node.bind(3, std::int64_t{1'700'000'000'000});
            (void)node.bind(4, std::int64_t{1'700'000'000'000});
            (void)node.bind(5, std::string_view("q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA="));
            (void)node.run();
            node.reset();
        }
        auto tel = *sql::Stmt::prepare(db, "INSERT INTO telemetry(num, time, data) VALUES (?1, ?2, ?3)");
        for (int i = 0; i < telemetry_count; ++i) {
            (void)tel.bind(1, std::int64_t{1000 + i % node_count});
            (void)tel.bind(2, std::int64_t{1'700'000'000'000} + i * 300);
            (void)tel.bind(3, std::string_view(fmt::format(
                                  R"({{"deviceMetrics":{{"airUtilTx":2.1,"batteryLevel":{},"channelUtilization":11.5,)"
                                  R"("uptimeSeconds":{},"voltage":4.05}},"time":{}}})",
                                  i % 101, i * 7, 1'700'000'000 + i)));
            (void)tel.run();
            tel.reset();
        }
        (void)db.exec("COMMIT");
        sqlite3_int64 size = 0;
        sqlite3_serialize(db.get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
        image_size = static_cast<std::size_t>(size);
    }
};

Heavy& heavy() {
    static auto* h = new Heavy();
    return *h;
}

// A copy of the history's database image, as the save takes it.
ImageBuffer image_of(Heavy& h) {
    auto conn = ConnectionAccess::of(*h.store);
    sqlite3_int64 size = 0;
    auto* view = sqlite3_serialize(conn.db().get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
    return ImageBuffer(std::as_bytes(std::span(view, static_cast<std::size_t>(size))));
}

void BM_HeavyHistorySave(benchmark::State& state) {
    auto& h = heavy();
    for (auto _ : state) {
        h.store->mark_dirty();
        auto saved = h.store->save();
        if (!saved) state.SkipWithError(saved.error().message().c_str());
    }
    state.counters["image_MiB"] = static_cast<double>(h.image_size) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.image_size));
}
BENCHMARK(BM_HeavyHistorySave)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HeavyHistoryPlainWrite(benchmark::State& state) {
    auto& h = heavy();
    const ImageBuffer image = image_of(h);
    const auto target = h.dir.path() / "plain.db";
    for (auto _ : state) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::size_t done = 0;
        while (done < image.size()) {
            auto n = ::write(fd, image.data() + done, image.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
    }
    state.counters["image_MiB"] = static_cast<double>(image.size()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_HeavyHistoryPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The save's parts: taking the image out of SQLite (copy, then wipe) and sealing it.
void BM_HeavyHistoryImageCopy(benchmark::State& state) {
    auto& h = heavy();
    for (auto _ : state) {
        auto conn = ConnectionAccess::of(*h.store);
        sqlite3_int64 size = 0;
        auto* view = sqlite3_serialize(conn.db().get(), "main", &size, SQLITE_SERIALIZE_NOCOPY);
        ImageBuffer image(std::as_bytes(std::span(view, static_cast<std::size_t>(size))));
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_HeavyHistoryImageCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HeavyHistorySeal(benchmark::State& state) {
    auto& h = heavy();
    const ImageBuffer image = image_of(h);
    auto key = vault::SecretKey::random();
    for (auto _ : state) {
        auto sealed = vault::seal(key, image.bytes());
        benchmark::DoNotOptimize(sealed);
    }
}
BENCHMARK(BM_HeavyHistorySeal)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Sealing while writing, flush and rename included: the vault's part of the save.
void BM_HeavyHistorySealedWrite(benchmark::State& state) {
    auto& h = heavy();
    const ImageBuffer image = image_of(h);
    auto key = vault::SecretKey::random();
    const auto target = h.dir.path() / "sealed.vault";
    for (auto _ : state) {
        auto written = vault::write_sealed_file(target, key, image.bytes());
        if (!written) state.SkipWithError(written.error().message().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_HeavyHistorySealedWrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The whole save against a plain write of the same image bytes with the same durability steps (a
// new sibling, fsync, rename, fsync of the folder), in turns so that both meet the same machine;
// which goes first alternates too. Iteration time is the pair's.
void BM_HeavyHistorySaveAgainstPlainWrite(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    auto& h = heavy();
    const ImageBuffer image = image_of(h);
    const auto plain_target = h.dir.path() / "plain.db";
    std::vector<double> saves, plains, ratios;
    bool save_first = true;
    for (auto _ : state) {
        double save_s = 0, plain_s = 0;
        auto run_save = [&] {
            h.store->mark_dirty();
            const auto start = clock::now();
            auto saved = h.store->save();
            save_s = std::chrono::duration<double>(clock::now() - start).count();
            if (!saved) state.SkipWithError(saved.error().message().c_str());
        };
        auto run_plain = [&] {
            const auto start = clock::now();
            auto written = write_file_atomic(plain_target, image.bytes());
            plain_s = std::chrono::duration<double>(clock::now() - start).count();
            if (!written) state.SkipWithError(written.error().message().c_str());
        };
        if (save_first) {
            run_save();
            run_plain();
        } else {
            run_plain();
            run_save();
        }
        save_first = !save_first;
        saves.push_back(save_s * 1e3);
        plains.push_back(plain_s * 1e3);
        ratios.push_back(save_s / plain_s);
        state.SetIterationTime(save_s + plain_s);
    }
    if (saves.empty()) return;
    const auto [save_min, save_max] = std::minmax_element(saves.begin(), saves.end());
    const auto [plain_min, plain_max] = std::minmax_element(plains.begin(), plains.end());
    const auto [ratio_min, ratio_max] = std::minmax_element(ratios.begin(), ratios.end());
    state.counters["image_MiB"] = static_cast<double>(image.size()) / (1024.0 * 1024.0);
    state.counters["save_median_ms"] = median(saves);
    state.counters["save_best_ms"] = *save_min;
    state.counters["save_worst_ms"] = *save_max;
    state.counters["plain_median_ms"] = median(plains);
    state.counters["plain_best_ms"] = *plain_min;
    state.counters["plain_worst_ms"] = *plain_max;
    state.counters["ratio_of_medians"] = median(saves) / median(plains);
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_best"] = *ratio_min;
    state.counters["ratio_worst"] = *ratio_max;
}
BENCHMARK(BM_HeavyHistorySaveAgainstPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(16)->UseManualTime();

void BM_HeavyHistoryOpen(benchmark::State& state) {
    auto& h = heavy();
    h.store->mark_dirty();
    (void)h.store->save();
    for (auto _ : state) {
        auto opened = Store::open(h.vault, radio);
        if (!opened) state.SkipWithError(opened.error().message().c_str());
        benchmark::DoNotOptimize(opened);
        state.PauseTiming();
        opened->reset();  // nothing changed: no final save
        state.ResumeTiming();
    }
    state.counters["image_MiB"] = static_cast<double>(h.image_size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HeavyHistoryOpen)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace zorvi::store
