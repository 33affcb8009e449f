/*
 * Maps a channel-key word to the key's bytes: the fixed words and "simpleN" are handled first, and
 * other text goes through the general setting reader, where only a bytes value is accepted.
 */
#include "script/schema/channel_key.hpp"

#include <variant>

#include "script/schema/integer_parse.hpp"
#include "script/schema/setting_value.hpp"
#include "vault/storage_key.hpp"

namespace zorvi::script {

Result<meshtastic::Bytes> parse_psk(std::string_view text) {
    if (text == "none") return meshtastic::Bytes{0x00};
    if (text == "random") {
        const auto key = vault::new_storage_key();
        return meshtastic::Bytes(key.begin(), key.end());
    }
    if (text == "default") return meshtastic::Bytes{0x01};
    if (text.starts_with("simple")) {
        const auto n = parse_integer<std::uint8_t>(text.substr(6));
        // N must fit 8 bits, so "simple256" fails, as does "simple" without a number. "simple0"
        // gives 1, the same byte as "default".
        if (!n) return fail(n.error());
        // Variant 255 would wrap to "no encryption"; it stays at the last variant instead.
        return meshtastic::Bytes{static_cast<std::uint8_t>(*n == 255 ? 255 : *n + 1)};
    }
    // The parsed value is kept whole so that the failure message can print how the text was
    // understood.
    SettingValue value = parse_setting_value(text);
    if (auto* bytes = std::get_if<meshtastic::Bytes>(&value)) return std::move(*bytes);
    return fail("A key must be random, none, default, simpleN, base64:\u2026 or 0x\u2026, not " + printed_form(value));
}

}  // namespace zorvi::script
