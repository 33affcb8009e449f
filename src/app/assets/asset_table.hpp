#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorvi::assets {

// One embedded file: its path in the built front end ("/index.html"), the Brotli-compressed bytes
// and the size they expand to.
struct Asset {
    std::string_view key;
    std::string_view brotli;
    std::size_t size = 0;
};

// Entries sorted by key, so a look-up is a binary search.
using AssetTable = std::span<const Asset>;

// The entry a request path names: "/" is "/index.html"; null when the table has no such key.
const Asset* find_asset(AssetTable table, std::string_view path);

// The file's bytes; fails only when the embedded data is damaged.
Result<std::string> expand(const Asset& asset);

// Content type by file extension; unknown extensions are served as opaque bytes.
std::string_view content_type_for(std::string_view path);

}  // namespace zorvi::assets
