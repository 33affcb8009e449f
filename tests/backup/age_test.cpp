/*
 * Checks age_encrypt and age_decrypt against the age command-line tool, against themselves and
 * against deliberately damaged files. The tool tests write to a scratch folder and go both ways,
 * so an error shared by our writer and reader still shows. The damage tests fix the random bytes
 * through AgeOptions, cut or edit one valid file, and expect a particular failure kind and reason
 * for each edit. The derive hook lets tests count key derivations or make them cheap.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/age.hpp"
#include "backup/tools.hpp"

namespace zorvi::backup {
namespace {

using testing::output_of;
using testing::quoted_path;
using testing::write_file;

// The work factor is the base-2 logarithm of scrypt's N, so 10 means 1,024 where the default 18
// means 262,144. The edits below search the header for " 10\n" and must change along with this
// value.
constexpr unsigned quick = 10;

AgeOptions quick_options() {
    AgeOptions o;
    o.work_factor = quick;
    return o;
}

// The span only points into `s`: a temporary passed here lives until the end of the full
// expression, long enough for a call that takes the span as an argument.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string text_of(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A file that can't be opened reads as an empty string, so the tests assert that the tool
// succeeded before they compare its output.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string plaintext_of(std::size_t size) {
    std::string out(size, '\0');
    // The i / 7 term breaks the 256-byte repeat that i * 131 alone would have: byte 0 is 0, byte
    // 256 is 36. The same size gives the same bytes each time, which with_empty_last_chunk relies
    // on to rebuild the test's plaintext.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return out;
}

bool have_age() {
    if (testing::executable("/usr/bin/age") && testing::executable("/usr/bin/age-keygen")) return true;
    // On a developer's machine a missing tool only leads to a skip; with CI=true it is also
    // recorded as a failure, so the comparison can't drop out unnoticed.
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
        ADD_FAILURE() << "The age tool (Debian package age) is not installed";
    return false;
}

// The age tool with its passphrase prompts answered on a pseudo-terminal.
bool run_age(const std::string& passphrase, const std::string& args) {
    // The passphrase goes between single quotes as it stands, so one used in a test must not
    // contain a single quote.
    const std::string helper = std::string(ZORVI_BACKUP_TESTS) + "/age_tty.py";
    return output_of(std::string(testing::python) + " " + quoted_path(helper) + " '" + passphrase + "' age " + args)
        .has_value();
}

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zorvi-age-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    // Runs on an early return from a failed ASSERT too, so the files go in that case as well.
    ~Scratch() { std::filesystem::remove_all(dir); }
};

class AgeOracle : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AgeOracle, TheAgeToolOpensWhatWeWriteAndWeOpenWhatItWrites) {
    if (!have_age()) GTEST_SKIP() << "age is not installed";
    Scratch s;
    const std::string plain = plaintext_of(GetParam());
    const std::string passphrase = "gr\xc3\xbcn \xe2\x98\x83 key";  // non-ASCII on purpose

    auto sealed = age_encrypt(bytes_of(plain), passphrase, quick_options());
    ASSERT_TRUE(sealed) << sealed.error().message();
    write_file(s.dir / "ours.age", text_of(*sealed));
    ASSERT_TRUE(run_age(passphrase, "-d -o " + quoted_path(s.dir / "ours.out") + " " + quoted_path(s.dir / "ours.age")));
    EXPECT_EQ(read_file(s.dir / "ours.out"), plain);

    // The other direction: the tool encrypts with its own random salt and work factor, and our
    // reader has to follow what its header says.
    write_file(s.dir / "plain", plain);
    ASSERT_TRUE(run_age(passphrase, "-p -o " + quoted_path(s.dir / "theirs.age") + " " + quoted_path(s.dir / "plain")));
    const std::string theirs = read_file(s.dir / "theirs.age");
    auto opened = age_decrypt(bytes_of(theirs), passphrase);
    ASSERT_TRUE(opened) << opened.error().reason;
    EXPECT_EQ(text_of(opened->bytes()), plain);
}

// The sizes sit around the 65,536-byte chunk: an empty payload, one byte, exactly one full chunk,
// one byte into a second, and 200,000 bytes, which make three full chunks and a last one of 3,392.
INSTANTIATE_TEST_SUITE_P(Sizes, AgeOracle, ::testing::Values(0, 1, 65536, 65537, 200000));

TEST(Age, WritesTheDefaultWorkFactorAndRoundTrips) {
    int calls = 0;
    AgeOptions o;
    // The hook checks the factor it is asked for but derives with the quick one. The header
    // therefore says 18 while both directions get the same cheap key, so the file still opens.
    o.derive = [&](std::string_view p, std::span<const std::byte> salt, unsigned log_n) {
        ++calls;
        EXPECT_EQ(log_n, age_default_work_factor);
        return age_scrypt(p, salt, quick);  // the same cost both ways keeps it quick
    };
    auto sealed = age_encrypt(bytes_of("abc"), "pw", o);
    ASSERT_TRUE(sealed);
    EXPECT_NE(text_of(*sealed).find("-> scrypt "), std::string::npos);
    EXPECT_NE(text_of(*sealed).find(" 18\n"), std::string::npos);
    auto opened = age_decrypt(*sealed, "pw", o);
    ASSERT_TRUE(opened) << opened.error().reason;
    EXPECT_EQ(text_of(opened->bytes()), "abc");
    // One derivation to write and one to read.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(is_age_file(*sealed));
}

// HKDF-SHA-256 for one 32-byte block, written out here as an independent check of the payload key.
std::array<unsigned char, 32> hkdf(std::span<const unsigned char> ikm, std::span<const unsigned char> salt,
                                   std::string_view info) {
    std::array<unsigned char, 32> prk{}, okm{};
    crypto_auth_hmacsha256_state st;
    // Extract step: the salt is the HMAC key and the input key material is the message.
    crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
    crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
    crypto_auth_hmacsha256_final(&st, prk.data());
    std::string msg(info);
    // The counter byte of the first output block. SHA-256 gives 32 bytes, so this one block is the
    // whole key; a longer output would need further blocks chained to it.
    msg += '\x01';
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    crypto_auth_hmacsha256_final(&st, okm.data());
    return okm;
}

// 65,536 bytes sealed as a full middle chunk followed by an empty last one, which the format forbids.
std::string with_empty_last_chunk(const std::string& file) {
    const unsigned char fill = 7;  // every "random" byte below
    // Must match the byte the `fixed.random` hook of the test fills in; with another value the
    // derived key would not be the file's, and the reader would report damage instead of an empty
    // chunk.
    const std::array<unsigned char, 16> file_key{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    const auto key = hkdf(file_key, file_key /* the nonce is all 7 too */, "payload");
    (void)fill;
    // The valid file ends in a single chunk of 65,536 bytes plus its 16-byte tag. Taking that off
    // leaves the header and the payload nonce, which are kept unchanged.
    const std::size_t payload = file.size() - (65536 + 16);
    const std::string head = file.substr(0, payload);
    const std::string plain = plaintext_of(65536);
    std::string out = head;
    // The chunk nonce is an 11-byte big-endian counter followed by a last-chunk flag. All zero
    // means chunk 0 and not the last, so the full chunk is sealed again as a middle one.
    std::array<unsigned char, 12> nonce{};
    std::string chunk(65536 + 16, '\0');
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(chunk.data()), nullptr,
                                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                              nullptr, 0, nullptr, nonce.data(), key.data());
    out += chunk;
    // Counter 1 with the flag set: the second and last chunk. Its plaintext is empty, so only the
    // 16-byte tag is written, and that tag is genuine.
    nonce[10] = 1;
    nonce[11] = 1;
    std::string last(16, '\0');
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(last.data()), nullptr, nullptr, 0,
                                              nullptr, 0, nullptr, nonce.data(), key.data());
    return out + last;
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    // An edit that matched nothing would hand back the file unchanged, so the miss is reported
    // here at its cause. Only the first occurrence is replaced.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(AgeReader, RefusesEditedFilesEachInItsClass) {
    const std::string plain = plaintext_of(65536);
    AgeOptions fixed = quick_options();
    // With each random byte known, with_empty_last_chunk can work out the payload key without the
    // reader's help.
    fixed.random = [](std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte{7}); };
    auto sealed_bytes = age_encrypt(bytes_of(plain), "right", fixed);
    ASSERT_TRUE(sealed_bytes);
    const std::string valid = text_of(*sealed_bytes);
    // The + 1 steps over the newline to the "---" line, so the stanza taken below keeps its own
    // final newline and can be doubled as it is.
    const auto header_end = valid.find("\n---") + 1;
    const std::string stanza = valid.substr(valid.find("-> "), header_end - valid.find("-> "));
    // 16 bytes make 22 characters of unpadded base64.
    const std::string salt = stanza.substr(10, 22);  // "-> scrypt " then the unpadded salt
    const auto mac_at = valid.find("--- ") + 4;

    // Stays empty without the age tool, and its case is then left out of the table.
    std::string x25519;
    if (have_age()) {
        Scratch s;
        ASSERT_TRUE(output_of("age-keygen -o " + quoted_path(s.dir / "key")));
        auto recipient = output_of("age-keygen -y " + quoted_path(s.dir / "key"));
        ASSERT_TRUE(recipient);
        write_file(s.dir / "plain", "hello");
        ASSERT_TRUE(output_of("age -r " + recipient->substr(0, recipient->find('\n')) + " -o " +
                              quoted_path(s.dir / "x.age") + " " + quoted_path(s.dir / "plain")));
        x25519 = read_file(s.dir / "x.age");
    }

    // One byte over a chunk, so its last chunk takes 1 + 16 = 17 bytes. Cutting those off leaves a
    // file that ends cleanly after a middle chunk.
    auto longer_bytes = age_encrypt(bytes_of(plaintext_of(65537)), "right", fixed);
    ASSERT_TRUE(longer_bytes);
    const std::string longer = text_of(*longer_bytes);
    std::string flipped_mac = valid;
    // Swapping one base64 letter for another keeps the MAC decodable, so the comparison itself has
    // to fail.
    flipped_mac[mac_at] = flipped_mac[mac_at] == 'A' ? 'B' : 'A';
    std::string flipped_payload = valid;
    flipped_payload[valid.size() - 100] ^= 0x01;
    std::string bad_salt = salt;
    // 22 characters carry 132 bits for 128 bits of salt, so the low four bits of the last one must
    // be zero. Going one letter up, as from "w" to "x", sets a spare bit while the decoded bytes
    // stay the same.
    bad_salt.back() = bad_salt.back() == 'A' ? 'B' : static_cast<char>(bad_salt.back() + 1);

    using enum AgeFailureKind;
    struct Case {
        const char* name;
        std::string file;
        std::string passphrase;
        AgeFailureKind kind;
        std::string reason;
    };
    // The doubled stanza, the "018" and the altered salt also make the header MAC wrong. Their own
    // reasons are expected, so these checks have to come before the MAC comparison.
    std::vector<Case> cases = {
        {"wrong passphrase", valid, "wrong", unlock, "wrong passphrase"},
        {"two stanzas", replace_once(valid, stanza, stanza + stanza), "right", header,
         "a passphrase stanza must be the only one"},
        {"work factor 018", replace_once(valid, " 10\n", " 018\n"), "right", header,
         "malformed passphrase work factor"},
        {"non-canonical salt", replace_once(valid, salt, bad_salt), "right", header, "malformed passphrase salt"},
        {"flipped header MAC", flipped_mac, "right", header, "bad header MAC"},
        {"cut inside the last chunk", valid.substr(0, valid.size() - 10), "right", stream,
         "The encrypted data is damaged"},
        {"cut at a chunk boundary", longer.substr(0, longer.size() - 17), "right", stream,
         "The encrypted data ends early"},
        {"nothing after the header", valid.substr(0, valid.find('\n', mac_at) + 1), "right", stream,
         "The encrypted data ends early"},
        {"flipped payload byte", flipped_payload, "right", stream, "The encrypted data is damaged"},
        {"empty last chunk after a full one", with_empty_last_chunk(valid), "right", stream,
         "The encrypted data ends with an empty chunk"},
        {"not age at all", "age-encryption.org/v2\n", "right", header, "not an age v1 file"},
    };
    // The kind is unlock, not header: the file is well formed, but no passphrase can open it.
    if (!x25519.empty())
        cases.push_back({"X25519 recipient only", x25519, "right", unlock, "the file isn't encrypted with a passphrase"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = age_decrypt(bytes_of(c.file), c.passphrase, fixed);
        // A row that opens ends the whole test here, since the error read below would not exist; a
        // wrong kind or reason lets the next rows run.
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, c.kind);
        EXPECT_EQ(opened.error().reason, c.reason);
    }
    // The valid one, for contrast, opens.
    auto opened = age_decrypt(bytes_of(valid), "right", fixed);
    ASSERT_TRUE(opened) << opened.error().reason;
    EXPECT_EQ(text_of(opened->bytes()), plain);
}

TEST(AgeReader, RefusesTooLargeAWorkFactorBeforeAnyDerivation) {
    auto sealed = age_encrypt(bytes_of("x"), "pw", quick_options());
    ASSERT_TRUE(sealed);
    int calls = 0;
    AgeOptions counting;
    counting.derive = [&](std::string_view p, std::span<const std::byte> salt, unsigned n) {
        ++calls;
        return age_scrypt(p, salt, n);
    };
    // The edit breaks the header MAC too, but the factor has to be refused first: deriving at 21
    // would cost 2,097,152 rounds of scrypt's N just to find that out.
    auto edited = replace_once(text_of(*sealed), " 10\n", " 21\n");
    auto opened = age_decrypt(bytes_of(edited), "pw", counting);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, AgeFailureKind::unlock);
    EXPECT_EQ(opened.error().reason, "the passphrase work factor is too large");
    // Zero calls show that the limit is applied before the hook is reached, not after the cost has
    // been paid.
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zorvi::backup
