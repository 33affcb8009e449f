#pragma once

// Reading PMTiles version 3 archives, from a local file or from a map server by HTTP range
// requests: the header and root directory, the JSON metadata, tile look-ups through leaf
// directories, and byte ranges. Nothing here writes an archive.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zorvi::maps {

struct LocalArchive {
    std::filesystem::path path;
};

struct RemoteArchive {
    std::string url;
    std::shared_ptr<const net::HttpClient> client;
};

using PmtilesSource = std::variant<LocalArchive, RemoteArchive>;

// Compression codes of the archive format.
enum class PmtilesCompression : std::uint8_t { unknown = 0, none = 1, gzip = 2, brotli = 3, zstd = 4 };

inline constexpr std::size_t pmtiles_header_size = 127;
// The first read of every archive: normally header and root directory together.
inline constexpr std::uint64_t pmtiles_first_read = 16384;
// More entries than this in one directory (24 MB decoded) are refused before anything is reserved;
// the published world builds hold far fewer per directory.
inline constexpr std::uint64_t max_directory_entries = 1'000'000;
// The leaves one reader keeps decoded at once, in entries; past it the cache starts afresh.
inline constexpr std::size_t max_cached_leaf_entries = 2'000'000;
// Tile columns and rows are 32-bit: zoom 31 is the deepest they can number.
inline constexpr unsigned max_pmtiles_zoom = 31;
// Nothing larger is fetched or inflated for a directory, a leaf, the metadata or a batch of
// tiles; one tile's content is held to the smaller limit.
inline constexpr std::uint64_t max_pmtiles_range = 64u << 20;
inline constexpr std::uint64_t max_pmtiles_tile = 16u << 20;
// The root and three levels of leaves.
inline constexpr int max_directory_depth = 4;

struct DirEntry {
    std::uint64_t tile_id = 0;
    // From the tile data section for a tile, from the leaf directories section for a leaf.
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    // 0 marks a leaf pointer; otherwise the number of consecutive ids sharing this content.
    std::uint32_t run_length = 0;

    friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// Leaves by their offset in the leaf directories section; filled by look-ups, and emptied when
// the leaves it holds would pass `max_cached_leaf_entries` (a look-up then fetches its leaf again).
class LeafCache {
public:
    std::shared_ptr<const std::vector<DirEntry>> find(std::uint64_t offset) const;
    void put(std::uint64_t offset, std::shared_ptr<const std::vector<DirEntry>> entries);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<const std::vector<DirEntry>>> leaves_;
    std::size_t entries_ = 0;
};

// An open archive, used by one task at a time and dropped with the command that opened it.
struct PmtilesReader {
    PmtilesSource source;
    std::vector<DirEntry> root;
    double west = 0, south = 0, east = 0, north = 0;
    std::uint64_t root_offset = 0;
    std::uint64_t root_length = 0;
    std::uint64_t metadata_offset = 0;
    std::uint64_t metadata_length = 0;
    std::uint64_t leaf_offset = 0;
    std::uint64_t tile_data_offset = 0;
    std::uint8_t tile_compression = 0;
    std::uint8_t tile_type = 0;
    std::uint8_t max_zoom = 0;
    bool directories_gzip = false;
    std::unique_ptr<LeafCache> leaf_cache = std::make_unique<LeafCache>();
};

// Where a tile's content lies in the archive.
struct TileRange {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;

    friend bool operator==(const TileRange&, const TileRange&) = default;
};

// Opens an archive: the header and the root directory, in one range when they fit the first read.
asio::awaitable<Result<PmtilesReader>> read_pmtiles_header(PmtilesSource source);

// The archive's JSON metadata: {} when it has none, null when its text is not JSON.
asio::awaitable<Result<nlohmann::json>> read_pmtiles_metadata(const PmtilesReader& reader);

// Where tile (z, x, y) lies, the row counted from the north; nothing when the archive lacks it.
asio::awaitable<Result<std::optional<TileRange>>> find_tile(const PmtilesReader& reader, std::uint8_t z,
                                                            std::uint32_t x, std::uint32_t y);

// Exactly `length` bytes from `offset`, or an error.
asio::awaitable<Result<std::string>> fetch_map_range(const PmtilesSource& source, std::uint64_t offset,
                                                     std::uint64_t length);

// The archive format's tile id: the tiles of every lower zoom, then the position along the
// Hilbert curve of zoom z.
std::uint64_t zxy_to_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y);

// One unsigned LEB128 value of at most 10 bytes at `position`, which moves past it on success.
Result<std::uint64_t> read_directory_varint(std::string_view bytes, std::size_t& position);

Result<std::vector<DirEntry>> decode_pmtiles_directory(std::string_view bytes);

// A tile's content for the map writer: uncompressed and gzip content (and codes it cannot
// decode) as they are, brotli and zstd decoded, up to the tile limit.
Result<std::string> decode_tile_content(std::uint8_t compression, std::string content);

// "The map server answered {}" with the status and its reason phrase.
std::string map_server_status_text(long status);

}  // namespace zorvi::maps
