/*
 * Seals and opens whole buffers in memory with a passphrase. Writing draws a random file key,
 * wraps it under the scrypt key, authenticates the header with a key derived from the file key,
 * and encrypts the payload in 64 KiB chunks under a second derived key. Reading takes the same
 * path back: header lines, passphrase stanza, file key, header MAC, then the chunks in order, and
 * it returns plaintext only when every chunk has opened. Key derivation and randomness come in
 * through the options, and no state is kept between calls.
 */
#include "backup/age.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace zorvi::backup {
namespace {

using vault::SecretBytes;
using vault::SecretKey;

constexpr std::string_view salt_label = "age-encryption.org/v1/scrypt";
constexpr std::size_t file_key_size = 16;
constexpr std::size_t scrypt_salt_size = 16;
constexpr std::size_t payload_nonce_size = 16;
constexpr std::size_t chunk_size = 64 * 1024;
constexpr std::size_t tag_size = crypto_aead_chacha20poly1305_ietf_ABYTES;
// A body line of exactly this many columns means another follows; a shorter one, even an empty
// one, closes the body.
constexpr std::size_t body_columns = 64;

std::unexpected<AgeFailure> failed(AgeFailureKind kind, std::string reason) {
    return std::unexpected(AgeFailure{kind, std::move(reason)});
}

const unsigned char* u8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* u8(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

std::string b64(std::span<const std::byte> bytes) {
    // The encoded length counts the closing zero that libsodium writes: 16 bytes need 22
    // characters and so a string of 23, which the resize below cuts back to 22.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), u8(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Unpadded standard base64 in its one canonical spelling: what re-encodes to the same text.
std::optional<SecretBytes> unb64(std::string_view text) {
    // Rounded up by one byte: 43 characters give room for 33 bytes where 32 are needed, and an
    // empty text still gets a buffer that isn't empty.
    SecretBytes out(text.size() * 3 / 4 + 1);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character outside the alphabet and still
    // reports success, so the end has to be compared as well to refuse trailing text.
    if (sodium_base642bin(u8(out.data()), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    if (b64(std::span(out.data(), len)) != text) return std::nullopt;
    // Callers compare size() with the length they expect, so the spare room must not be part of
    // the result.
    SecretBytes exact = SecretBytes::copy_of(std::span(out.data(), len));
    return exact;
}

// HKDF-SHA-256 (extract then one expand block) over libsodium's HMAC.
SecretKey hkdf(std::span<const std::byte> ikm, std::span<const std::byte> salt, std::string_view info) {
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> prk{};
    // No salt is a salt of hash-length zeros (RFC 5869).
    const std::array<unsigned char, crypto_auth_hmacsha256_BYTES> zeros{};
    crypto_auth_hmacsha256_state st;
    if (salt.empty())
        crypto_auth_hmacsha256_init(&st, zeros.data(), zeros.size());
    else
        crypto_auth_hmacsha256_init(&st, u8(salt.data()), salt.size());
    crypto_auth_hmacsha256_update(&st, u8(ikm.data()), ikm.size());
    crypto_auth_hmacsha256_final(&st, prk.data());

    // The first expand block is the HMAC of the info text followed by the byte 1. Its 32 bytes
    // fill the key exactly, so no second block is needed.
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> okm{};
    const unsigned char one = 1;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(info.data()), info.size());
    crypto_auth_hmacsha256_update(&st, &one, 1);
    crypto_auth_hmacsha256_final(&st, okm.data());
    auto key = *SecretKey::from_bytes(std::as_bytes(std::span(okm)));
    // The key can be computed again from the extracted key or the HMAC state, so these are wiped
    // along with the output copy.
    sodium_memzero(prk.data(), prk.size());
    sodium_memzero(okm.data(), okm.size());
    sodium_memzero(&st, sizeof st);
    return key;
}

// The MAC key comes from the file key, so a reader can check the header only after unwrapping that
// key. Writer and reader must pass the same bytes: everything from the version line through the
// three dashes, without the space after them.
std::array<unsigned char, crypto_auth_hmacsha256_BYTES> header_mac(std::span<const std::byte> file_key,
                                                                    std::string_view header) {
    auto key = hkdf(file_key, {}, "header");
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), SecretKey::size);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(header.data()), header.size());
    crypto_auth_hmacsha256_final(&st, mac.data());
    sodium_memzero(&st, sizeof st);
    return mac;
}

// Counter 258 (0x0102) puts 2 in byte 10 and 1 in byte 9; bytes 0 to 2 stay zero. The last byte
// marks the final chunk, so a file cut at a chunk boundary doesn't open as a complete one.
std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> chunk_nonce(std::uint64_t counter,
                                                                                    bool last) {
    std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
    // An 11-byte big-endian counter; 64 bits of it are more than any file here reaches.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
    return nonce;
}

// The label is 28 characters, which the array size relies on: it fills bytes 0 to 27 and the
// random part bytes 28 to 43. The random part must hold at least 16 bytes, since its size isn't
// checked here.
std::array<std::byte, 28 + scrypt_salt_size> full_salt(std::span<const std::byte> random_part) {
    std::array<std::byte, 28 + scrypt_salt_size> salt{};
    std::memcpy(salt.data(), salt_label.data(), salt_label.size());
    std::memcpy(salt.data() + salt_label.size(), random_part.data(), scrypt_salt_size);
    return salt;
}

// A header cut into its lines; each line's text without the line end.
class Lines {
public:
    explicit Lines(std::span<const std::byte> data)
        : text_(reinterpret_cast<const char*>(data.data()), data.size()) {}
    // Text without a closing line feed doesn't count as a line. After the last header line has
    // been taken, pos() is the offset of the first payload byte. The lines are views into the
    // caller's data, which must outlive them.
    std::optional<std::string_view> next() {
        auto end = text_.find('\n', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        auto line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return line;
    }
    std::size_t pos() const { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct Stanza {
    std::vector<std::string_view> args;  // the type first
    SecretBytes body;
};

// Printable ASCII without the space. Refusing the empty argument is what rejects doubled, leading
// or trailing spaces, because split_args keeps the empty pieces they produce.
bool valid_arg(std::string_view arg) {
    return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) { return c >= 33 && c <= 126; });
}

// The result holds at least one piece, even for an empty text, so a stanza's args[0] can be read
// without a size check.
std::vector<std::string_view> split_args(std::string_view rest) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto sp = rest.find(' ', start);
        out.push_back(rest.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return out;
}

}  // namespace

// Only the prefix is compared: a first line with more text after the version passes here and is
// then refused by age_decrypt, which compares the whole line.
bool is_age_file(std::span<const std::byte> data) {
    return data.size() >= age_version_line.size() &&
           std::memcmp(data.data(), age_version_line.data(), age_version_line.size()) == 0;
}

// The cost is 2 to the power log_n, so the caller must bound it first. With r 8, a log_n of 18
// means 262144 rounds and 256 MiB of memory.
Result<SecretKey> age_scrypt(std::string_view passphrase, std::span<const std::byte> salt, unsigned log_n) {
    vault::init_crypto();
    std::array<unsigned char, SecretKey::size> out{};
    // An empty view may hold no pointer at all, which libsodium must never be given.
    const char* text = passphrase.empty() ? "" : passphrase.data();
    if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(text),
                                              passphrase.size(), u8(salt.data()), salt.size(),
                                              std::uint64_t{1} << log_n, 8, 1, out.data(), out.size()) != 0)
        return fail("The passphrase key could not be derived (not enough memory)");
    auto key = *SecretKey::from_bytes(std::as_bytes(std::span(out)));
    sodium_memzero(out.data(), out.size());
    return key;
}

