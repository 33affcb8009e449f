/*
 * Collects what one radio knows about its direct messages with one other node and turns it into
 * JSON text on disk. build_diag_file takes a snapshot of the radio, gathers facts, and lets the
 * small part helpers fill a File; the history then adds deliveries, receipts and listening periods
 * for one time window. Storage and gathering errors end the build early, so a caller gets a
 * complete File or an error. Saving is a separate step: save_diag_file asks diag_file_text for the
 * text, which comes from file_json.
 */
#include "diagfile/diag_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "checks/node_checks.hpp"
#include "checks/radio_checks.hpp"
#include "meshtastic/channel.json.hpp"
#include "meshtastic/config.json.hpp"
#include "meshtastic/hardware_model.hpp"
#include "meshtastic/json/base64.hpp"
#include "meshtastic/json/rules.hpp"
#include "store/stored_message.hpp"
#include "util/atomic_file.hpp"

namespace zorvi::diagfile {
namespace {

namespace tables = meshtastic::json_tables;
using Json = nlohmann::ordered_json;

constexpr std::int64_t day_ms = 86'400'000;
// Limit handed to delivery_history. Broadcast rows are dropped only after that call, so the file
// may list fewer messages than the query returned.
constexpr std::uint32_t sent_rows = 1000;
constexpr std::uint32_t broadcast = 0xFFFFFFFF;

// A number the table doesn't know becomes empty text, so a value from a newer schema doesn't stop
// the file; the number itself is lost.
std::string schema_name(const meshtastic::json::EnumTable& table, std::int32_t n) {
    const auto* name = table.name_of(n);
    return name ? std::string(*name) : std::string();
}

std::string base64_of(const meshtastic::Bytes& bytes) { return bytes.empty() ? std::string() : meshtastic::json::base64(bytes); }

// Starts from the defaults and overwrites only what the snapshot holds. Without my_info the number
// stays 0 and the name empty, though the config sections are still read.
RadioPart radio_part(const radio::RadioState& state) {
    RadioPart r;
    if (state.my_info) {
        r.num = state.my_info->my_node_num;
        if (auto it = state.nodes.find(r.num); it != state.nodes.end() && it->second.user) {
            const auto& user = *it->second.user;
            r.name = user.long_name;
            r.licensed = user.is_licensed;
            r.public_key = base64_of(user.public_key);
            // A model number outside the known enum leaves hw_model empty.
            if (meshtastic::hardware_model_from_i32(user.hw_model)) r.hw_model = meshtastic::hardware_model_name(user.hw_model);
        }
    }
    if (state.metadata) r.firmware = state.metadata->firmware_version;
    for (const auto& section : state.config) {
        if (const auto* device = section.payload_variant.device()) {
            r.role = schema_name(tables::kmeshtastic_Config_DeviceConfig_Role, device->role);
            r.rebroadcast = schema_name(tables::kmeshtastic_Config_DeviceConfig_RebroadcastMode, device->rebroadcast_mode);
        } else if (const auto* lora = section.payload_variant.lora()) {
            r.region = schema_name(tables::kmeshtastic_Config_LoRaConfig_RegionCode, lora->region);
            // With a preset the name is enough. Without one the three modem values are spelled
            // out, so bandwidth 250, spread factor 11 and coding rate 5 give "custom bw250 sf11
            // cr5".
            r.preset = lora->use_preset
                           ? schema_name(tables::kmeshtastic_Config_LoRaConfig_ModemPreset, lora->modem_preset)
                           : fmt::format("custom bw{} sf{} cr{}", lora->bandwidth, lora->spread_factor, lora->coding_rate);
            r.channel_num = lora->channel_num;
            r.frequency_offset = lora->frequency_offset;
            r.hop_limit = lora->hop_limit;
            r.tx_enabled = lora->tx_enabled;
        } else if (const auto* security = section.payload_variant.security()) {
            // The own node's key wins; the section only fills in for a radio that lists no key there.
            if (r.public_key.empty()) r.public_key = base64_of(security->public_key);
        }
    }
    // Counts each entry in the node list, the radio's own included when it is listed.
    r.node_count = state.nodes.size();
    return r;
}

std::vector<ChannelPart> channel_parts(const radio::RadioState& state) {
    std::vector<ChannelPart> out;
    for (const auto& c : state.channels) {
        // Role 0 is a disabled slot in the Meshtastic schema. Skipping it means a position in the
        // result need not equal the channel's index, which is why the index is stored too.
        if (c.role == 0) continue;
        ChannelPart p;
        p.index = static_cast<std::uint32_t>(c.index);
        if (c.settings) p.name = c.settings->name;
        p.role = schema_name(tables::kmeshtastic_Channel_Role, c.role);
        // Only the fingerprint goes into the file, not the key. A channel without settings is
        // treated as one with an empty key and gives "none".
        p.key_id = key_fingerprint(c.settings ? c.settings->psk : meshtastic::Bytes{});
        out.push_back(std::move(p));
    }
    return out;
}

// The non-empty text at record.user.<name>; empty when anything on the way is missing or no text.
std::string user_text(const nlohmann::json& record, const char* name) {
    if (!record.is_object()) return {};
    auto user = record.find("user");
    if (user == record.end() || !user->is_object()) return {};
    auto v = user->find(name);
    return v != user->end() && v->is_string() ? v->get<std::string>() : std::string();
}

AboutPart about_part(const checks::NodeFacts& facts, std::uint32_t node) {
    AboutPart a;
    a.num = node;
    a.name = user_text(facts.node, "longName");
    a.key_i_have = user_text(facts.node, "publicKey");
    a.last_heard = facts.last_heard;
    a.key_changed = facts.key_changed;
    // Without a node record only the number, last_heard and key_changed carry information; hops
    // and SNR stay none, and favorite stays false.
    if (!facts.node.is_object()) return a;
    if (auto it = facts.node.find("hopsAway"); it != facts.node.end()) {
        // nlohmann tells unsigned from signed integers, and a non-negative value may be held as
        // either, so both are accepted. A negative or non-integer value leaves hops_away none.
        if (it->is_number_unsigned()) a.hops_away = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            a.hops_away = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    if (auto it = facts.node.find("snr"); it != facts.node.end() && it->is_number()) a.snr = it->get<double>();
    // Comparing with true instead of calling get<bool>() means a value of another type counts as
    // not favorite and doesn't throw.
    if (auto it = facts.node.find("isFavorite"); it != facts.node.end()) a.favorite = *it == true;
    return a;
}

// Boils a delivery's event list down to one outcome. The order of the tests decides: a
// confirmation beats a failure, and "noConfirmation" beats "repeated", wherever they stand in the
// list.
Sent sent_row(const store::StoredDelivery& d) {
    Sent s;
    s.packet_id = d.packet_id;
    s.time = d.time;
    s.pki = d.pki;
    const auto any = [&](std::string_view kind) {
        return std::any_of(d.events.begin(), d.events.end(), [&](const store::Event& e) { return e.kind == kind; });
    };
    // Searches from the back, so with several failures the code comes from the last one in the
    // list.
    const auto failure = std::find_if(d.events.rbegin(), d.events.rend(), [](const store::Event& e) {
        return e.kind == "error" || e.kind == "refused" || e.kind == "sendFailed";
    });
    if (failure != d.events.rend()) {
        // A confirmed message keeps its failure code: "error" followed by "confirmed" gives the
        // outcome "confirmed" together with the error's code.
        s.outcome = any("confirmed") ? "confirmed" : "failed";
        s.code = failure->code;
    } else if (any("confirmed")) {
        s.outcome = "confirmed";
    } else if (any("noConfirmation")) {
        s.outcome = "unconfirmed";
    } else if (any("repeated")) {
        s.outcome = "repeated";
    } else {
        // Also the result for an empty event list.
        s.outcome = "waiting";
    }
    return s;
}

// The shortest decimal of a 32-bit float, or null when it is not finite.
Json float32(float v) {
    const auto d = store::json_float(v);
    return d ? Json(*d) : Json(nullptr);
}

// JSON has no form for NaN or infinity.
Json float64(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <class T>
Json optional_value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// ordered_json keeps members in insertion order, so the order of these assignments is the order in
// the file. Missing optional values are written as null, so the members are the same in each file.
Json file_json(const File& f) {
    Json j;
    j["format"] = f.format;
    j["version"] = f.version;
    j["created"] = f.created;
    j["since"] = f.since;
    // ordered_json stores its members in a vector, and adding another member to j can move them.
    // References such as r and channels must therefore be finished with before the next new j[...]
    // entry.
    auto& r = j["radio"] = Json::object();
    r["num"] = f.radio.num;
    r["name"] = f.radio.name;
    r["firmware"] = f.radio.firmware;
    r["hwModel"] = f.radio.hw_model;
    r["role"] = f.radio.role;
    r["region"] = f.radio.region;
    r["preset"] = f.radio.preset;
    r["channelNum"] = f.radio.channel_num;
    r["frequencyOffset"] = float32(f.radio.frequency_offset);
    r["hopLimit"] = f.radio.hop_limit;
    r["txEnabled"] = f.radio.tx_enabled;
    r["rebroadcast"] = f.radio.rebroadcast;
    r["licensed"] = f.radio.licensed;
    r["publicKey"] = f.radio.public_key;
    r["nodeCount"] = f.radio.node_count;
    auto& channels = j["channels"] = Json::array();
    // A braced list whose items are all pairs starting with a string becomes a JSON object, so
    // each channel is pushed as one object.
    for (const auto& c : f.channels) channels.push_back({{"index", c.index}, {"name", c.name}, {"role", c.role}, {"keyId", c.key_id}});
    if (f.about) {
        const auto& a = *f.about;
        j["about"] = {{"num", a.num},
                      {"name", a.name},
                      {"keyIHave", a.key_i_have},
                      {"lastHeard", a.last_heard},
                      {"hopsAway", optional_value(a.hops_away)},
                      {"snr", a.snr ? float64(*a.snr) : Json(nullptr)},
                      {"favorite", a.favorite},
                      {"keyChanged", a.key_changed}};
    } else {
        j["about"] = nullptr;
    }
    auto& sent = j["sent"] = Json::array();
    for (const auto& s : f.sent)
        sent.push_back({{"packetId", s.packet_id}, {"time", s.time}, {"pki", s.pki}, {"outcome", s.outcome},
                        {"code", optional_value(s.code)}});
    auto& received = j["received"] = Json::array();
    for (const auto& x : f.received)
        received.push_back({{"packetId", x.packet_id}, {"time", x.time}, {"pki", x.pki},
                            {"snr", x.snr ? float32(*x.snr) : Json(nullptr)}, {"hops", optional_value(x.hops)}});
    auto& listening = j["listening"] = Json::array();
    for (const auto& [start, end] : f.listening) listening.push_back(Json::array({start, end}));
    // File holds plain nlohmann::json values, a different type from the ordered one built here, so
    // each is converted by way of its text.
    auto& checks = j["checks"] = Json::array();
    // Generic values keep their members sorted by name, as nlohmann's default object does.
    for (const auto& c : f.checks) checks.push_back(Json::parse(c.dump()));
    return j;
}

}  // namespace

std::int64_t window_start(std::int64_t created, std::uint32_t days) {
    // Clamping as a 64-bit value keeps the product from overflowing: 45 days become 30, or
    // 2,592,000,000 ms, which doesn't fit in 32 signed bits. 0 days become 1. With a created time
    // of 0 the start is negative.
    return created - std::clamp<std::int64_t>(days, 1, 30) * day_ms;
}

std::string key_fingerprint(const std::vector<std::uint8_t>& psk) {
    if (psk.empty()) return "none";
    // The byte is printed as a decimal number, so a key of the single byte 1 gives "default 1".
    if (psk.size() == 1) return fmt::format("default {}", psk[0]);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, psk.data(), psk.size());
    // Two radios with the same key get the same 8 hex digits. As only 4 of the 32 digest bytes are
    // kept, equal fingerprints strongly suggest equal keys but don't prove it.
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

// A coroutine: history and now_ms are taken by value so they live in its frame across suspensions,
// while session is a reference and must outlive the whole run.
asio::awaitable<Result<File>> build_diag_file(radio::Session& session, std::shared_ptr<store::Store> history,
                                              std::uint32_t node, std::uint32_t days,
                                              std::function<std::int64_t()> now_ms) {
    // The radio and channel parts come from this early snapshot, but the checks below use the
    // state inside radio_facts, gathered later, so the two can differ if the radio changes in
    // between.
    const auto state = co_await session.snapshot();
    File f;
    f.format = diag_format;
    f.version = diag_version;
    // A clock before 1970 counts as 0.
    f.created = std::max<std::int64_t>(now_ms(), 0);
    f.since = window_start(f.created, days);

    auto node_gathering = checks::gather_node_facts(session, history, node, now_ms);
    // An asio awaitable is move-only and can be awaited once, hence the std::move.
    auto node_facts = co_await std::move(node_gathering);
    if (!node_facts) co_return fail(node_facts.error());
    auto radio_gathering = checks::gather_radio_facts(session, history, now_ms);
    auto radio_facts = co_await std::move(radio_gathering);
    if (!radio_facts) co_return fail(radio_facts.error());

    f.radio = radio_part(state);
    f.channels = channel_parts(state);
    f.about = about_part(*node_facts, node);

    auto deliveries = history->delivery_history(node, f.since, sent_rows);
    if (!deliveries) co_return fail(deliveries.error());
    // Rows sent to the broadcast address went to everyone and are not direct messages to this
    // node.
    for (const auto& d : *deliveries)
        if (d.to_node != broadcast) f.sent.push_back(sent_row(d));

    auto receipts = history->receipts_since(node, f.since);
    if (!receipts) co_return fail(receipts.error());
    for (const auto& r : *receipts) f.received.push_back({r.packet_id, r.time, r.pki, r.snr, r.hops});

    // Reads the clock again, since the awaits above may have taken time; the upper bound can
    // therefore be later than f.created.
    auto periods = history->listening_periods(f.since, std::max<std::int64_t>(now_ms(), 0));
    if (!periods) co_return fail(periods.error());
    for (const auto& p : *periods) f.listening.emplace_back(p.start, p.end);

    // Flattens each finding into a JSON value with the same eight members, null where an optional
    // is empty.
    for (const auto& finding : checks::check_radio(radio_facts->state.config, radio_facts->facts)) {
        nlohmann::json c;
        c["id"] = finding.id;
        c["level"] = diagnostics::level_text(finding.level);
        c["title"] = finding.title;
        c["detail"] = finding.detail;
        c["fix"] = finding.fix ? nlohmann::json(*finding.fix) : nlohmann::json(nullptr);
        c["fixLabel"] = finding.fix_label ? nlohmann::json(*finding.fix_label) : nlohmann::json(nullptr);
        c["commands"] = finding.commands;
        c["link"] = finding.link ? nlohmann::json(*finding.link) : nlohmann::json(nullptr);
        f.checks.push_back(std::move(c));
    }
    co_return f;
}

std::string diag_file_text(const File& file) {
    // Non-ASCII characters are written as they are. Bytes that aren't valid UTF-8, as a name may
    // contain, become the replacement character here, where the default handler would throw.
    return file_json(file).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status save_diag_file(const std::filesystem::path& path, const File& file) {
    // The whole text is built before the disk is touched.
    const auto text = diag_file_text(file);
    // A hidden sibling of the chosen name, so no file of the user's own is ever taken as the spare.
    AtomicWriteOptions options;
    // For "logs/a.json" this is "logs/.a.json.saving". Staying in the same directory keeps both
    // names on one file system, which an atomic rename needs.
    options.temp = path.parent_path() / ("." + path.filename().string() + ".saving");
    return write_file_atomic(path, std::string_view(text), options);
}

}  // namespace zorvi::diagfile
