// A heavy history (100,000 messages, 3,000 nodes, 1,000,000 telemetry rows): the whole save
// (serialise, encrypt, write, flush, rename), the open (read, decrypt, load), and plain writes and
// reads of the same bytes for comparison, with the save's big parts on their own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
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

// The fill goes through the store's own connection; a row that didn't go in stops the run, so no
// figure is ever measured on a history smaller (or more damaged) than it claims to be.
void check(const Status& s, const char* what) {
    if (!s) {
        fmt::print(stderr, "filling the heavy history failed at {}: {}\n", what, s.error().describe());
        std::abort();
    }
}

template <class... Args>
void bound(sql::Stmt& stmt, Args&&... args) {
    check(stmt.bind(std::forward<Args>(args)...), "a parameter");
}

struct Heavy {
    testing::TempDir dir;
    std::shared_ptr<vault::Vault> vault = testing::unlocked_vault(dir.path());
    std::shared_ptr<Store> store;
    std::size_t image_size = 0;

    Heavy() {
        auto opened = Store::open(vault, radio);
        check(opened ? Status{} : Status(std::unexpected(opened.error())), "opening");
        store = *opened;
        auto conn = ConnectionAccess::of(*store);
        auto& db = conn.db();
        check(db.exec("BEGIN"), "BEGIN");
        auto msg = *sql::Stmt::prepare(
            db, "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, status, snr, "
                "rssi, hops) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        for (int i = 0; i < message_count; ++i) {
            const bool out = i % 5 == 0;
            bound(msg, 1, std::string_view(i % 3 ? "ch:0" : fmt::format("dm:{}", 1000 + i % node_count)));
            bound(msg, 2, std::int64_t{i + 1});
            bound(msg, 3, std::int64_t{out ? radio : 1000u + static_cast<unsigned>(i % node_count)});
            bound(msg, 4, std::int64_t{0xffffffff});
            bound(msg, 5, std::string_view(fmt::format("Message {} heading out to the ridge, battery fine, "
                                                           "signal so-so",
                                                           i)));
            bound(msg, 6, std::int64_t{1'700'000'000'000} + i * 1000);
            bound(msg, 7, std::int64_t{out});
            bound(msg, 8, std::string_view(out ? "delivered" : "received"));
            bound(msg, 9, 6.25);
            bound(msg, 10, std::int64_t{-90});
            bound(msg, 11, std::int64_t{2});
            check(msg.run(), "a message");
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
            bound(node, 1, std::int64_t{1000 + i});
            bound(node, 2, std::string_view(info));
            bound(node, 3, std::int64_t{1'700'000'000'000});
            bound(node, 4, std::int64_t{1'700'000'000'000});
            bound(node, 5, std::string_view("q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA="));
            check(node.run(), "a node");
            node.reset();
        }
        auto tel = *sql::Stmt::prepare(db, "INSERT INTO telemetry(num, time, data) VALUES (?1, ?2, ?3)");
        for (int i = 0; i < telemetry_count; ++i) {
            bound(tel, 1, std::int64_t{1000 + i % node_count});
            bound(tel, 2, std::int64_t{1'700'000'000'000} + i * 300);
            bound(tel, 3, std::string_view(fmt::format(
                                  R"({{"deviceMetrics":{{"airUtilTx":2.1,"batteryLevel":{},"channelUtilization":11.5,)"
                                  R"("uptimeSeconds":{},"voltage":4.05}},"time":{}}})",
                                  i % 101, i * 7, 1'700'000'000 + i)));
            check(tel.run(), "a telemetry row");
            tel.reset();
        }
        check(db.exec("COMMIT"), "COMMIT");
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

// A read of the whole file by read(2) into `buffer`, which the caller has already written to: the
// baseline pays for the copy from the page cache (or the disk), not for faulting in fresh memory,
// which the open's own buffer does pay for.
double plain_read_ms(const std::filesystem::path& path, std::span<std::byte> buffer) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer[done / 2]);
    return std::chrono::duration<double, std::milli>(clock::now() - start).count();
}

// Drops the file's clean pages from the page cache, so its next read comes from the disk.
void drop_cached(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Opening the heavy history against a plain read of the same file, both from the page cache and
// from the disk, in turns within one run; the start-up queries of the Chat view (conversation
// list, node list, the last 300 messages of the busiest conversation) are timed after each warm
// open. Iteration time is the four measurements'.
void BM_HeavyHistoryOpenAgainstPlainRead(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point start) {
        return std::chrono::duration<double, std::milli>(clock::now() - start).count();
    };
    auto& h = heavy();
    h.store->mark_dirty();
    if (auto saved = h.store->save(); !saved) state.SkipWithError(saved.error().message().c_str());
    const auto file = h.store->path();
    // Every page written once here, so no turn of the baseline faults it in.
    std::vector<std::byte> read_buffer(std::filesystem::file_size(file), std::byte{1});
    std::vector<double> warm_open, warm_read, cold_open, cold_read, conversations, nodes, last_messages, tag_only;
    // The open checks one tag over the whole file before it uses any of it: that pass alone, on
    // bytes already in memory, is the least an open can cost.
    auto tag_ms = [&] {
        unsigned char key[crypto_onetimeauth_poly1305_KEYBYTES] = {1};
        unsigned char tag[crypto_onetimeauth_poly1305_BYTES];
        const auto start = clock::now();
        crypto_onetimeauth_poly1305(tag, reinterpret_cast<const unsigned char*>(read_buffer.data()),
                                    read_buffer.size(), key);
        benchmark::DoNotOptimize(tag);
        return ms_since(start);
    };
    auto open_ms = [&](bool queries) {
        const auto start = clock::now();
        auto opened = Store::open(h.vault, radio);
        const double took = ms_since(start);
        if (!opened) {
            state.SkipWithError(opened.error().message().c_str());
            return took;
        }
        if (queries) {
            auto t = clock::now();
            auto convs = (*opened)->conversations();
            conversations.push_back(ms_since(t));
            t = clock::now();
            auto listed = (*opened)->list_nodes();
            nodes.push_back(ms_since(t));
            t = clock::now();
            auto page = (*opened)->messages("ch:0", std::nullopt, 300);
            last_messages.push_back(ms_since(t));
            if (!convs || !listed || !page || page->size() != 300) state.SkipWithError("a start-up query failed");
        }
        return took;
    };
    bool open_first = true;
    for (auto _ : state) {
        (void)plain_read_ms(file, read_buffer);  // in the page cache for both warm turns
        double iteration = 0;
        if (open_first) {
            warm_open.push_back(open_ms(true));
            warm_read.push_back(plain_read_ms(file, read_buffer));
        } else {
            warm_read.push_back(plain_read_ms(file, read_buffer));
            warm_open.push_back(open_ms(true));
        }
        drop_cached(file);
        if (open_first) {
            cold_open.push_back(open_ms(false));
            drop_cached(file);
            cold_read.push_back(plain_read_ms(file, read_buffer));
        } else {
            cold_read.push_back(plain_read_ms(file, read_buffer));
            drop_cached(file);
            cold_open.push_back(open_ms(false));
        }
        tag_only.push_back(tag_ms());
        open_first = !open_first;
        iteration = warm_open.back() + warm_read.back() + cold_open.back() + cold_read.back();
        state.SetIterationTime(iteration / 1e3);
    }
    if (warm_open.empty()) return;
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
    state.counters["warm_open_median_ms"] = median(warm_open);
    state.counters["warm_read_median_ms"] = median(warm_read);
    state.counters["warm_ratio"] = median(warm_open) / median(warm_read);
    state.counters["cold_open_median_ms"] = median(cold_open);
    state.counters["cold_read_median_ms"] = median(cold_read);
    state.counters["cold_ratio"] = median(cold_open) / median(cold_read);
    state.counters["tag_only_median_ms"] = median(tag_only);
    state.counters["tag_only_ratio"] = median(tag_only) / median(warm_read);
    state.counters["conversations_median_ms"] = median(conversations);
    state.counters["nodes_median_ms"] = median(nodes);
    state.counters["last_300_median_ms"] = median(last_messages);
}
BENCHMARK(BM_HeavyHistoryOpenAgainstPlainRead)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();

}  // namespace
}  // namespace zorvi::store
