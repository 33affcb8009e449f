/*
 * Keeps surveys and their samples in the history database, turns them into JSON, looks up node
 * positions and wipes location or chat data. The database work of a method runs under mu_, and the
 * dirty mark follows once that lock is released. Renaming, deleting and wiping also open a
 * Recording before they write and call sync_journal after the lock; starting, ending and sampling
 * only mark the store dirty. Deletes and wipes go further and save at once, so a failed save
 * reaches the caller.
 */
#include <fmt/format.h>

#include <limits>

#include "store/store.hpp"
#include "util/try.hpp"

// Survey rows, and the wipes of whole categories of a history.
namespace zorvi::store {
namespace {

// Both branches are spelled as JSON because a conditional expression needs one common type for the
// value and the null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// An optional integer column read into a narrower type; a value that doesn't fit fails the read.
template <class T>
Result<std::optional<T>> narrow_column(const sql::Stmt& stmt, int col, const char* name) {
    TRY_ASSIGN(v, stmt.optional_int64(col));
    if (!v) return std::optional<T>();
    // The limits are widened to 64 bits so that the comparison happens before anything is cut off.
    // For a uint32 column 4294967295 passes, while -1 and 4294967296 fail.
    if (*v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        *v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return fail(fmt::format("A stored survey sample holds {} in {}, which is out of range", *v, name));
    return std::optional<T>(static_cast<T>(*v));
}

// The column numbers follow the SELECT in survey_samples, so a change to either has to be made in
// both. One value out of range fails the whole sample, and with it the list being read.
Result<SurveySample> read_sample(const sql::Stmt& stmt) {
    SurveySample s;
    TRY_ASSIGN(time, stmt.int64(0));
    TRY_ASSIGN(from, stmt.int64(1));
    TRY_ASSIGN(snr, stmt.optional_real(2));
    TRY_ASSIGN(rssi, narrow_column<std::int32_t>(stmt, 3, "rssi"));
    TRY_ASSIGN(hops, narrow_column<std::uint32_t>(stmt, 4, "hops"));
    TRY_ASSIGN(port, narrow_column<std::int32_t>(stmt, 5, "port"));
    TRY_ASSIGN(seq, narrow_column<std::uint32_t>(stmt, 6, "seq"));
    TRY_ASSIGN(lat, stmt.optional_real(7));
    TRY_ASSIGN(lon, stmt.optional_real(8));
    TRY_ASSIGN(alt, stmt.optional_real(9));
    TRY_ASSIGN(accuracy, stmt.optional_real(10));
    TRY_ASSIGN(source, stmt.optional_text(11));
    TRY_ASSIGN(distance, stmt.optional_real(12));
    s.time = time;
    s.from_node = static_cast<std::uint32_t>(static_cast<std::uint64_t>(from));  // the low 32 bits
    if (snr) s.snr = static_cast<float>(*snr);
    s.rssi = rssi;
    s.hops = hops;
    s.port = port;
    s.seq = seq;
    s.lat = lat;
    s.lon = lon;
    s.alt = alt;
    s.accuracy = accuracy;
    s.source = std::move(source);
    s.distance = distance;
    return s;
}

}  // namespace

nlohmann::ordered_json to_json(const StoredSurvey& s) {
    nlohmann::ordered_json out;
    out["id"] = s.id;
    out["kind"] = s.kind;
    out["name"] = s.name;
    out["started"] = s.started;
    out["ended"] = or_null(s.ended);
    out["samples"] = s.samples;
    out["withPosition"] = s.with_position;
    return out;
}

nlohmann::ordered_json to_json(const SurveySample& s) {
    nlohmann::ordered_json out;
    out["time"] = s.time;
    out["fromNode"] = s.from_node;
    out["snr"] = or_null(s.snr);
    out["rssi"] = or_null(s.rssi);
    out["hops"] = or_null(s.hops);
    out["port"] = or_null(s.port);
    out["seq"] = or_null(s.seq);
    out["lat"] = or_null(s.lat);
    out["lon"] = or_null(s.lon);
    out["alt"] = or_null(s.alt);
    out["accuracy"] = or_null(s.accuracy);
    out["source"] = or_null(s.source);
    out["distance"] = or_null(s.distance);
    return out;
}

Result<std::vector<StoredSurvey>> Store::list_surveys() {
    std::lock_guard lock(mu_);
    // The LEFT JOIN keeps a survey that has no samples, as one row with nulls on the sample side.
    // COUNT of a column skips nulls, so such a survey gets 0 where COUNT(*) would give 1. In the
    // same way five samples of which two lack a latitude give 5 and 3.
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT s.id, s.kind, s.name, s.started, s.ended, COUNT(x.time), "
                                             "COUNT(x.lat)\n"
                                             "FROM surveys s LEFT JOIN survey_samples x ON x.survey = s.id GROUP BY "
                                             "s.id ORDER BY s.started DESC"));
    std::vector<StoredSurvey> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        StoredSurvey s;
        TRY_ASSIGN(id, stmt.int64(0));
        TRY_ASSIGN(kind, stmt.text(1));
        TRY_ASSIGN(name, stmt.text(2));
        TRY_ASSIGN(started, stmt.int64(3));
        TRY_ASSIGN(ended, stmt.optional_int64(4));
        TRY_ASSIGN(samples, stmt.int64(5));
        TRY_ASSIGN(located, stmt.int64(6));
        out.push_back(StoredSurvey{id, std::move(kind), std::move(name), started, ended, samples, located});
    }
}

