#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/context.hpp"
#include "firmware/manifest.hpp"
#include "util/error.hpp"

namespace zorvi::firmware {

// (bytes received so far, expected total); the total is 0 when nothing states it.
using FetchProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The bytes of one manifest file, wherever they come from.
using FileFetcher =
    std::function<asio::awaitable<Result<std::vector<std::uint8_t>>>(const ManifestFile& file, FetchProgress progress)>;

// 32 lower-case hexadecimal digits.
std::string md5_hex(std::span<const std::uint8_t> bytes);

// One file of release `version` from the release host, through the cache folder of that version.
// A copy whose size or MD5 differs from the manifest's is fetched again; a download that differs
// is refused and never kept.
asio::awaitable<Result<std::vector<std::uint8_t>>> download_firmware_file(const FirmwareContext& context,
                                                                         std::string version, ManifestFile file,
                                                                         FetchProgress progress);

// A manifest file that states neither an MD5 nor a size: nothing but a zip's own CRCs vouches for
// its bytes.
inline bool states_no_checksum(const ManifestFile& file) { return !file.md5 && !file.bytes; }

// The line that tells the user so, for the file `name`.
std::string archive_checksum_only_text(std::string_view name);

// The fetcher of a release: download_firmware_file with its version.
FileFetcher release_fetcher(const FirmwareContext& context, std::string version);

}  // namespace zorvi::firmware
