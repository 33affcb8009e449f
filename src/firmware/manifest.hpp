#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/context.hpp"
#include "util/error.hpp"

namespace zorvi::firmware {

struct ManifestFile {
    std::string name;
    std::optional<std::string> md5;
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> part_name;
    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct Partition {
    std::string name;
    std::string type;
    std::string subtype;
    std::string offset;  // hexadecimal text
    std::string size;
    friend bool operator==(const Partition&, const Partition&) = default;
};

// One board's build in a release: its files and the partition table it expects.
struct BoardManifest {
    std::string version;
    std::optional<std::string> platformio_target;
    std::string mcu;
    std::vector<ManifestFile> files;
    std::vector<Partition> part;
};

struct ChosenImage {
    ManifestFile file;
    std::string label;  // "firmware", "update loader" or "filesystem"
    std::uint32_t offset = 0;
    friend bool operator==(const ChosenImage&, const ChosenImage&) = default;
};

// A ".mt.json" document; the error names the first fault.
Result<BoardManifest> read_board_manifest(std::string_view text);

// The manifest of `board` in release `version` from the release host, or its cached copy when the
// host fails: "No {board} build in firmware {version} ({why})" without one.
asio::awaitable<Result<BoardManifest>> fetch_board_manifest(const FirmwareContext& context, std::string version,
                                                           std::string board);

// The images an ESP32 board needs for an update or a full install, in writing order.
Result<std::vector<ChosenImage>> choose_images(const BoardManifest& manifest, bool full);

// Hexadecimal text, leading "0x"s and one "+" allowed; none when it does not fit 32 bits.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

}  // namespace zorvi::firmware
