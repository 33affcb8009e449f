/*
 * Packs channels and LoRa settings into a one-line link and reads such a link back.
 * channel_set_url sorts and filters the channels, encodes them as a ChannelSet and puts the
 * base64url text after "#". parse_channel_link goes the other way and has a separate message for
 * text that isn't base64, bytes that don't decode and a set without channels.
 */
#include "backup/channel_link.hpp"

#include <algorithm>

#include "meshtastic/addresses.hpp"
#include "util/base64.hpp"

namespace zorvi::backup {
namespace {

using meshtastic::Channel;

// Unicode white space as UTF-8: ASCII blanks and line breaks, NEL, NBSP, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. Returns the length of the one at `at`, or 0.
std::size_t space_at(std::string_view s, std::size_t at) {
    // Past the end this gives 0, which matches no byte tested below, so a cut-off sequence isn't
    // taken for a space.
    const auto b = [&](std::size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
    const unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

std::string_view trim_space(std::string_view s) {
    for (std::size_t n; !s.empty() && (n = space_at(s, 0)) > 0;) s.remove_prefix(n);
    // Every white space sequence is at most 3 bytes; look back for one that ends the text.
    for (bool cut = true; cut && !s.empty();) {
        cut = false;
        // The match must be exactly n bytes long to end the text. For " x", n = 2 finds a 1-byte
        // space, so the x stays.
        for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
            if (space_at(s, s.size() - n) == n) {
                s.remove_suffix(n);
                cut = true;
                break;
            }
    }
    return s;
}

}  // namespace

std::string channel_set_url(const std::vector<Channel>& channels,
                            const std::optional<meshtastic::Config::LoRaConfig>& lora, bool include_secondaries) {
    // Sorting pointers leaves the caller's list in its order and copies no channels.
    std::vector<const Channel*> ordered;
    for (const auto& ch : channels) ordered.push_back(&ch);
    std::ranges::stable_sort(ordered, {}, [](const Channel* ch) { return ch->index; });

    meshtastic::ChannelSet set;
    for (const Channel* ch : ordered) {
        const bool kept =
            ch->role == Channel::Role::PRIMARY || (include_secondaries && ch->role == Channel::Role::SECONDARY);
        if (kept) set.settings.push_back(ch->settings.value_or(meshtastic::ChannelSettings{}));
    }
    set.lora_config = lora;
    const auto bytes = meshtastic::channel_set_encode(set);
    return std::string(meshtastic::link_site) + "/e/#" + base64url_encode(bytes);
}

Result<ParsedChannelLink> parse_channel_link(std::string_view text) {
    text = trim_space(text);
    ParsedChannelLink out;
    // Looked up in the whole text, since the query stands before the "#" that is cut off next.
    out.add = text.find("?add=true") != std::string_view::npos;

    auto part = text;
    if (auto hash = text.rfind('#'); hash != std::string_view::npos) part = text.substr(hash + 1);
    part = trim_space(part);

    // The URL-safe reading needs the padding gone, while the second try needs it, so `part` is
    // kept unchanged.
    auto unpadded = part;
    while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
    auto bytes = base64url_decode(unpadded);
    if (!bytes) bytes = base64_decode_padded(part);
    if (!bytes) return fail(channel_link_unreadable);

    auto set = meshtastic::channel_set_decode(*bytes);
    if (!set) return fail(channel_link_damaged);
    if (set->settings.empty()) return fail(channel_link_empty);
    out.channels = std::move(set->settings);
    out.lora = std::move(set->lora_config);
    return out;
}

}  // namespace zorvi::backup
