/*
 * Keeps records of sent packets and what became of them, as rows of the deliveries table whose
 * events column holds a JSON list. Writing goes through serialize_delivery_events, and reading
 * through read_stored_delivery, which passes the text to read_delivery_events and on to
 * read_delivery_event and read_field. The Store methods share one database under mu_, and the
 * writing ones run sync_journal and mark_dirty after the lock is released. tally_deliveries sorts
 * records already read into outcome counts, and tally_json shapes these for output.
 */
#include "store/delivery.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "meshtastic/json/rules.hpp"
#include "store/store.hpp"
#include "util/try.hpp"

namespace zorvi::store {
namespace {

using nlohmann::json;

// The order matters twice: a name's index selects the case in read_field, and it is also the
// field's position in the array form of an event. The first two, t and kind, are required.
constexpr const char* field_names[12] = {"t",   "kind", "code", "by",  "hops", "relay",
                                         "via", "snr",  "rssi", "free", "max", "detail"};

Error wrong_type(const json& v, std::string_view expected, std::string_view field) {
    return Error(fmt::format("invalid type: {}, expected {} for `{}`", meshtastic::json::describe(v), expected, field));
}

template <class Int>
Result<std::optional<Int>> read_int(const json& v, const char* field) {
    // Null becomes an empty optional, which is a success, so a caller that requires the field has
    // to refuse null itself.
    if (v.is_null()) return std::optional<Int>();
    const char* expected = std::is_signed_v<Int> ? (sizeof(Int) == 8 ? "i64" : "i32") : "u32";
    if (!v.is_number_integer()) return fail(wrong_type(v, expected, field));
    // Unsigned values are compared as uint64, so a number above the signed 64-bit range is refused
    // instead of wrapping. For u32, 4294967295 passes and 4294967296 fails.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected {} for `{}`", u, expected, field));
        return std::optional<Int>(static_cast<Int>(u));
    }
    auto s = v.get<std::int64_t>();
    // For u32 the minimum is 0, so -1 fails here. The upper check is needed only for types
    // narrower than 64 bits, as an int64 always fits in itself.
    if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (sizeof(Int) < 8 && s > static_cast<std::int64_t>(std::numeric_limits<Int>::max())))
        return fail(fmt::format("invalid value: integer `{}`, expected {} for `{}`", s, expected, field));
    return std::optional<Int>(static_cast<Int>(s));
}

Result<std::optional<std::string>> read_text(const json& v, const char* field) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return fail(wrong_type(v, "a string", field));
    return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<float>> read_float(const json& v, const char* field) {
    if (v.is_null()) return std::optional<float>();
    // Whole numbers are accepted too, so 7 reads as 7.0; the value is read as a double and then
    // narrowed to float.
    if (!v.is_number()) return fail(wrong_type(v, "f32", field));
    return std::optional<float>(static_cast<float>(v.get<double>()));
}

// Fills the field at `index` from `v`; null means absent.
Status read_field(Event& e, int index, const json& v) {
    // The index must lie in 0..11. Both forms in read_delivery_event keep to this, the object form
    // through its loop bound and the array form through its length check.
    const char* name = field_names[index];
    switch (index) {
        case 0: {
            // read_int would turn null into an empty optional, and the dereference below needs a
            // value, so null is refused first.
            if (v.is_null()) return fail(wrong_type(v, "i64", name));
            TRY_ASSIGN(t, read_int<std::int64_t>(v, name));
            e.t = *t;
            return {};
        }
        case 1: {
            if (!v.is_string()) return fail(wrong_type(v, "a string", name));
            e.kind = v.get<std::string>();
            return {};
        }
        case 2: {
            TRY_ASSIGN(x, read_text(v, name));
            e.code = x;
            return {};
        }
        case 3: case 4: case 5: case 6: case 9: case 10: {
            TRY_ASSIGN(x, read_int<std::uint32_t>(v, name));
            // Indexed by field position minus 3: index 9 gives slot 6, which is free. The two null
            // slots stand for snr and rssi, which have their own cases and never get here; they
            // keep the later positions aligned with field_names.
            std::optional<std::uint32_t>* slots[] = {&e.by, &e.hops, &e.relay, &e.via, nullptr, nullptr, &e.free, &e.max};
            *slots[index - 3] = x;
            return {};
        }
        case 7: {
            TRY_ASSIGN(x, read_float(v, name));
            e.snr = x;
            return {};
        }
        case 8: {
            TRY_ASSIGN(x, read_int<std::int32_t>(v, name));
            e.rssi = x;
            return {};
        }
        case 11: {
            TRY_ASSIGN(x, read_text(v, name));
            e.detail = x;
            return {};
        }
    }
    return {};
}

