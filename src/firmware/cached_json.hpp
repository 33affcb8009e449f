#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/context.hpp"
#include "util/error.hpp"

namespace zorvi::firmware {

// Takes a document's text; an error when the text is not such a document.
using DocumentCheck = std::function<Status(std::string_view text)>;

// One GET of `url`; a body that `accept` takes is stored byte for byte as `cache_name` in the
// firmware cache directory (none: no cache). When the request or `accept` fails, the cached copy
// stands in if `accept` takes it, with a warning; else the request's failure is returned.
asio::awaitable<Status> fetch_cached_document(const FirmwareContext& context, std::string url,
                                              std::optional<std::string> cache_name, DocumentCheck accept);

// The same with the reader of a document type.
template <class T>
asio::awaitable<Result<T>> fetch_cached_json(const FirmwareContext& context, std::string url,
                                             std::optional<std::string> cache_name,
                                             std::function<Result<T>(std::string_view)> read) {
    std::optional<T> document;
    DocumentCheck accept = [&](std::string_view text) -> Status {
        auto r = read(text);
        if (!r) return fail(r.error());
        document = std::move(*r);
        return {};
    };
    auto got = co_await fetch_cached_document(context, std::move(url), std::move(cache_name), std::move(accept));
    if (!got) co_return fail(got.error());
    co_return std::move(*document);
}

// Reads a whole file of at most `limit` bytes; the error is the system's text.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit);
Result<std::vector<std::uint8_t>> read_bytes_limited(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace zorvi::firmware
