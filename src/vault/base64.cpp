/*
 * Wraps libsodium's base64 routines for the standard padded alphabet, encoding into a plain string
 * and decoding through a SecretBytes scratch buffer.
 */
#include "vault/base64.hpp"

#include <sodium.h>

namespace zorvi::vault {

std::string base64_encode(std::span<const std::byte> bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.pop_back();  // the terminating NUL that libsodium counts in
    return out;
}

Result<SecretBytes> base64_decode(std::string_view text) {
    // Rounded up so that a last, incomplete group of four symbols still has room.
    SecretBytes buf(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), text.data(), text.size(),
                               nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    // With no end pointer passed, libsodium also reports unread trailing characters as a failure.
    if (rc != 0) return fail("The text isn't valid base64");
    return SecretBytes::copy_of(buf.bytes().first(len));
}

}  // namespace zorvi::vault
