#pragma once

// A small PMTiles version 3 writer for tests: tiles by id, shared contents stored once, runs of
// equal consecutive tiles in one entry, leaf directories in as many levels as asked, and gzip or
// plain directories. Laid out as header, gap, root, metadata, leaves, tile data.

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "maps/gzip.hpp"
#include "maps/pmtiles.hpp"

namespace zorvi::test_support {

inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

template <class T>
void put_le(std::string& out, std::size_t at, T value) {
    auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i, v = static_cast<decltype(v)>(v >> 8))
        out[at + i] = static_cast<char>(v & 0xFF);
}

// The directory encoding; an offset that follows on from the previous entry is written as 0.
inline std::string encode_directory(const std::vector<maps::DirEntry>& entries) {
    std::string out;
    put_varint(out, entries.size());
    std::uint64_t last = 0;
    for (const auto& e : entries) put_varint(out, e.tile_id - last), last = e.tile_id;
    for (const auto& e : entries) put_varint(out, e.run_length);
    for (const auto& e : entries) put_varint(out, e.length);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool follows = i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
        put_varint(out, follows ? 0 : entries[i].offset + 1);
    }
    return out;
}

struct PmtilesLayout {
    std::uint8_t internal = 1;  // directories and metadata: 1 plain, 2 gzip
    std::uint8_t tile_compression = 1;
    std::uint8_t tile_type = 1;
    std::uint8_t min_zoom = 0, max_zoom = 0;
    std::int32_t west = -1800000000, south = -850511287, east = 1800000000, north = 850511287;
    std::uint8_t center_zoom = 0;
    std::int32_t center_lon = 0, center_lat = 0;
    std::string metadata = R"({"name":"test"})";
    std::size_t leaf_size = 0;  // entries per leaf; 0 keeps every entry in the root
    int leaf_levels = 1;        // levels of leaves when leaf_size is set
    std::uint64_t root_gap = 0; // zero bytes between the header and the root
    // Zero bytes after the tile data up to this size: a remote archive must hold a whole first read.
    std::uint64_t pad_to = 0;
};

struct PmtilesArchive {
    std::string bytes;
    std::uint64_t root_offset = 0, root_length = 0;
    std::uint64_t metadata_offset = 0, metadata_length = 0;
    std::uint64_t leaf_offset = 0, tile_data_offset = 0;
    std::size_t leaves = 0;   // leaf directories written
    std::size_t entries = 0;  // tile entries, after runs were merged
    std::vector<maps::DirEntry> tile_entries;
};

inline PmtilesArchive assemble_pmtiles(std::vector<maps::DirEntry> entries, const std::string& data,
                                       std::uint64_t tile_count, std::uint64_t contents, const PmtilesLayout& layout);

// `tiles` maps tile ids to their stored content.
inline PmtilesArchive write_pmtiles(const std::map<std::uint64_t, std::string>& tiles, const PmtilesLayout& layout = {}) {
    std::string data;
    std::map<std::string, std::uint64_t> stored;  // content -> offset in the tile data
    std::vector<maps::DirEntry> entries;
    for (const auto& [id, content] : tiles) {
        auto [it, fresh] = stored.try_emplace(content, data.size());
        if (fresh) data += content;
        if (!entries.empty()) {
            auto& last = entries.back();
            if (last.offset == it->second && last.length == content.size() && last.tile_id + last.run_length == id) {
                ++last.run_length;
                continue;
            }
        }
        entries.push_back({id, it->second, static_cast<std::uint32_t>(content.size()), 1});
    }
    return assemble_pmtiles(std::move(entries), data, tiles.size(), stored.size(), layout);
}

// An archive of the given tile entries over `data`, for entries no id map could hold (a run of
// every tile of many zooms).
inline PmtilesArchive assemble_pmtiles(std::vector<maps::DirEntry> entries, const std::string& data,
                                       std::uint64_t tile_count, std::uint64_t contents, const PmtilesLayout& layout) {
    PmtilesArchive a;
    a.entries = entries.size();
    a.tile_entries = entries;

    auto pack = [&](const std::string& raw) { return layout.internal == 2 ? maps::testing::gzip(raw) : raw; };
    std::string leaves;
    std::vector<maps::DirEntry> level = entries;
    for (int l = 0; layout.leaf_size > 0 && l < layout.leaf_levels; ++l) {
        std::vector<maps::DirEntry> pointers;
        for (std::size_t at = 0; at < level.size(); at += layout.leaf_size) {
            std::vector<maps::DirEntry> chunk(level.begin() + static_cast<std::ptrdiff_t>(at),
                                              level.begin() + static_cast<std::ptrdiff_t>(std::min(level.size(), at + layout.leaf_size)));
            const std::string leaf = pack(encode_directory(chunk));
            pointers.push_back({chunk.front().tile_id, leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0});
            leaves += leaf;
            ++a.leaves;
        }
        level = std::move(pointers);
    }
    const std::string root = pack(encode_directory(level));
    const std::string metadata = layout.metadata.empty() ? std::string() : pack(layout.metadata);

    a.root_offset = maps::pmtiles_header_size + layout.root_gap;
    a.root_length = root.size();
    a.metadata_offset = a.root_offset + a.root_length;
    a.metadata_length = metadata.size();
    a.leaf_offset = a.metadata_offset + a.metadata_length;
    a.tile_data_offset = a.leaf_offset + leaves.size();

    std::string h(maps::pmtiles_header_size, '\0');
    h.replace(0, 7, "PMTiles");
    h[7] = 3;
    put_le<std::uint64_t>(h, 8, a.root_offset);
    put_le<std::uint64_t>(h, 16, a.root_length);
    put_le<std::uint64_t>(h, 24, a.metadata_offset);
    put_le<std::uint64_t>(h, 32, a.metadata_length);
    put_le<std::uint64_t>(h, 40, a.leaf_offset);
    put_le<std::uint64_t>(h, 48, leaves.size());
    put_le<std::uint64_t>(h, 56, a.tile_data_offset);
    put_le<std::uint64_t>(h, 64, data.size());
    put_le<std::uint64_t>(h, 72, tile_count);
    put_le<std::uint64_t>(h, 80, entries.size());
    put_le<std::uint64_t>(h, 88, contents);
    h[96] = 1;
    h[97] = static_cast<char>(layout.internal);
    h[98] = static_cast<char>(layout.tile_compression);
    h[99] = static_cast<char>(layout.tile_type);
    h[100] = static_cast<char>(layout.min_zoom);
    h[101] = static_cast<char>(layout.max_zoom);
    put_le<std::int32_t>(h, 102, layout.west);
    put_le<std::int32_t>(h, 106, layout.south);
    put_le<std::int32_t>(h, 110, layout.east);
    put_le<std::int32_t>(h, 114, layout.north);
    h[118] = static_cast<char>(layout.center_zoom);
    put_le<std::int32_t>(h, 119, layout.center_lon);
    put_le<std::int32_t>(h, 123, layout.center_lat);

    a.bytes = h + std::string(layout.root_gap, '\0') + root + metadata + leaves + data;
    if (a.bytes.size() < layout.pad_to) a.bytes.resize(layout.pad_to, '\0');
    return a;
}

}  // namespace zorvi::test_support
