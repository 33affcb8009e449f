/*
 * Serves the embedded front end from a sorted table. A request path is first looked up with
 * find_asset, the entry found is decompressed by expand, and content_type_for picks the type from
 * the path alone, without needing the entry.
 */
#include "app/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zorvi::assets {

const Asset* find_asset(AssetTable table, std::string_view path) {
    if (path == "/") path = "/index.html";
    // lower_bound gives the first key not less than the path, which may be a different key or the
    // end, so both are checked before the entry is used. A table out of order would make existing
    // files look absent.
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const Asset& a, std::string_view k) { return a.key < k; });
    if (it == table.end() || it->key != path) return nullptr;
    return &*it;
}

Result<std::string> expand(const Asset& asset) {
    std::string out(asset.size, '\0');
    // Holds the room in the buffer on the way in and the number of bytes written on the way out.
    // Comparing it with the recorded size also catches data that decodes cleanly but comes out
    // short.
    std::size_t decoded = out.size();
    auto r = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                     &decoded, reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return fail("A built-in file of the window is damaged", std::string(asset.key));
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".pbf", "application/x-protobuf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has its dot at 3 and its
    // slash at 5, so it has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    auto ext = path.substr(dot);
    // The comparison is exact and case-sensitive, so ".PNG" falls through to opaque bytes.
    for (auto& [e, t] : types)
        if (e == ext) return t;
    return "application/octet-stream";
}

}  // namespace zorvi::assets
