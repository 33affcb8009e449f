/*
 * Reads whole files under a size limit and fetches documents over HTTP with a copy on disk as the
 * fallback. A fetched body goes through the caller's check first; what passes is written to the
 * cache and ends the call. A failed request or a refused body leads to the cached copy, which must
 * pass the same check. The file readers share one template that differs only in the container it
 * fills.
 */
#include "firmware/cached_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "firmware/strict_json.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace zorvi::firmware {

namespace {

template <class Bytes>
Result<Bytes> read_limited(const std::filesystem::path& path, std::uint64_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return fail(errno_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    const auto too_large = [&] { return fmt::format("it is larger than the {} MiB Zorvi reads", limit / (1024 * 1024)); };
    // Checked before the reserve, so an oversized file costs no memory; a file of exactly `limit`
    // bytes passes.
    if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(too_large());
    Bytes out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (out.size() + static_cast<std::size_t>(n) > limit) return fail(too_large());
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

}  // namespace

Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
    return read_limited<std::string>(path, limit);
}

Result<std::vector<std::uint8_t>> read_bytes_limited(const std::filesystem::path& path, std::uint64_t limit) {
    return read_limited<std::vector<std::uint8_t>>(path, limit);
}

asio::awaitable<Status> fetch_cached_document(const FirmwareContext& context, std::string url,
                                              std::optional<std::string> cache_name, DocumentCheck accept) {
    std::optional<std::filesystem::path> cache;
    if (cache_name) cache = firmware_cache_dir(context) / *cache_name;

    // The request owns copies of the client and the URL; `url` is copied, not moved, because the
    // warning below still needs it.
    auto client = net::build_http_client(context.http);
    // Named, not a temporary inside the co_await: GCC 12 may destroy such temporaries twice.
    auto request = [client, url]() -> Result<std::string> { return client.get_text(url, strict::document_limit); };
    auto body = co_await runtime::run_long(std::move(request));
    Error failure;
    if (body) {
        // `accept` can run twice, here and on the cached copy, so one that stores its result must
        // cope with a refused first call.
        auto ok = accept(*body);
        if (ok) {
            // A copy that can't be kept costs only the fallback.
            if (cache) (void)write_file_atomic(*cache, std::string_view(*body));
            co_return Status{};
        }
        failure = ok.error();
    } else {
        failure = body.error();
    }

    if (cache) {
        if (auto kept = read_file_limited(*cache, strict::document_limit); kept && accept(*kept)) {
            log::warn(log::firmware, "{} unavailable ({}); using cached copy", url, failure.message());
            co_return Status{};
        }
    }
    // The error is the one from the request or the body, even when the cached copy was unreadable
    // or refused too.
    co_return fail(failure);
}

}  // namespace zorvi::firmware
