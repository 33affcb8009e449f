/*
 * Finds the map files of a folder and reads what each says about itself. `list_map_files` gathers
 * entries by extension, sorts them by modification time and keeps those `read_mbtiles_info`
 * accepts; `list_maps` drops the paths. Reading a file loads its metadata rows and checks that its
 * tiles can be read before a `MapInfo` is filled, with fallbacks for missing or unusable values.
 * `map_slug` goes the other way, from a map name to a file-name stem.
 */
#include "maps/map_info.hpp"

#include <sys/stat.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "maps/decimal.hpp"
#include "maps/mbtiles.hpp"
#include "util/text.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace zorvi::maps {
namespace {

namespace fs = std::filesystem;
using store::sql::Stmt;

constexpr std::string_view map_extension = ".mbtiles";
constexpr std::size_t slug_limit = 60;

// Pieces that do not parse are left out before the count, so "1,2,3,x" yields three numbers and no
// bounds. The values aren't checked against any range.
std::optional<Bounds> bounds_from(std::string_view text) {
    std::vector<double> numbers;
    for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        const auto piece = trim_unicode_space(text.substr(start, comma - start));
        if (auto n = parse_double(piece)) numbers.push_back(*n);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (numbers.size() != 4) return std::nullopt;
    return Bounds{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::string file_name_of(const fs::path& path) {
    auto name = path.filename().string();
    return is_valid_utf8(name) ? name : std::string();
}

// Rows of the metadata table by name; every value must be UTF-8 text.
Result<std::map<std::string, std::string, std::less<>>> read_metadata(store::sql::Db& db) {
    TRY_ASSIGN(stmt, Stmt::prepare(db, read_metadata_sql));
    std::map<std::string, std::string, std::less<>> rows;
    for (;;) {
        TRY_ASSIGN(more, stmt.step());
        if (!more) break;
        TRY_ASSIGN(name, stmt.text(0));
        TRY_ASSIGN(value, stmt.text(1));
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) return fail("A metadata row isn't valid UTF-8 text");
        // When a name occurs twice, the row read last wins.
        rows.insert_or_assign(std::move(name), std::move(value));
    }
    return rows;
}

// The count is never used: running it proves the tiles table's pages read, which compiling the
// statement alone (the schema only) does not.
Status probe_tiles(store::sql::Db& db) {
    TRY_ASSIGN(stmt, Stmt::prepare(db, probe_tiles_sql));
    TRY_ASSIGN(row, stmt.step());
    if (!row) return fail("The tiles table gave no count");
    return {};
}

// Wider than letters and decimal digits: the other number categories also keep a character such as
// "½" in a slug.
bool alphanumeric(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

struct Entry {
    fs::path path;
    std::optional<struct timespec> modified;
};

// Entries without a time go last and compare equal to each other, which keeps the ordering strict
// as the sort requires.
bool newer(const Entry& a, const Entry& b) {
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    if (a.modified->tv_sec != b.modified->tv_sec) return a.modified->tv_sec > b.modified->tv_sec;
    return a.modified->tv_nsec > b.modified->tv_nsec;
}

}  // namespace

std::vector<MapInfo> list_maps(const fs::path& folder) {
    std::vector<MapInfo> maps;
    for (auto& listed : list_map_files(folder)) maps.push_back(std::move(listed.info));
    return maps;
}

std::vector<ListedMap> list_map_files(const fs::path& folder) {
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // An error while stepping ends the walk but keeps the entries found so far; a folder that
    // can't be opened gives none.
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        // The match is exact, so "A.MBTILES" is skipped, and so is a file named just ".mbtiles",
        // which has no extension.
        if (path.extension() != map_extension) continue;
        struct stat st{};
        // The entry's own time: a link counts by when the link changed.
        if (::lstat(path.c_str(), &st) == 0)
            entries.push_back({path, st.st_mtim});
        else
            entries.push_back({path, std::nullopt});
    }
    std::stable_sort(entries.begin(), entries.end(), newer);

    std::vector<ListedMap> maps;
    for (auto& entry : entries)
        if (auto info = read_mbtiles_info(entry.path)) maps.push_back({std::move(entry.path), std::move(*info)});
    return maps;
}

Result<MapInfo> read_mbtiles_info(const fs::path& path) {
    TRY_ASSIGN(db, open_map_file(path));
    TRY_ASSIGN(meta, read_metadata(db));
    TRY(probe_tiles(db));

    // Null means no such row; an empty value still counts as present, so an empty "name" row is
    // used instead of the file's name.
    auto value = [&](std::string_view name) -> const std::string* {
        auto it = meta.find(name);
        return it == meta.end() ? nullptr : &it->second;
    };
    MapInfo info;
    info.file = file_name_of(path);
    info.name = value("name") ? *value("name") : map_name_from_file(info.file);
    if (auto* b = value("bounds")) info.bounds = bounds_from(*b);
    // Text that is no number or exceeds 255 falls back like a missing row: a "maxzoom" of "300"
    // gives 14.
    if (auto* z = value("minzoom")) info.min_zoom = parse_unsigned<std::uint8_t>(*z).value_or(0);
    if (auto* z = value("maxzoom")) info.max_zoom = parse_unsigned<std::uint8_t>(*z).value_or(14);
    if (auto* f = value("format")) info.format = *f;
    if (auto* a = value("attribution")) info.attribution = *a;
    std::error_code ec;
    // Follows a link to its target, unlike the time used for sorting; a failure gives 0 bytes
    // rather than losing the map.
    const auto size = fs::file_size(path, ec);
    info.bytes = ec ? 0 : size;
    return info;
}

std::string map_name_from_file(std::string_view file) {
    while (file.ends_with(map_extension)) file.remove_suffix(map_extension.size());
    return std::string(file);
}

std::string map_slug(std::string_view name) {
    const auto trimmed = trim_unicode_space(name);
    const auto chars = decode_utf8_lossy({reinterpret_cast<const std::uint8_t*>(trimmed.data()), trimmed.size()});
    std::string slug;
    std::size_t count = 0;
    bool gap = false;
    for (char32_t c : chars) {
        if (count == slug_limit) break;
        if (!alphanumeric(c)) {
            gap = true;
            continue;
        }
        // The hyphen waits for the next kept character, so " (" gives one hyphen and a closing "!"
        // none: "Köln (Süd) 2!" becomes "köln-süd-2".
        if (gap && count > 0) {
            slug += '-';
            // Hyphens count towards the limit. Without this check the next character would bring
            // the count to 61, and the equality test above would no longer stop the loop.
            if (++count == slug_limit) break;
        }
        gap = false;
        append_utf8(slug, c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
        ++count;
    }
    return slug.empty() ? "map" : slug;
}

}  // namespace zorvi::maps