// Searches the full list, so the counts are made in one place, at the cost of reading all surveys
// for one. The lock is taken inside list_surveys, so it isn't taken here. An unknown id is an
// empty optional, not an error.
Result<std::optional<StoredSurvey>> Store::survey(std::int64_t id) {
    TRY_ASSIGN(all, list_surveys());
    for (auto& s : all)
        if (s.id == id) return std::optional<StoredSurvey>(std::move(s));
    return std::optional<StoredSurvey>();
}

Result<std::vector<SurveySample>> Store::survey_samples(std::int64_t id) {
    std::lock_guard lock(mu_);
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT time, from_node, snr, rssi, hops, port, seq, lat, lon, alt, "
                                             "accuracy, source, distance FROM survey_samples WHERE survey = ?1 ORDER "
                                             "BY time"));
    // An id without samples gives an empty list, whether or not the survey exists.
    TRY(stmt.bind(1, id));
    std::vector<SurveySample> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(sample, read_sample(stmt));
        out.push_back(std::move(sample));
    }
}

Status Store::rename_survey(std::int64_t id, std::string_view name) {
    {
        std::lock_guard lock(mu_);
        // Declared after the lock, so it is destroyed first and the recording ends while mu_ is
        // still held.
        Recording recording(*this);
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "UPDATE surveys SET name = ?2 WHERE id = ?1"));
        TRY(stmt.bind(1, id));
        TRY(stmt.bind(2, name));
        // An unknown id changes no row and still counts as success.
        TRY(stmt.run());
    }
    sync_journal();
    mark_dirty();
    return {};
}

Status Store::delete_survey(std::int64_t id) {
    static constexpr const char* statements[] = {
        "DELETE FROM survey_samples WHERE survey = ?1",
        "DELETE FROM surveys WHERE id = ?1",
    };
    {
        std::lock_guard lock(mu_);
        // Journaled, so that replaying older records after a crash can't bring the survey back.
        Recording recording(*this);
        // Both statements take the id as ?1, so one binder serves the samples and the survey row
        // alike.
        TRY(run_each_locked(statements, [&](sql::Stmt& stmt) { return stmt.bind(1, id); }));
        // Deleting only frees pages inside the database; VACUUM rebuilds it without them, so the
        // deleted content doesn't linger there. SQLite refuses it inside an open transaction.
        TRY(db_.exec("VACUUM"));
    }
    sync_journal();
    mark_dirty();
    return save();
}

Result<std::int64_t> Store::start_survey(std::string_view kind, std::string_view name) {
    const std::int64_t started = now();
    std::int64_t id = 0;
    {
        std::lock_guard lock(mu_);
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "INSERT INTO surveys(kind, name, started) VALUES (?1, ?2, ?3)"));
        TRY(stmt.bind(1, kind));
        TRY(stmt.bind(2, name));
        TRY(stmt.bind(3, started));
        TRY(stmt.run());
        // Read before the lock is released, since the rowid belongs to the connection and another
        // insert would replace it.
        id = db_.last_insert_rowid();
    }
    mark_dirty();
    return id;
}

Status Store::end_survey(std::int64_t id) {
    const std::int64_t ended = now();
    {
        std::lock_guard lock(mu_);
        // The test for null makes a second call harmless: the first end time stays, and the call
        // still succeeds.
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "UPDATE surveys SET ended = ?2 WHERE id = ?1 AND ended IS NULL"));
        TRY(stmt.bind(1, id));
        TRY(stmt.bind(2, ended));
        TRY(stmt.run());
    }
    mark_dirty();
    return {};
}