Result<std::vector<std::byte>> age_encrypt(std::span<const std::byte> plaintext, std::string_view passphrase,
                                           const AgeOptions& options) {
    vault::init_crypto();
    if (options.work_factor < 1 || options.work_factor > 30) return fail("Unsupported scrypt work factor");
    SecretBytes file_key(file_key_size);
    options.random(file_key.bytes());
    std::array<std::byte, scrypt_salt_size> salt_random{};
    options.random(salt_random);

    auto wrap_key = options.derive(passphrase, full_salt(salt_random), options.work_factor);
    if (!wrap_key) return fail(wrap_key.error());
    std::array<std::byte, file_key_size + tag_size> wrapped{};
    // The wrap key depends on a freshly drawn salt and seals only this one file key, so a constant
    // nonce doesn't repeat under the same key.
    const std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> zero_nonce{};
    crypto_aead_chacha20poly1305_ietf_encrypt(u8(wrapped.data()), nullptr, u8(file_key.data()),
                                              file_key.size(), nullptr, 0, nullptr, zero_nonce.data(),
                                              wrap_key->data());

    std::string header(age_version_line);
    header += "\n-> scrypt " + b64(salt_random) + " " + std::to_string(options.work_factor) + "\n";
    header += b64(wrapped) + "\n---";  // 43 columns: a body of a single short line
    // The MAC is taken while the header ends in the dashes; the space and the MAC itself are added
    // afterwards. age_decrypt cuts its text at the same place.
    auto mac = header_mac(file_key.bytes(), header);
    header += " " + b64(std::as_bytes(std::span(mac))) + "\n";

    std::array<std::byte, payload_nonce_size> nonce{};
    options.random(nonce);
    auto payload_key = hkdf(file_key.bytes(), nonce, "payload");

    // 65536 bytes make one chunk and 65537 make two, so a full last chunk isn't followed by an
    // empty one, which the reader would refuse. Empty plaintext still gets one chunk, holding just
    // a tag.
    const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + chunk_size - 1) / chunk_size;
    std::vector<std::byte> out(header.size() + nonce.size() + plaintext.size() + chunks * tag_size);
    std::memcpy(out.data(), header.data(), header.size());
    std::memcpy(out.data() + header.size(), nonce.data(), nonce.size());
    std::byte* at = out.data() + header.size() + nonce.size();
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t off = i * chunk_size;
        const std::size_t len = std::min(chunk_size, plaintext.size() - off);
        // The final flag must be set on the last chunk and no other, since the reader works out
        // the same nonce from the chunk's position.
        auto n = chunk_nonce(i, i + 1 == chunks);
        crypto_aead_chacha20poly1305_ietf_encrypt(u8(at), nullptr, len ? u8(plaintext.data() + off) : nullptr, len,
                                                  nullptr, 0, nullptr, n.data(), payload_key.data());
        at += len + tag_size;
    }
    return out;
}

