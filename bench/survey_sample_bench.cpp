// Recording one survey sample for a heard packet (active survey, position choice, the heard node's
// stored position, the insert and the notification) in a history of 3,000 nodes, against SQLite's
// own prepare, bind and step of the same row on the same connection, in turns.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "../tests/support/memory_keyring.hpp"
#include "../tests/support/store_access.hpp"
#include "../tests/support/temp_dir.hpp"
#include "app/dispatch/notifications.hpp"
#include "store/store.hpp"

namespace zorvi::app {
namespace {

// Both sides write survey samples into one seeded history, so they face the same tables and file
// state. Each iteration times the recorder and the plain insert separately and stores both times.
// After the loop the notification count must match the iteration count before the medians and
// ratios are reported.
constexpr int node_count = 3'000;
constexpr std::uint32_t radio = 0xbe7c4003;

// Takes a copy, so sorting leaves the caller's vector in its order. The input must not be empty.
// An even count averages the middle two: 10, 1, 3, 2 sorts to 1, 2, 3, 10 and gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs before any timing. One transaction holds all the node rows, so they commit once rather than
// 3,000 times. Survey 1, added at the end, is the one plain_insert files its rows under.
void seed_nodes(store::Store& history) {
    auto conn = store::ConnectionAccess::of(history);
    auto& db = conn.db();
    (void)db.exec("BEGIN");
    auto node = *store::sql::Stmt::prepare(
        db, "INSERT INTO nodes(num, info, first_seen, last_heard) VALUES (?1, ?2, 1700000000000, 1700000000000)");
    for (int i = 0; i < node_count; ++i) {
        // Node i gets number 1000 + i, and the same number in hex as its id. For i = 5 that is num
        // 1005, id !000003ed, uptime 300 and latitudeI 473005000.
        auto info = fmt::format(
            R"({{"deviceMetrics":{{"batteryLevel":80,"uptimeSeconds":{}}},"num":{},"position":{{"altitude":120,)"
            R"("latitudeI":{},"longitudeI":85000000}},"user":{{"id":"!{:08x}","longName":"Node {}","shortName":"N{}"}}}})",
            i * 60, 1000 + i, 473000000 + i * 1000, 1000 + i, i, i % 100);
        (void)node.bind(1, std::int64_t{1000 + i});
        (void)node.bind(2, std::string_view(info));
        (void)node.run();
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        node.reset();
    }
    (void)db.exec("COMMIT");
    (void)db.exec("INSERT INTO surveys(id, kind, name, started) VALUES (1, 'wardrive', 'ridge', 1700000000000)");
}

// The same 14 values the recorder writes, straight through SQLite.
bool plain_insert(store::Store& history, std::int64_t time, std::uint32_t from) {
    auto conn = store::ConnectionAccess::of(history);
    sqlite3_stmt* stmt = nullptr;
    // Prepared afresh on every call, so the measured time includes parsing the SQL. On failure
    // SQLite leaves stmt null, and there is nothing to finalize.
    if (sqlite3_prepare_v2(conn.db().get(),
                           "INSERT INTO survey_samples(survey, time, from_node, snr, rssi, hops, port, seq, lat, lon, "
                           "alt, accuracy, source, distance) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                           "?12, ?13, ?14)",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_int64(stmt, 1, 1);
    sqlite3_bind_int64(stmt, 2, time);
    sqlite3_bind_int64(stmt, 3, from);
    sqlite3_bind_double(stmt, 4, 6.25);
    sqlite3_bind_int64(stmt, 5, -90);
    sqlite3_bind_int64(stmt, 6, 2);
    sqlite3_bind_int64(stmt, 7, 1);
    sqlite3_bind_int64(stmt, 8, 17);
    sqlite3_bind_double(stmt, 9, 47.3);
    sqlite3_bind_double(stmt, 10, 8.5);
    sqlite3_bind_double(stmt, 11, 410.0);
    sqlite3_bind_double(stmt, 12, 4.0);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because a literal
    // outlives the statement. The -1 means the text is read up to its terminating zero.
    sqlite3_bind_text(stmt, 13, "usb", -1, SQLITE_STATIC);
    sqlite3_bind_double(stmt, 14, 1234.5);
    // The result is taken before finalize, which frees the statement whether or not the step
    // succeeded.
    const bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return done;
}

void BM_SurveySampleAgainstPlainInsert(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    test_support::TempDir dir;
    mesh::MeshStorageOptions options;
    options.keyring = std::make_shared<test_support::MemoryKeyring>();
    options.vault.kdf = vault::KdfCost::cheap();
    auto mesh = std::make_shared<Mesh>(dir / "history", nullptr, std::move(options));
    mesh->open_storage();
    auto history = mesh->open_history(radio);
    if (!history) {
        state.SkipWithError("couldn't open the history");
        return;
    }
    seed_nodes(*history);
    auto positions = std::make_shared<Positions>();
    positions->set_source_on(position::PositionSource::usb);
    position::Fix fix;
    fix.time = mesh->now_ms() + 3'600'000;  // fresh for the whole run
    fix.lat = 47.3;
    fix.lon = 8.5;
    fix.alt = 410;
    fix.accuracy = 4;
    fix.kind = "gps";
    fix.source = position::PositionSource::usb;
    positions->accept_fix(fix);
    // The start's status goes through the same notifier: only the samples count.
    std::size_t notified = 0;
    // The callback holds notified by reference, so the counter is declared before surveys and is
    // destroyed after it.
    Surveys surveys(mesh, positions, std::nullopt, [&](std::string_view type, const nlohmann::json&) {
        if (type == "surveySample") ++notified;
    });
    if (!surveys.start(survey::SurveyKind::wardrive, "bench", std::nullopt)) state.SkipWithError("the survey did not start");

    std::vector<double> recorded, plains, ratios;
    bool record_first = true;
    std::uint32_t turn = 0;
    for (auto _ : state) {
        // Sender numbers stay within the seeded range: turn 0 gives 1000, turn 2999 gives 3999 and
        // turn 3000 wraps to 1000. The 2,000 iterations of a run therefore never use a sender
        // twice.
        const std::uint32_t from = 1000 + turn++ % node_count;
        // Built before either clock starts, so making the JSON is not charged to the recorder. The
        // readings equal those bound in plain_insert.
        const nlohmann::json heard = {{"from", from}, {"snr", 6.25}, {"rssi", -90}, {"hops", 2}, {"port", 1},
                                      {"seq", 17}};
        double record_s = 0, plain_s = 0;
        auto run_record = [&] {
            const auto start = clock::now();
            survey::record_survey_sample(surveys, heard);
            record_s = std::chrono::duration<double>(clock::now() - start).count();
        };
        auto run_plain = [&] {
            const auto start = clock::now();
            if (!plain_insert(*history, mesh->now_ms(), from)) state.SkipWithError("the plain insert failed");
            plain_s = std::chrono::duration<double>(clock::now() - start).count();
        };
        // The order flips on every iteration, so neither side keeps the benefit or the cost of
        // running second. With an even iteration count each order occurs equally often.
        if (record_first) {
            run_record();
            run_plain();
        } else {
            run_plain();
            run_record();
        }
        record_first = !record_first;
        recorded.push_back(record_s * 1e6);
        plains.push_back(plain_s * 1e6);
        // Both times come from the same iteration, so a slowdown that hits both largely cancels
        // out.
        ratios.push_back(record_s / plain_s);
        // The reported iteration time is the pair's sum. The cost of each side is found only in
        // the counters.
        state.SetIterationTime(record_s + plain_s);
    }
    // A sample that was skipped would look fast, so the run counts only if each iteration produced
    // one surveySample notification.
    if (notified != recorded.size()) state.SkipWithError("a sample was not recorded");
    // If the survey failed to start, the loop body never ran, and median cannot take an empty
    // vector.
    if (recorded.empty()) return;
    state.counters["record_median_us"] = median(recorded);
    state.counters["plain_median_us"] = median(plains);
    // This can differ from the median of the ratios. Recorder times 10, 40, 30 against plain times
    // 5, 10, 30 give 30 / 10 = 3 here, while the ratios 2, 4, 1 have median 2.
    state.counters["ratio_of_medians"] = median(recorded) / median(plains);
    state.counters["ratio_median"] = median(ratios);
}
// UseManualTime makes the library report the values passed to SetIterationTime instead of its own
// timing of the loop body.
BENCHMARK(BM_SurveySampleAgainstPlainInsert)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseManualTime();

}  // namespace
}  // namespace zorvi::app