Status Store::insert_survey_sample(std::int64_t survey, const SurveySample& s) {
    auto widen = [](const auto& v) -> std::optional<std::int64_t> {
        if (!v) return std::nullopt;
        return static_cast<std::int64_t>(*v);
    };
    {
        std::lock_guard lock(mu_);
        // Prepared on the first sample and kept, so later samples only bind and run it.
        if (!sample_insert_) {
            TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "INSERT INTO survey_samples(survey, time, from_node, snr, rssi, "
                                                     "hops, port, seq, lat, lon, alt, accuracy, source, distance) "
                                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                                                     "?14)"));
            sample_insert_.emplace(std::move(stmt));
        }
        auto& stmt = *sample_insert_;
        // SQLite rejects a bind on a statement that has been stepped and not reset, so this also
        // clears up after an earlier call that returned early.
        stmt.reset();
        TRY(stmt.bind(1, survey));
        TRY(stmt.bind(2, s.time));
        TRY(stmt.bind(3, static_cast<std::int64_t>(s.from_node)));
        // A float widens to a double exactly, so the cast in read_sample gives the same float
        // back.
        TRY(stmt.bind(4, s.snr ? std::optional<double>(*s.snr) : std::nullopt));
        TRY(stmt.bind(5, widen(s.rssi)));
        TRY(stmt.bind(6, widen(s.hops)));
        TRY(stmt.bind(7, widen(s.port)));
        TRY(stmt.bind(8, widen(s.seq)));
        TRY(stmt.bind(9, s.lat));
        TRY(stmt.bind(10, s.lon));
        TRY(stmt.bind(11, s.alt));
        TRY(stmt.bind(12, s.accuracy));
        TRY(stmt.bind(13, s.source));
        TRY(stmt.bind(14, s.distance));
        // The result is held until the statement is reset; a TRY right here would return on
        // failure and leave it unreset.
        auto ran = stmt.run();
        stmt.reset();
        TRY(ran);
    }
    mark_dirty();
    return {};
}

// An empty optional means that the node is unknown or has no usable position. If info isn't valid
// JSON, json_extract fails and the caller gets an error instead.
Result<std::optional<std::pair<double, double>>> Store::node_position(std::uint32_t num) {
    using Position = std::optional<std::pair<double, double>>;
    std::lock_guard lock(mu_);
    if (!node_position_) {
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "SELECT json_extract(info, '$.position.latitudeI'), "
                                                 "json_extract(info, '$.position.longitudeI') FROM nodes WHERE num = "
                                                 "?1"));
        node_position_.emplace(std::move(stmt));
    }
    auto& stmt = *node_position_;
    stmt.reset();
    TRY(stmt.bind(1, static_cast<std::int64_t>(num)));
    auto row = stmt.step();
    Position position;
    if (row && *row) {
        // Only numbers count: a text or an object under the member is no position.
        auto lat = stmt.optional_real(0);
        auto lon = stmt.optional_real(1);
        // The stored integers count steps of 1e-7 degrees, so 481234567 becomes 48.1234567. A pair
        // of zeros is taken as no position, but a single zero is a valid coordinate on the equator
        // or the prime meridian.
        if (lat && lon && *lat && *lon && (**lat != 0 || **lon != 0)) position = std::pair{**lat * 1e-7, **lon * 1e-7};
    }
    // Reset before the error is looked at, so the kept statement is left ready on both paths.
    stmt.reset();
    if (!row) return fail(row.error());
    return position;
}

// The two flags are independent, and a category that isn't asked for keeps its counts at 0.
Result<WipeCounts> Store::wipe(bool location, bool chat) {
    WipeCounts counts;
    {
        std::lock_guard lock(mu_);
        // Journaled, so that replaying older records after a crash can't bring wiped rows back.
        Recording recording(*this);
        auto run = [&](const char* statement) -> Result<std::uint64_t> {
            TRY(db_.exec(statement));
            // Has to be read straight after the statement, because the next one that changes rows
            // overwrites it.
            return static_cast<std::uint64_t>(db_.changes());
        };
        if (location) {
            TRY_ASSIGN(surveys, run("DELETE FROM surveys"));
            counts.surveys = surveys;
            // The samples go too, but only the surveys are counted.
            TRY(run("DELETE FROM survey_samples"));
            TRY_ASSIGN(positions, run("DELETE FROM positions"));
            // The nodes themselves stay and lose only this member. The WHERE keeps the others out
            // of the count: 10 positions, 3 such nodes and 2 waypoints report 15.
            TRY_ASSIGN(nodes, run("UPDATE nodes SET info = json_remove(info, '$.position') WHERE "
                                  "json_extract(info, '$.position') IS NOT NULL"));
            TRY_ASSIGN(waypoints, run("DELETE FROM waypoints"));
            counts.positions = positions + nodes + waypoints;
        }
        if (chat) {
            TRY_ASSIGN(messages, run("DELETE FROM messages"));
            counts.messages = messages;
            TRY(run("DELETE FROM reads"));
            TRY(run("DELETE FROM deliveries"));
            TRY(run("DELETE FROM receipts"));
            TRY(run("DELETE FROM listening"));
        }
        TRY(db_.exec("VACUUM"));
    }
    sync_journal();
    mark_dirty();
    TRY(save());
    return counts;
}

}  // namespace zorvi::store