// The header's form and the work factor are checked before the derivation, so a malformed file is
// refused without paying for scrypt. The payload is opened only after the header MAC has matched.
std::expected<SecretBytes, AgeFailure> age_decrypt(std::span<const std::byte> file, std::string_view passphrase,
                                                   const AgeOptions& options) {
    using enum AgeFailureKind;
    vault::init_crypto();
    Lines lines(file);
    auto version = lines.next();
    if (!version || *version != age_version_line) return failed(header, "not an age v1 file");

    std::vector<Stanza> stanzas;
    std::optional<std::string_view> mac_text;
    std::size_t mac_end = 0;  // where the MAC'd text ends: after "---"
    while (true) {
        // Taken before next() moves on, because the MAC'd text ends three bytes after the start of
        // the closing line.
        const std::size_t line_start = lines.pos();
        auto line = lines.next();
        if (!line) return failed(header, "the header ends early");
        if (line->starts_with("---")) {
            if (line->size() < 4 || (*line)[3] != ' ') return failed(header, "malformed closing line");
            mac_text = line->substr(4);
            mac_end = line_start + 3;
            break;
        }
        if (!line->starts_with("-> ")) return failed(header, "malformed stanza");
        Stanza stanza;
        stanza.args = split_args(line->substr(3));
        if (!std::all_of(stanza.args.begin(), stanza.args.end(), valid_arg))
            return failed(header, "malformed stanza");
        std::string body_text;
        while (true) {
            auto body_line = lines.next();
            if (!body_line) return failed(header, "the header ends early");
            if (body_line->size() > body_columns) return failed(header, "malformed stanza body");
            body_text += *body_line;
            // A body whose last line is a full 64 columns therefore needs an empty line after it,
            // while the 43-column body that age_encrypt writes ends after its only line.
            if (body_line->size() < body_columns) break;
        }
        auto body = unb64(body_text);
        vault::wipe(std::as_writable_bytes(std::span(body_text.data(), body_text.size())));
        if (!body) return failed(header, "malformed stanza body");
        stanza.body = std::move(*body);
        stanzas.push_back(std::move(stanza));
    }
    auto mac = unb64(*mac_text);
    if (!mac || mac->size() != crypto_auth_hmacsha256_BYTES) return failed(header, "malformed header MAC");
    if (stanzas.empty()) return failed(header, "no recipients");

    // A well-formed file meant for other kinds of recipient isn't damaged, so it is reported as an
    // unlock failure and not as a header failure.
    const bool has_scrypt = std::any_of(stanzas.begin(), stanzas.end(),
                                        [](const Stanza& s) { return s.args[0] == "scrypt"; });
    if (!has_scrypt) return failed(unlock, "the file isn't encrypted with a passphrase");
    if (stanzas.size() != 1) return failed(header, "a passphrase stanza must be the only one");
    const Stanza& s = stanzas.front();
    if (s.args.size() != 3) return failed(header, "malformed passphrase stanza");
    auto salt_random = unb64(s.args[1]);
    if (!salt_random || salt_random->size() != scrypt_salt_size) return failed(header, "malformed passphrase salt");
    const std::string_view log_text = s.args[2];
    unsigned log_n = 0;
    // One spelling for each number: 18 passes, while 0, 018 and +18 are refused. With at most two
    // digits the value stays within 1 to 99 before it is held against the limit.
    const bool digits = !log_text.empty() && log_text[0] != '0' &&
                        std::all_of(log_text.begin(), log_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || log_text.size() > 2 ||
        std::from_chars(log_text.data(), log_text.data() + log_text.size(), log_n).ec != std::errc{})
        return failed(header, "malformed passphrase work factor");
    if (log_n > age_max_work_factor) return failed(unlock, "the passphrase work factor is too large");
    // Unwrapping writes the body's size less the tag into the 16-byte file key, so a body longer
    // than 32 bytes would overrun it.
    if (s.body.size() != file_key_size + tag_size) return failed(header, "malformed passphrase stanza body");

    auto wrap_key = options.derive(passphrase, full_salt(salt_random->bytes()), log_n);
    if (!wrap_key) return failed(unlock, wrap_key.error().message());
    SecretBytes file_key(file_key_size);
    const std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> zero_nonce{};
    // The tag is the only test of the passphrase, so a salt or body altered without breaking its
    // form gives this same answer.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(u8(file_key.data()), nullptr, nullptr, u8(s.body.data()),
                                                  s.body.size(), nullptr, 0, zero_nonce.data(),
                                                  wrap_key->data()) != 0)
        return failed(unlock, "wrong passphrase");

    // The MAC is computed over the file's own bytes, not over a header rebuilt from the parsed
    // stanzas, so a change anywhere before the MAC is noticed.
    const std::string_view header_text(reinterpret_cast<const char*>(file.data()), mac_end);
    auto expected_mac = header_mac(file_key.bytes(), header_text);
    if (sodium_memcmp(expected_mac.data(), mac->data(), expected_mac.size()) != 0)
        return failed(header, "bad header MAC");

    auto payload = file.subspan(lines.pos());
    // The smallest payload is 32 bytes: the 16-byte nonce and the tag of one empty chunk.
    if (payload.size() < payload_nonce_size + tag_size) return failed(stream, "The encrypted data ends early");
    auto payload_key = hkdf(file_key.bytes(), payload.first(payload_nonce_size), "payload");
    auto sealed = payload.subspan(payload_nonce_size);
    const std::size_t sealed_chunk = chunk_size + tag_size;
    // A sealed chunk is 65552 bytes. For 65572 sealed bytes this gives 2 chunks and a tail of 20,
    // so 4 bytes of text, and a plaintext of 65572 - 32 = 65540. The size check above leaves at
    // least 16 bytes here, so chunks is at least 1 and the subtraction can't wrap.
    const std::size_t chunks = (sealed.size() + sealed_chunk - 1) / sealed_chunk;
    const std::size_t tail = sealed.size() - (chunks - 1) * sealed_chunk;
    // A tail too short for a tag would make the length computed in the loop wrap around.
    if (tail < tag_size) return failed(stream, "The encrypted data ends early");
    SecretBytes plain(sealed.size() - chunks * tag_size);
    for (std::size_t i = 0; i < chunks; ++i) {
        const bool last = i + 1 == chunks;
        auto in = sealed.subspan(i * sealed_chunk, last ? tail : sealed_chunk);
        const std::size_t len = in.size() - tag_size;
        // An empty chunk is allowed only as the sole one, where it stands for empty plaintext.
        if (last && len == 0 && i > 0) return failed(stream, "The encrypted data ends with an empty chunk");
        auto n = chunk_nonce(i, last);
        std::byte* to = plain.data() ? plain.data() + i * chunk_size : nullptr;
        if (crypto_aead_chacha20poly1305_ietf_decrypt(u8(to), nullptr, nullptr, u8(in.data()), in.size(), nullptr,
                                                      0, n.data(), payload_key.data()) != 0) {
            // A chunk that opens as a middle one means the rest of the file is missing.
            auto middle = chunk_nonce(i, false);
            // A cut exactly between chunks leaves a full chunk in last place that was sealed
            // without the final flag. A shorter one can't be a middle chunk, so it isn't tried
            // again.
            if (last && len == chunk_size &&
                crypto_aead_chacha20poly1305_ietf_decrypt(u8(to), nullptr, nullptr, u8(in.data()), in.size(),
                                                          nullptr, 0, middle.data(), payload_key.data()) == 0)
                return failed(stream, "The encrypted data ends early");
            return failed(stream, "The encrypted data is damaged");
        }
    }
    return plain;
}

}  // namespace zorvi::backup
