/*
 * Delivers one firmware file of a release, from the version's cache folder when the copy there
 * matches the manifest, otherwise from the release host. Disk reads, hashing of the cached copy,
 * the transfer and the cache write are handed to the runtime's pools, while the coroutine ties the
 * steps together. Downloaded bytes are held in memory and checked against the manifest before they
 * reach the cache or the caller. Size limits apply to the announced length and again to the bytes
 * that arrive.
 */
#include "firmware/download.hpp"

#include <glib.h>

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <system_error>

#include "firmware/cached_json.hpp"
#include "runtime/runtime.hpp"
#include "util/atomic_file.hpp"

namespace zorvi::firmware {
namespace {

// Compares without regard to case, since a manifest may write its digits in upper case while
// md5_hex gives lower case.
bool same_md5(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Usable as exactly one path component.
bool one_component(std::string_view s) {
    // The name is appended to a cache folder: ".." or a "/" could lead out of it, an empty name
    // would mean the folder itself, and a NUL would cut the path short in system calls.
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

// Where the manifest states them, the size and the MD5 must both hold.
bool matches_manifest(const ManifestFile& file, std::span<const std::uint8_t> bytes) {
    // The size goes first because it spares hashing a file that already fails. A manifest entry
    // with neither value accepts whatever bytes are given.
    if (file.bytes && *file.bytes != bytes.size()) return false;
    return !file.md5 || same_md5(md5_hex(bytes), *file.md5);
}

std::string mib(std::uint64_t bytes) { return fmt::format("{} MiB", bytes / (1024 * 1024)); }

// The blocking half: the request and the body, on the blocking pool.
Result<std::vector<std::uint8_t>> fetch_body(const net::HttpClient& client, const std::string& url,
                                             const ManifestFile& file, const FetchProgress& progress) {
    std::vector<std::uint8_t> data;
    std::uint64_t total = 0;
    net::HeadHandler head = [&](const net::ResponseHead& h) -> Status {
        if (h.length && *h.length > firmware_limit)
            return fail(fmt::format("{} is larger than the {} a firmware file can be", file.name, mib(firmware_limit)));
        // The length from the response wins over the manifest's. The manifest's value hasn't been
        // checked yet, so the limit is tested again before it sizes the reserve.
        total = h.length ? *h.length : file.bytes.value_or(0);
        if (total > firmware_limit)
            return fail(fmt::format("{} is larger than the {} a firmware file can be", file.name, mib(firmware_limit)));
        data.reserve(static_cast<std::size_t>(total));
        return {};
    };
    net::ChunkHandler chunk = [&](std::span<const std::byte> piece) -> Status {
        // The room left is compared instead of a sum, which can't wrap because `data` never grows
        // past the limit. With 63 MiB received, a piece of 1 MiB still fits and one byte more is
        // refused. This also covers responses that state no length or a wrong one.
        if (piece.size() > firmware_limit - data.size())
            return fail(fmt::format("{} is larger than the {} a firmware file can be", file.name, mib(firmware_limit)));
        const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
        data.insert(data.end(), p, p + piece.size());
        // Called from within the request, so the callback must be fit to run off the coroutine's
        // own thread.
        if (progress) progress(data.size(), total);
        return {};
    };
    auto done = client.get(url, {}, head, chunk);
    if (!done) return fail(done.error());
    return data;
}

}  // namespace

std::string md5_hex(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_MD5), g_checksum_free);
    // GChecksum takes a signed length; feed it in pieces that always fit.
    constexpr std::size_t piece = 1 << 30;
    // For 2.5 GiB the pieces are 1, 1 and 0.5 GiB; empty input skips the loop and gives the MD5 of
    // no bytes.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        g_checksum_update(sum.get(), bytes.data() + at, static_cast<gssize>(n));
    }
    // The text belongs to the checksum object, so it is copied into the returned string before
    // that object is freed.
    return g_checksum_get_string(sum.get());
}

// `context` is a reference that is read again after the first suspension, so it must outlive the
// coroutine; the other parameters are its own copies.
asio::awaitable<Result<std::vector<std::uint8_t>>> download_firmware_file(const FirmwareContext& context,
                                                                         std::string version, ManifestFile file,
                                                                         FetchProgress progress) {
    const auto v = clean_version(version);
    std::optional<std::filesystem::path> cache;
    // A version or name that can't be a path component only turns caching off; the download still
    // goes ahead, with both escaped in the URL.
    if (one_component(v) && one_component(file.name)) {
        const auto folder = firmware_cache_dir(context) / v;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // A folder that can't be created ends the call here, before any request is sent.
        if (ec) co_return fail(ec.message());
        cache = folder / file.name;

        // Up to the firmware limit of reading and hashing: on the blocking pool.
        auto check = [path = *cache, file]() -> std::optional<std::vector<std::uint8_t>> {
            auto kept = read_bytes_limited(path, firmware_limit);
            if (kept && matches_manifest(file, *kept)) return std::move(*kept);
            // A missing, unreadable or mismatched copy all count as not cached and lead to the
            // download.
            return std::nullopt;
        };
        if (auto kept = co_await runtime::run_blocking(std::move(check))) {
            // A cached file reports itself complete in one call, so a progress display still
            // reaches its end.
            if (progress) progress(kept->size(), kept->size());
            co_return std::move(*kept);
        }
    }

    const auto url = fmt::format("{}/{}/{}", context.hosts.release, url_segment(v), url_segment(file.name));
    auto client = net::build_http_client(context.http);
    auto request = [client, url, file, progress]() { return fetch_body(client, url, file, progress); };
    auto got = co_await runtime::run_long(std::move(request));
    if (!got) co_return fail(got.error());

    // The MD5 is tested before the size, so a cut-off file with both stated is reported as a
    // checksum failure; the size message appears when the MD5 is absent or matches.
    if (file.md5 && !same_md5(md5_hex(*got), *file.md5))
        co_return fail(fmt::format(
            "{} failed its checksum. The download was corrupted or tampered with; nothing was flashed.", file.name));
    if (file.bytes && *file.bytes != got->size())
        co_return fail(fmt::format("{} arrived with {} bytes instead of the {} the release lists; nothing was flashed.",
                                   file.name, got->size(), *file.bytes));

    if (cache) {
        // The write borrows the bytes instead of copying up to 64 MiB. `got` stays in the
        // coroutine's frame, so it must not be moved or changed until the write has been awaited.
        const auto* p = reinterpret_cast<const std::byte*>(got->data());
        auto write = [path = *cache, p, n = got->size()] { return write_file_atomic(path, std::span(p, n)); };
        auto written = co_await runtime::run_blocking(std::move(write));
        // A failed cache write fails the whole call, although the bytes passed their checks.
        if (!written) co_return fail(written.error());
    }
    co_return got;
}

std::string archive_checksum_only_text(std::string_view name) {
    return fmt::format("{}: the manifest gives no MD5 or size, so only the zip archive's own checksum was checked.",
                       name);
}

FileFetcher release_fetcher(const FirmwareContext& context, std::string version) {
    // Only the version is copied; `context` is captured by reference, so it must outlive the
    // fetcher and each download started through it.
    return [&context, version](const ManifestFile& file, FetchProgress progress) {
        return download_firmware_file(context, version, file, std::move(progress));
    };
}

}  // namespace zorvi::firmware
