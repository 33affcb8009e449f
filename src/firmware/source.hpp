#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "firmware/context.hpp"
#include "firmware/download.hpp"
#include "firmware/flash_request.hpp"
#include "firmware/manifest.hpp"
#include "radio/board_family.hpp"
#include "util/error.hpp"

namespace zorvi::firmware {

// One image to write at one flash address.
struct FlashImage {
    ManifestFile file;
    std::string label;  // "firmware", "update loader" or "filesystem"
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const FlashImage&, const FlashImage&) = default;
};

// One UF2 file, copied whole onto an update drive.
struct Uf2Image {
    std::string name;
    std::vector<std::uint8_t> data;
    friend bool operator==(const Uf2Image&, const Uf2Image&) = default;
};

// The ESP32 images in writing order (one to three), or the one UF2 file.
using PreparedFirmware = std::variant<std::vector<FlashImage>, Uf2Image>;

// The request's firmware made ready for a writer: a picked .bin, .uf2 or .zip file, or a release's
// files for the request's board. Progress goes out as "prepare" reports.
asio::awaitable<Result<PreparedFirmware>> open_firmware_source(const FirmwareContext& context,
                                                               const FlashRequest& request,
                                                               radio::BoardFamily family);

// The images a manifest names for the family and mode, fetched one after another.
asio::awaitable<Result<PreparedFirmware>> collect_manifest_images(const FirmwareContext& context,
                                                                  const BoardManifest& manifest, bool full,
                                                                  radio::BoardFamily family, FileFetcher fetch);

// A picked zip: the manifest that fits the request's board, and its files taken from the zip.
asio::awaitable<Result<PreparedFirmware>> read_firmware_zip(std::vector<std::uint8_t> bytes,
                                                            const FirmwareContext& context,
                                                            const FlashRequest& request, radio::BoardFamily family);

// The largest picked zip (a whole release); a picked .bin or .uf2 may be firmware_limit at most.
inline constexpr std::uint64_t zip_file_limit = 1024ull * 1024 * 1024;
// What one zip may hold and what one reading may inflate.
inline constexpr std::uint64_t zip_entry_limit = 20000;
inline constexpr std::uint64_t zip_inflated_limit = 256ull * 1024 * 1024;

}  // namespace zorvi::firmware