// Ordered for the stored text, sorted for the views; both round snr the same way.
template <class Json>
Json event_json(const Event& e) {
    // The keys are added in the order of field_names. With ordered_json that order survives into
    // the text, while nlohmann::json sorts the keys. Absent fields are left out instead of written
    // as null.
    Json j = Json::object();
    j["t"] = e.t;
    j["kind"] = e.kind;
    if (e.code) j["code"] = *e.code;
    if (e.by) j["by"] = *e.by;
    if (e.hops) j["hops"] = *e.hops;
    if (e.relay) j["relay"] = *e.relay;
    if (e.via) j["via"] = *e.via;
    if (e.snr) {
        auto f = json_float(*e.snr);
        // When json_float gives no value the key is still written, as null, which read_field takes
        // as an absent snr.
        j["snr"] = f ? Json(*f) : Json(nullptr);
    }
    if (e.rssi) j["rssi"] = *e.rssi;
    if (e.free) j["free"] = *e.free;
    if (e.max) j["max"] = *e.max;
    if (e.detail) j["detail"] = *e.detail;
    return j;
}

bool has_kind(const StoredDelivery& d, std::string_view kind) {
    for (const auto& e : d.events)
        if (e.kind == kind) return true;
    return false;
}

}  // namespace

// Other kinds used here, such as repeated and relayHeard, give false: they tell of progress, not
// of how the delivery ended.
bool is_outcome_name(std::string_view kind) {
    return kind == "error" || kind == "refused" || kind == "confirmed" || kind == "sendFailed" ||
           kind == "noConfirmation";
}

std::string serialize_delivery_events(const std::vector<Event>& events) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : events) list.push_back(event_json<nlohmann::ordered_json>(e));
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // on such bytes in a code or detail. The indent of -1 keeps the text on one line.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes an event as an object or as an array of values by position. Unknown object keys are
// ignored, and the first bad or missing field in field order gives the error.
Result<Event> read_delivery_event(const json& element) {
    Event e;
    if (element.is_object()) {
        for (int i = 0; i < 12; ++i) {
            auto it = element.find(field_names[i]);
            if (it == element.end()) {
                if (i < 2) return fail(fmt::format("missing field `{}`", field_names[i]));
                continue;
            }
            TRY(read_field(e, i, *it));
        }
        return e;
    }
    // Positions left off at the end stay absent. For example, [5, "error", null, 7] gives t 5,
    // kind error, no code and by 7.
    if (element.is_array()) {
        if (element.size() < 2 || element.size() > 12)
            return fail(fmt::format("invalid length {}, expected struct Event with 12 elements", element.size()));
        for (std::size_t i = 0; i < element.size(); ++i) TRY(read_field(e, static_cast<int>(i), element[i]));
        return e;
    }
    return fail(fmt::format("invalid type: {}, expected struct Event", meshtastic::json::describe(element)));
}

Result<std::vector<Event>> read_delivery_events(std::string_view text) {
    // nlohmann keeps the last of two equal keys; the stack of seen keys catches them instead.
    std::vector<std::set<std::string>> seen;
    // Only the first repeated key is kept, and it is reported after the syntax check, so malformed
    // text gives the JSON error even when a key was repeated.
    std::optional<std::string> duplicate;
    // Each object gets its own set of keys, pushed at its start and popped at its end, so two
    // events may both have t, but {"t":1,"t":2} is caught at the second t. Nested objects are
    // checked the same way.
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            seen.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == json::parse_event_t::key && !seen.empty()) {
            auto key = parsed.get<std::string>();
            if (!seen.back().insert(key).second && !duplicate) duplicate = key;
        }
        // Returning true keeps the value; false would make the parser discard it.
        return true;
    };
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // check turns into an error.
    auto list = json::parse(text, watch, false);
    if (list.is_discarded()) return fail("The delivery events aren't valid JSON");
    if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
    if (!list.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", meshtastic::json::describe(list)));
    std::vector<Event> out;
    out.reserve(list.size());
    for (const auto& element : list) {
        TRY_ASSIGN(e, read_delivery_event(element));
        out.push_back(std::move(e));
    }
    return out;
}

