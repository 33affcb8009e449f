/*
 * Compares two saved diagnostic files, the user's own and the other person's, and can write the
 * result as JSON. The comparison first pairs the settings as rows of text, then adds findings in a
 * fixed order: identity, radio settings, firmware, keys, channels, reach, node list and messages.
 * Messages are matched in both directions by packet id, and the receiver's recording periods
 * decide whether a missing one counts as lost or unknown.
 */
#include "diagfile/compare.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <unordered_set>

#include "checks/radio_checks.hpp"

namespace zorvi::diagfile {
namespace {

using diagnostics::Finding;
using diagnostics::FindingLevel;

constexpr std::int64_t listening_margin_ms = 60'000;
constexpr std::int64_t old_file_ms = 172'800'000;
constexpr std::uint64_t full_node_list = 80;

std::string hex_id(std::uint32_t num) { return fmt::format("!{:08x}", num); }

Finding finding(std::string_view id, FindingLevel level, std::string title, std::string detail) {
    return diagnostics::new_finding_owned(id, level, title, std::move(detail));
}

// The shortest plain decimal that reads back as the same 32-bit float, never with an exponent.
std::string offset_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // 64 bytes hold any finite float in fixed form: the largest has 39 digits and the tiniest need
    // about 50 characters, so the result needs no error check.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::vector<CompareRow> rows_of(const RadioPart& m, const RadioPart& t) {
    const auto on_off = [](bool on) { return std::string(on ? "on" : "off"); };
    const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    const auto hz = [](float v) { return offset_text(v) + " Hz"; };
    // compare_diag_files takes the first four rows, by position, as the ones that keep radios from
    // hearing each other, so they must stay in front, and a new row belongs after them unless that
    // loop changes too.
    std::vector<CompareRow> rows = {
        {"Region", m.region, t.region, true},
        {"Preset", m.preset, t.preset, true},
        {"Frequency slot", std::to_string(m.channel_num), std::to_string(t.channel_num), true},
        {"Frequency offset", hz(m.frequency_offset), hz(t.frequency_offset), true},
        {"Transmit", on_off(m.tx_enabled), on_off(t.tx_enabled), false},
        {"Hop limit", std::to_string(m.hop_limit), std::to_string(t.hop_limit), false},
        {"Firmware", m.firmware, t.firmware, false},
        {"Hardware", m.hw_model, t.hw_model, false},
        {"Role", m.role, t.role, false},
        {"Relaying", m.rebroadcast, t.rebroadcast, false},
        {"Licensed (no encryption)", flag(m.licensed), flag(t.licensed), false},
        {"Nodes in the list", std::to_string(m.node_count), std::to_string(t.node_count), false},
    };
    // Rows are compared as the text shown, so what looks equal to the reader is equal.
    for (auto& r : rows) r.same = r.mine == r.theirs;
    return rows;
}

// Called for a row that differs, so at most one side is "UNSET" and can be named: mine "UNSET"
// against "EU_868" blames my radio. Two unset regions make equal rows and don't come here.
Finding air_finding(const CompareRow& row, std::string_view mine, std::string_view theirs) {
    if (row.label == "Region" && (row.mine == "UNSET" || row.theirs == "UNSET"))
        return finding("air-Region", FindingLevel::problem,
                       fmt::format("{}'s radio has no region set", row.mine == "UNSET" ? mine : theirs),
                       "A radio without a LoRa region doesn't transmit. Set the region you're in (Radio settings "
                       "\u2192 LoRa); both radios need the same one.");
    return finding(fmt::format("air-{}", row.label), FindingLevel::problem,
                   fmt::format("{} differs: {} vs {}", row.label, row.mine, row.theirs),
                   "Radios must use the same region, preset, frequency slot and offset to hear each other at all. "
                   "Change one radio to match the other (Radio settings \u2192 LoRa).");
}

bool before_2_5(const std::vector<std::uint64_t>& v) { return v[0] < 2 || (v[0] == 2 && v[1] < 5); }

std::optional<Finding> firmware_finding(const File& mine, const File& theirs, std::string_view my_name,
                                        std::string_view their_name) {
    const auto a = checks::version_numbers(mine.radio.firmware);
    const auto b = checks::version_numbers(theirs.radio.firmware);
    if (a.size() < 2 || b.size() < 2) return std::nullopt;
    if (before_2_5(a) != before_2_5(b))
        return finding("firmware", FindingLevel::problem, "Only one radio has end-to-end encrypted messages",
                       fmt::format("{} is on firmware {} and {} on {}. Before 2.5, direct messages aren't end-to-end "
                                   "encrypted and key problems go unreported; update the older one.",
                                   my_name, mine.radio.firmware, their_name, theirs.radio.firmware));
    // The numbers are unsigned, so the smaller is taken from the larger to avoid wrapping. 2.5
    // against 2.7 gives 2 and a warning, 2.6 against 2.7 gives 1 and nothing; a different major
    // number gives no warning here either.
    const auto gap = a[1] > b[1] ? a[1] - b[1] : b[1] - a[1];
    if (a[0] == b[0] && gap >= 2)
        return finding("firmware", FindingLevel::warn, "Firmware versions far apart",
                       fmt::format("{} vs {}. Routing changed between these versions (next-hop routing came in 2.6); "
                                   "update the older one if messages fail.",
                                   mine.radio.firmware, theirs.radio.firmware));
    return std::nullopt;
}

// The first 8 characters and an ellipsis, which a shorter key gets too.
std::string short_key(std::string_view key) {
    std::size_t end = 0;
    for (int chars = 0; end < key.size() && chars < 8; ++chars) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are taken along with its
        // first byte; cutting between them would leave broken text. Eight two-byte characters keep
        // 16 bytes.
        ++end;
        while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(key.substr(0, end)) + "\u2026";
}

// Goes through my channels and takes the first of theirs with the same key id and name as shared.
// Failing that, the same name with another key is a problem of its own. A channel only they have
// brings no finding.
void channel_findings(const File& mine, const File& theirs, std::vector<Finding>& out) {
    const auto none = [] {
        return finding("shared", FindingLevel::warn, "No channel in common",
                       "Without a shared channel, direct messages only work end to end encrypted (both radios need "
                       "each other's keys).");
    };
    if (mine.channels.empty() || theirs.channels.empty()) {
        out.push_back(none());
        return;
    }
    std::vector<std::string> shared;
    for (const auto& m : mine.channels) {
        auto same = std::find_if(theirs.channels.begin(), theirs.channels.end(),
                                 [&](const ChannelPart& t) { return t.key_id == m.key_id && t.name == m.name; });
        if (same != theirs.channels.end()) {
            shared.push_back(fmt::format("{} (your {}, their {})", m.name.empty() ? "unnamed" : m.name, m.index,
                                         same->index));
            continue;
        }
        // Two unnamed channels with different keys have nothing to suggest they were meant to be
        // the same.
        if (m.name.empty()) continue;
        auto named = std::find_if(theirs.channels.begin(), theirs.channels.end(),
                                  [&](const ChannelPart& t) { return t.name == m.name; });
        if (named == theirs.channels.end()) continue;
        out.push_back(finding(fmt::format("chan-{}", m.name), FindingLevel::problem,
                              fmt::format("Channel \"{}\" has different keys", m.name),
                              fmt::format("Same name, but your key fingerprint is {} and theirs is {}: you can't read "
                                          "each other's messages there.",
                                          m.key_id, named->key_id)));
    }
    // Findings about differing keys may already be in out; they don't count as sharing.
    if (shared.empty()) {
        out.push_back(none());
        return;
    }
    out.push_back(finding("shared", FindingLevel::ok, "Channels you share", fmt::format("{}", fmt::join(shared, ", "))));
}

// Their file's numbers may be anything: sums stop at the ends of the range instead of wrapping.
std::int64_t plus(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // Overflow needs both numbers on the same side of zero, so the sign of b tells which end was
    // passed: INT64_MAX plus 60000 stays INT64_MAX.
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}

// The receiver's recording windows with their margins, sorted and merged, so that each sent
// message is looked up in logarithmic time however long their file's lists are.
class RecordingWindows {
public:
    explicit RecordingWindows(const File& receiver) : since_(receiver.since) {
        for (const auto& [start, end] : receiver.listening) {
            // A period from 100000 to 200000 becomes 40000 to 260000. One whose end lies more than
            // two minutes before its start is still reversed after widening and is dropped.
            const auto lo = plus(start, -listening_margin_ms), hi = plus(end, listening_margin_ms);
            if (lo <= hi) windows_.emplace_back(lo, hi);
        }
        std::sort(windows_.begin(), windows_.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        // Sorted by start, a window can only touch the last merged one. The larger end is kept
        // because a window may lie inside it: 0-100 and 50-80 remain 0-100.
        for (const auto& w : windows_) {
            if (!merged.empty() && w.first <= merged.back().second) merged.back().second = std::max(merged.back().second, w.second);
            else merged.push_back(w);
        }
        windows_ = std::move(merged);
    }

    bool recording_at(std::int64_t time) const {
        // Before its window the receiver kept no record at all, whatever its periods say.
        if (time < since_) return false;
        // Finds the first window that starts after time; as windows don't overlap, just the one
        // before it can hold time. With 10-20 and 40-50, time 45 is inside the second, while 30 is
        // past the end of the first. The begin() check keeps prev() from being used on an empty
        // list or for a time before the first window.
        auto after = std::upper_bound(windows_.begin(), windows_.end(), time,
                                      [](std::int64_t t, const auto& w) { return t < w.first; });
        return after != windows_.begin() && time <= std::prev(after)->second;
    }

private:
    std::int64_t since_;
    // Sorted by start and without overlaps once constructed, both ends included; recording_at
    // depends on it.
    std::vector<std::pair<std::int64_t, std::int64_t>> windows_;
};

bool older_than(std::int64_t mine, std::int64_t theirs, std::int64_t limit) {
    std::int64_t diff = 0;
    // On overflow the real difference is beyond the range: hugely positive when theirs is
    // negative, so older, otherwise hugely negative. A difference of exactly limit isn't older.
    if (__builtin_sub_overflow(mine, theirs, &diff)) return theirs < 0;
    return diff > limit;
}

}  // namespace

std::string display_name(const File& file) { return file.radio.name.empty() ? hex_id(file.radio.num) : file.radio.name; }

// Judges the key that a's radio holds for b against the one b's radio uses now. The order of the
// checks matters: a missing key on b's own radio comes before a's lack of it, and both before a
// mismatch, so an empty key is never reported as an old one.
std::optional<Finding> key_finding(std::string_view id, std::string_view a, std::string_view b,
                                   const std::optional<std::string>& held, std::string_view actual) {
    // Not set means the file has no section about the other radio, so nothing can be said; an
    // empty string is a known lack of the key.
    if (!held) return std::nullopt;
    if (actual.empty())
        return finding(id, FindingLevel::problem, fmt::format("{}'s radio has no key", b),
                       fmt::format("Without a key nobody can send {} end-to-end encrypted direct messages. Generate "
                                   "one on {}'s radio (Radio settings \u2192 Security).",
                                   b, b));
    if (held->empty())
        return finding(id, FindingLevel::problem, fmt::format("{}'s radio doesn't have {}'s key", a, b),
                       fmt::format("Messages from {} to {} can't be encrypted for {}. Exchange keys (Diagnostics "
                                   "\u2192 this node \u2192 Exchange keys), and favourite each other so the key isn't "
                                   "dropped.",
                                   a, b, b));
    if (*held != actual)
        return finding(id, FindingLevel::problem, fmt::format("{}'s radio has an old key for {}", a, b),
                       fmt::format("{} holds {} but {}'s radio now uses {}: {}'s radio was re-flashed or reset. {}'s "
                                   "radio must forget the old one: accept the new key, or remove {} from the node "
                                   "list and exchange keys again.",
                                   a, short_key(*held), b, short_key(actual), b, a, b));
    return finding(id, FindingLevel::ok, fmt::format("{}'s radio has {}'s current key", a, b), "");
}

std::optional<Finding> match_messages(std::string_view direction, const std::vector<Sent>& sent, const File& receiver,
                                      std::string_view receiver_name, std::string_view sender_name,
                                      std::vector<CompareMessage>& out) {
    // judged is arrived plus lost, unconfirmed is a part of arrived, and unknown stays out of the
    // ratio. Five sent, three received with one of them unconfirmed, one missing while recording
    // and one missing outside it: "3 of 4", level warn.
    std::uint32_t judged = 0, arrived = 0, unconfirmed = 0, lost = 0, unknown = 0;
    std::unordered_set<std::uint32_t> received;
    for (const auto& r : receiver.received) received.insert(r.packet_id);
    const RecordingWindows windows(receiver);
    for (const auto& s : sent) {
        CompareMessage m{std::string(direction), s.packet_id, s.time, s.outcome, std::nullopt};
        const bool recorded = received.contains(s.packet_id);
        if (recorded) {
            m.arrived = true;
            ++judged, ++arrived;
            if (s.outcome != "confirmed") ++unconfirmed;
        } else if (s.outcome == "confirmed") {
            // The sender's confirmation counts as arrival even when the receiver's file has no
            // record of the message.
            m.arrived = true;
            ++judged, ++arrived;
        } else if (windows.recording_at(s.time)) {
            m.arrived = false;
            ++judged, ++lost;
        } else {
            // arrived stays unset here, and comparison_json writes it as null.
            ++unknown;
        }
        out.push_back(std::move(m));
    }
    const auto id = fmt::format("match-{}", direction);
    if (sent.empty()) return std::nullopt;
    if (judged == 0)
        return finding(id, FindingLevel::info,
                       fmt::format("Can't tell whether {}'s {} messages reached {}", sender_name, unknown, receiver_name),
                       fmt::format("{}'s Zorvi wasn't connected to their radio when they were sent, so it couldn't "
                                   "note them. Keep Zorvi connected on both sides while testing.",
                                   receiver_name));
    std::string detail;
    if (lost > 0) detail += fmt::format("{} never arrived: lost on the way there. ", lost);
    if (unconfirmed > 0)
        detail += fmt::format("{} arrived but {}'s radio never got the confirmation: the answers were lost on the way "
                              "back. So \"not confirmed\" doesn't always mean \"not delivered\"; the return path is "
                              "the weak one. ",
                              unconfirmed, sender_name);
    if (unknown > 0)
        detail += fmt::format("{} more were sent while {}'s Zorvi wasn't connected, so there's no telling.", unknown,
                              receiver_name);
    // Unknown messages add to the text but don't lower the level.
    return finding(id, lost > 0 || unconfirmed > 0 ? FindingLevel::warn : FindingLevel::ok,
                   fmt::format("{} of {} messages from {} reached {}", arrived, judged, sender_name, receiver_name),
                   std::move(detail));
}

DiagComparison compare_diag_files(const File& mine, const File& theirs) {
    DiagComparison c;
    c.mine = display_name(mine);
    c.theirs = display_name(theirs);
    c.rows = rows_of(mine.radio, theirs.radio);
    auto& out = c.findings;

    if (theirs.radio.num == mine.radio.num)
        out.push_back(finding("self", FindingLevel::problem, "That's your own file", "Open the file the other person saved."));
    if (theirs.about && theirs.about->num != mine.radio.num)
        out.push_back(finding("otherRadio", FindingLevel::warn, "Their file is about a different radio",
                              fmt::format("It was saved about {}, not your radio ({}).", hex_id(theirs.about->num),
                                          hex_id(mine.radio.num))));
    for (std::size_t i = 0; i < 4; ++i)
        if (!c.rows[i].same) out.push_back(air_finding(c.rows[i], c.mine, c.theirs));
    if (!theirs.radio.tx_enabled)
        out.push_back(finding("theirTx", FindingLevel::problem,
                              fmt::format("{}'s radio has transmitting turned off", c.theirs),
                              "It can hear you but never answers or sends anything."));
    if (auto f = firmware_finding(mine, theirs, c.mine, c.theirs)) out.push_back(std::move(*f));
    // A licensed radio works without encryption, so key findings would mislead when either side is
    // one.
    if (!mine.radio.licensed && !theirs.radio.licensed) {
        const auto held = [](const File& f) {
            return f.about ? std::optional<std::string>(f.about->key_i_have) : std::nullopt;
        };
        // The first call asks about my key as held in their file, the second about their key as
        // held in mine; names, holder and actual key swap together.
        if (auto f = key_finding("keyTheyHave", c.theirs, c.mine, held(theirs), mine.radio.public_key))
            out.push_back(std::move(*f));
        if (auto f = key_finding("keyIHave", c.mine, c.theirs, held(mine), theirs.radio.public_key))
            out.push_back(std::move(*f));
        // Two empty keys are equal as well, but they mean missing keys, not a shared one.
        if (!mine.radio.public_key.empty() && mine.radio.public_key == theirs.radio.public_key)
            out.push_back(finding("sameKey", FindingLevel::problem, "Both radios have the same key",
                                  "They were restored from the same backup. Give one a new key."));
    }
    channel_findings(mine, theirs, out);
    if (mine.about && mine.about->hops_away) {
        const auto hops = *mine.about->hops_away;
        // The distance comes from my file alone but is held against both limits: 4 hops with
        // limits 3 and 5 is a problem because one direction falls short.
        if (hops > mine.radio.hop_limit || hops > theirs.radio.hop_limit)
            out.push_back(finding("hops", FindingLevel::problem, fmt::format("You're {} hops apart", hops),
                                  fmt::format("But the hop limits are {} (yours) and {} (theirs): messages run out of "
                                              "hops before arriving. Raise the lower one.",
                                              mine.radio.hop_limit, theirs.radio.hop_limit)));
    }
    if (theirs.radio.node_count >= full_node_list && !(theirs.about && theirs.about->favorite))
        out.push_back(finding("theirList", FindingLevel::warn, fmt::format("{}'s node list is full", c.theirs),
                              fmt::format("Their radio knows {} nodes and hasn't favourited you, so it may drop your "
                                          "key when busy. Ask them to favourite you.",
                                          theirs.radio.node_count)));
    // Both calls append to c.messages, first mine, then theirs; the arguments swap so that the
    // receiver's file is the one searched.
    if (auto f = match_messages("out", mine.sent, theirs, c.theirs, c.mine, c.messages)) out.push_back(std::move(*f));
    if (auto f = match_messages("in", theirs.sent, mine, c.mine, c.theirs, c.messages)) out.push_back(std::move(*f));
    if (mine.sent.empty() && theirs.sent.empty())
        out.push_back(finding("noMessages", FindingLevel::info, "No messages between you in either file",
                              "Send each other a few messages (or run a connection test), then save the files again."));
    if (older_than(mine.created, theirs.created, old_file_ms))
        out.push_back(finding("old", FindingLevel::info, "Their file is a few days old",
                              "Settings and keys may have changed since. Ask for a fresh one."));
    // Mixes both directions by time. Being stable, the sort keeps mine ahead of theirs at equal
    // times, and the file's order within a direction.
    std::stable_sort(c.messages.begin(), c.messages.end(),
                     [](const CompareMessage& a, const CompareMessage& b) { return a.time < b.time; });
    return c;
}

std::string comparison_json(const DiagComparison& c) {
    // Quotes and escapes a value; bytes that aren't valid UTF-8 are replaced, since text from a
    // file could otherwise make dump() throw.
    const auto text = [](std::string_view s) {
        return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string out = "{\"mine\":" + text(c.mine) + ",\"theirs\":" + text(c.theirs) + ",\"rows\":[";
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const auto& r = c.rows[i];
        if (i) out += ',';
        out += fmt::format("{{\"label\":{},\"mine\":{},\"theirs\":{},\"mustMatch\":{},\"same\":{}}}", text(r.label),
                           text(r.mine), text(r.theirs), flag(r.must_match), flag(r.same));
    }
    out += "],\"findings\":";
    diagnostics::write_findings_json(c.findings, out);
    out += ",\"messages\":[";
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
        const auto& m = c.messages[i];
        if (i) out += ',';
        out += fmt::format("{{\"direction\":{},\"packetId\":{},\"time\":{},\"senderSaw\":{},\"arrived\":{}}}",
                           text(m.direction), m.packet_id, m.time, text(m.sender_saw),
                           m.arrived ? flag(*m.arrived) : "null");
    }
    out += "]}";
    return out;
}

}  // namespace zorvi::diagfile
