// Brotli and zstd tile contents decoded for the map writer, which stores gzip or plain tiles only.
#include <brotli/decode.h>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "maps/pmtiles.hpp"

namespace zorvi::maps {
namespace {

constexpr const char* decompress_failed = "Couldn't decompress";

// The output buffer starts from the input's size and doubles as output arrives, never from what
// the stream claims; one byte past the limit tells a stream that goes on.
std::size_t first_size(std::size_t input, std::size_t limit) {
    // A 100-byte input starts at 4096 bytes and a 10,000-byte input at 40,000. A 5 MiB input under
    // the 16 MiB limit would ask for 20 MiB and is cut to 16,777,217, the limit and one byte.
    return std::min(std::max<std::size_t>(input * 4, 4096), limit + 1);
}

Result<std::string> unbrotli(std::string_view data, std::size_t limit) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return fail(decompress_failed, "brotli did not start");
    std::string out(first_size(data.size(), limit), '\0');
    std::size_t in_left = data.size();
    const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t used = 0;
    for (;;) {
        // The write position is worked out afresh from `used` in each round, because the resize
        // below may move the buffer. `in` and `in_left` carry over, as the decoder advances them
        // itself.
        std::size_t out_left = out.size() - used;
        auto* next = reinterpret_cast<std::uint8_t*>(out.data() + used);
        const auto rc = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
        used = out.size() - out_left;
        // Tested before the result code, so a stream that ends exactly on the extra byte is
        // refused too. Content of exactly `limit` bytes passes.
        if (used > limit) return fail(decompress_failed, fmt::format("inflates past {} bytes", limit));
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            // One brotli stream must account for the whole content. `unzstd` differs here: it goes
            // on with a further frame.
            if (in_left != 0) return fail(decompress_failed, "bytes after the brotli stream");
            break;
        }
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            // The buffer is full but still within the limit at this point, so the new size is at
            // least one byte larger and the loop moves on.
            out.resize(std::min(out.size() * 2, limit + 1));
            continue;
        }
        // The first call was already given the whole input, so a decoder asking for more means the
        // end is missing.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail(decompress_failed, "brotli stream cut short");
        return fail(decompress_failed, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
    out.resize(used);
    return out;
}

Result<std::string> unzstd(std::string_view data, std::size_t limit) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx) return fail(decompress_failed, "zstd did not start");
    std::string out(first_size(data.size(), limit), '\0');
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer to{out.data(), out.size(), 0};
    for (;;) {
        if (to.pos == to.size) {
            if (to.pos > limit) return fail(decompress_failed, fmt::format("inflates past {} bytes", limit));
            out.resize(std::min(out.size() * 2, limit + 1));
            // The resize may have moved the buffer, so zstd needs the new address. `to.pos` stays
            // as it is, and output goes on after the bytes already there.
            to.dst = out.data();
            to.size = out.size();
        }
        const std::size_t in_before = in.pos, out_before = to.pos;
        const std::size_t pending = ZSTD_decompressStream(ctx.get(), &to, &in);
        if (ZSTD_isError(pending)) return fail(decompress_failed, ZSTD_getErrorName(pending));
        if (to.pos > limit) return fail(decompress_failed, fmt::format("inflates past {} bytes", limit));
        // 0: the frame is decoded and flushed; another may follow in the rest of the input.
        if (pending == 0 && in.pos == in.size) break;
        // A round that neither reads input nor writes output would repeat for ever. With room in
        // the buffer, it means that the input ran out inside a frame.
        if (in.pos == in_before && to.pos == out_before) return fail(decompress_failed, "zstd stream cut short");
    }
    out.resize(to.pos);
    return out;
}

}  // namespace

Result<std::string> decode_tile_content(std::uint8_t compression, std::string content) {
    // The enum has a fixed underlying type, so the cast is valid for any byte from an archive
    // header, and codes without a name reach `default`.
    switch (static_cast<PmtilesCompression>(compression)) {
    case PmtilesCompression::brotli:
        return unbrotli(content, max_pmtiles_tile);
    case PmtilesCompression::zstd:
        return unzstd(content, max_pmtiles_tile);
    default:
        return content;
    }
}

}  // namespace zorvi::maps