// The column numbers must match the order in delivery_columns, with packet_id first at 0 and
// events last at 8.
Result<StoredDelivery> read_stored_delivery(const sql::Stmt& row) {
    StoredDelivery d;
    auto u32 = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
    TRY_ASSIGN(events, row.text(8));
    TRY_ASSIGN(packet, row.int64(0));
    TRY_ASSIGN(from, row.int64(1));
    TRY_ASSIGN(to, row.int64(2));
    TRY_ASSIGN(channel, row.int64(3));
    TRY_ASSIGN(port, row.int64(4));
    TRY_ASSIGN(time, row.int64(5));
    TRY_ASSIGN(hop_limit, row.int64(6));
    TRY_ASSIGN(pki, row.int64(7));
    // Checked before the cast to int32, which would otherwise quietly change a larger value.
    if (port < std::numeric_limits<std::int32_t>::min() || port > std::numeric_limits<std::int32_t>::max())
        return fail(fmt::format("Stored port {} is out of range", port));
    d.packet_id = u32(packet);
    d.from_node = u32(from);
    d.to_node = u32(to);
    d.channel = u32(channel);
    d.port = static_cast<std::int32_t>(port);
    d.time = time;
    d.hop_limit = u32(hop_limit);
    d.pki = pki != 0;
    // Events that cannot be read do not fail the row: the delivery comes back with an empty list,
    // which tally_deliveries counts as waiting.
    if (auto list = read_delivery_events(events)) d.events = std::move(*list);
    return d;
}

json serialize_stored_delivery(const StoredDelivery& d) {
    json events = json::array();
    for (const auto& e : d.events) events.push_back(event_json<json>(e));
    return json{{"channel", d.channel}, {"events", std::move(events)}, {"fromNode", d.from_node},
                {"hopLimit", d.hop_limit}, {"packetId", d.packet_id}, {"pki", d.pki},
                {"port", d.port}, {"time", d.time}, {"toNode", d.to_node}};
}

// Every delivery counted in sent lands in exactly one of confirmed, failed, unconfirmed or
// waiting, so these four add up to sent. Broadcasts are left out altogether.
Tally tally_deliveries(const std::vector<StoredDelivery>& deliveries) {
    Tally t;
    for (const auto& d : deliveries) {
        if (d.to_node == meshtastic::broadcast_address) continue;
        ++t.sent;
        if (d.events.empty()) {
            ++t.waiting;
            continue;
        }
        // Tested before failures, so one confirmed event outweighs any error, whether that came
        // earlier or later.
        if (has_kind(d, "confirmed")) {
            ++t.confirmed;
            continue;
        }
        const Event* failure = nullptr;
        // Searched from the end, so the last recorded failure supplies the reason when there are
        // several.
        for (auto it = d.events.rbegin(); it != d.events.rend(); ++it) {
            if (it->kind == "sendFailed" || it->kind == "refused" || it->kind == "error") {
                failure = &*it;
                break;
            }
        }
        if (failure) {
            ++t.failed;
            // The code is the more specific reason; without one the kind stands in, so a refused
            // event with no code is counted under "refused".
            std::string reason = failure->code ? *failure->code : failure->kind;
            auto known = std::find_if(t.errors.begin(), t.errors.end(), [&](const auto& p) { return p.first == reason; });
            if (known != t.errors.end()) {
                ++known->second;
            } else {
                // New reasons go to the end, so the list is in order of first appearance, not
                // sorted by count.
                t.errors.emplace_back(std::move(reason), 1);
            }
            continue;
        }
        if (has_kind(d, "noConfirmation")) {
            ++t.unconfirmed;
        } else {
            ++t.waiting;
        }
    }
    return t;
}

nlohmann::ordered_json tally_json(const Tally& tally) {
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    // Each reason becomes a two-element array, such as ["refused", 2], so the order of the list is
    // kept.
    for (const auto& [reason, count] : tally.errors) errors.push_back({reason, count});
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["sent"] = tally.sent;
    j["confirmed"] = tally.confirmed;
    j["unconfirmed"] = tally.unconfirmed;
    j["failed"] = tally.failed;
    j["waiting"] = tally.waiting;
    j["errors"] = std::move(errors);
    return j;
}

// Store methods over `deliveries`.

Status Store::insert_delivery(const StoredDelivery& d) {
    // Done before taking the lock, as it needs nothing from the database.
    const auto events = serialize_delivery_events(d.events);
    {
        std::lock_guard lock(mu_);
        Recording recording(*this);
        // Never OR REPLACE: a packet id met again must not overwrite an older packet's record.
        TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, "INSERT INTO deliveries(packet_id, from_node, to_node, "
                                                 "channel, port, time, hop_limit, pki, events) VALUES (?1, ?2, ?3, "
                                                 "?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(packet_id) DO NOTHING"));
        // Widening to 64 bits keeps ids above 2147483647 positive in SQLite, and the cast in
        // read_stored_delivery gives the same 32-bit value back.
        TRY(stmt.bind(1, std::int64_t{d.packet_id}));
        TRY(stmt.bind(2, std::int64_t{d.from_node}));
        TRY(stmt.bind(3, std::int64_t{d.to_node}));
        TRY(stmt.bind(4, std::int64_t{d.channel}));
        TRY(stmt.bind(5, std::int64_t{d.port}));
        TRY(stmt.bind(6, d.time));
        TRY(stmt.bind(7, std::int64_t{d.hop_limit}));
        TRY(stmt.bind(8, std::int64_t{d.pki}));
        TRY(stmt.bind(9, std::string_view(events)));
        TRY(stmt.run());
        // A conflict makes the insert do nothing without an error, so the change count is what
        // reveals that the id was taken. It is read under the same lock, before another statement
        // can alter it.
        if (db_.changes() == 0)
            return fail(fmt::format("A delivery with packet id {} is already recorded", d.packet_id));
    }
    sync_journal();
    mark_dirty();
    return {};
}

