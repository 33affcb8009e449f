/*
 * Translates routing error codes into a schema name, a few words or a full sentence, and names
 * back into codes, all from one constant table. Lookups scan the table from the start, and each
 * text function has its own fallback for a code without a row. A new code needs only a new row and
 * a larger array size here, but is_routing_failure keeps its own bit mask and must be changed
 * along with it.
 */
#include "radio/routing.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace zorvi::radio {
namespace {

struct Entry {
    std::uint32_t code;
    std::string_view name;
    std::string_view sentence;  // empty: told by the general template
    std::string_view words;     // a few words, for lists of reasons
};

// Codes 0-9 and 32-39 make the 18 rows. The size must match: with fewer rows the array would be
// padded with entries of code 0 and an empty name, and looking up an empty name would then give 0
// instead of none.
constexpr std::array<Entry, 18> kEntries{{
    {0, "NONE", "", "no error"},
    {1, "NO_ROUTE", "No route to that node", "no route"},
    {2, "GOT_NAK", "A radio on the way refused it", "refused on the way"},
    {3, "TIMEOUT", "Timed out waiting on the way", "timed out on the way"},
    {4, "NO_INTERFACE", "The radio has no way to transmit (is LoRa set up?)", "no way to transmit"},
    {5, "MAX_RETRANSMIT", "Nobody repeated it or answered, after every retry", "no answer after every retry"},
    {6, "NO_CHANNEL", "The receiving radio couldn't read it: no matching channel or key", "no matching channel or key"},
    {7, "TOO_LARGE", "Message too large", "too large"},
    {8, "NO_RESPONSE", "The node received the request but didn't respond", "no response"},
    {9, "DUTY_CYCLE_LIMIT", "Your radio hit its legal transmit-time limit; wait a bit", "transmit-time limit reached"},
    {32, "BAD_REQUEST", "The node rejected the request as invalid", "refused as invalid"},
    {33, "NOT_AUTHORIZED", "Not authorised: add this radio's public key to that node's admin keys", "not authorised"},
    {34, "PKI_FAILED", "Couldn't be decrypted: the keys don't match (re-flashed or reset radio?)", "keys don't match"},
    {35, "PKI_UNKNOWN_PUBKEY", "The receiving radio doesn't know your radio's key", "they don't know your key"},
    {36, "ADMIN_BAD_SESSION_KEY", "The admin session expired; try again", "admin session expired"},
    {37, "ADMIN_PUBLIC_KEY_UNAUTHORIZED", "That node doesn't list this radio's key as an admin", "not an admin there"},
    {38, "RATE_LIMIT_EXCEEDED", "Sending too fast: the radio dropped it", "sent too fast"},
    {39, "PKI_SEND_FAIL_PUBLIC_KEY", "", "no key to encrypt it with"},
}};

// The pointer leads into the static table, so it stays valid; null for a code between the two
// ranges, such as 10.
const Entry* find(std::uint32_t code) {
    for (const auto& e : kEntries)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

std::string routing_error_name(std::uint32_t code) {
    const auto* e = find(code);
    return e ? std::string(e->name) : std::string();
}

std::optional<std::uint32_t> routing_error_code(std::string_view name) {
    // The match is exact, including case: "TIMEOUT" gives 3, "timeout" gives none.
    for (const auto& e : kEntries)
        if (e.name == name) return e.code;
    return std::nullopt;
}

std::string routing_error_words(std::uint32_t code) {
    const auto* e = find(code);
    return e ? std::string(e->words) : fmt::format("error {}", code);
}

std::string routing_error_text(std::uint32_t code) {
    const auto* e = find(code);
    // Codes 0 and 39 have a row but no sentence, so 39 reads "The mesh reported
    // PKI_SEND_FAIL_PUBLIC_KEY", while 12, with no row, reads "The mesh reported error 12".
    if (e && !e->sentence.empty()) return std::string(e->sentence);
    // A code the schema does not name is told by its number.
    return fmt::format("The mesh reported {}", e ? std::string(e->name) : fmt::format("error {}", code));
}

std::string no_acknowledgement_text(std::chrono::milliseconds timeout) {
    // Integer division drops the fraction: 30000 ms reads "30s" and 2500 ms reads "2s".
    return fmt::format("No acknowledgement within {}s", timeout.count() / 1000);
}

}  // namespace zorvi::radio