namespace {

// Both callers hold mu_ while this runs. An unknown packet id is an empty optional, while a failed
// query or an unreadable column is an error.
Result<std::optional<StoredDelivery>> select_delivery(sql::Db& db, std::uint32_t packet_id) {
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db, fmt::format("SELECT {} FROM deliveries WHERE packet_id = ?1",
                                                        delivery_columns)));
    TRY(stmt.bind(1, std::int64_t{packet_id}));
    TRY_ASSIGN(found, stmt.step());
    if (!found) return std::optional<StoredDelivery>();
    TRY_ASSIGN(d, read_stored_delivery(stmt));
    return std::optional<StoredDelivery>(std::move(d));
}

// Two absent values count as equal; an absent and a present one do not.
bool same_optional(const auto& a, const auto& b) { return a.has_value() == b.has_value() && (!a || *a == *b); }

// Time, hops and signal values are not compared, so a second relayHeard from the same relay with
// another snr is a duplicate, but one from a different relay is not. Kinds outside the list, such
// as sendFailed and refused, may repeat.
bool is_duplicate(const std::vector<Event>& events, const Event& e) {
    static constexpr std::string_view once[] = {"error", "repeated", "confirmed", "relayHeard", "noConfirmation"};
    if (std::find(std::begin(once), std::end(once), e.kind) == std::end(once)) return false;
    for (const auto& old : events)
        if (old.kind == e.kind && same_optional(old.by, e.by) && same_optional(old.code, e.code) &&
            same_optional(old.relay, e.relay))
            return true;
    return false;
}

}  // namespace

// Gives an empty optional for an unknown packet, otherwise the delivery as it now stands; appended
// is set to true only once the update has run.
Result<std::optional<DeliveryAppend>> Store::append_delivery_event(std::uint32_t packet_id, const Event& event) {
    DeliveryAppend out;
    {
        // Held from the read to the update, because the whole list is written back: an append
        // slipping in between would be lost.
        std::lock_guard lock(mu_);
        Recording recording(*this);
        TRY_ASSIGN(row, select_delivery(db_, packet_id));
        if (!row) return std::optional<DeliveryAppend>();
        out.delivery = std::move(*row);
        // Nothing was changed, so this returns without the journal and dirty steps.
        if (is_duplicate(out.delivery.events, event)) return std::optional<DeliveryAppend>(std::move(out));
        auto events = out.delivery.events;
        events.push_back(event);
        const auto text = serialize_delivery_events(events);
        TRY_ASSIGN(update, sql::Stmt::prepare(db_, "UPDATE deliveries SET events = ?1 WHERE packet_id = ?2"));
        TRY(update.bind(1, std::string_view(text)));
        TRY(update.bind(2, std::int64_t{packet_id}));
        TRY(update.run());
        out.delivery.events = std::move(events);
        out.appended = true;
    }
    sync_journal();
    mark_dirty();
    return std::optional<DeliveryAppend>(std::move(out));
}

Result<std::optional<StoredDelivery>> Store::delivery(std::uint32_t packet_id) {
    std::lock_guard lock(mu_);
    return select_delivery(db_, packet_id);
}

// Newest first, with `since` itself included. A single row that cannot be read fails the whole
// call instead of being skipped.
Result<std::vector<StoredDelivery>> Store::delivery_history(std::optional<std::uint32_t> to, std::int64_t since,
                                                            std::uint32_t limit) {
    std::lock_guard lock(mu_);
    TRY_ASSIGN(stmt, sql::Stmt::prepare(db_, fmt::format("SELECT {} FROM deliveries WHERE time >= ?1 AND (?2 IS NULL "
                                                         "OR to_node = ?2) ORDER BY time DESC LIMIT ?3",
                                                         delivery_columns)));
    TRY(stmt.bind(1, since));
    // Without a destination ?2 is null, and the query's IS NULL test then lets every to_node
    // through, so one statement serves both cases.
    TRY(stmt.bind(2, to ? std::optional<std::int64_t>(*to) : std::nullopt));
    TRY(stmt.bind(3, std::int64_t{limit}));
    std::vector<StoredDelivery> out;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) return out;
        TRY_ASSIGN(d, read_stored_delivery(stmt));
        out.push_back(std::move(d));
    }
}

}  // namespace zorvi::store
