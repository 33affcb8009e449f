/*
 * Reads a board's build manifest, fetches it for a given release, and works out which of its files
 * go to which flash offsets. read_board_manifest builds the typed form and also serves
 * fetch_board_manifest as the reader of the fetched text. choose_images works on that result
 * alone, without any I/O: it looks up files and partitions separately and pairs them at the end,
 * with parse_hex_u32 turning the offset text into numbers.
 */
#include "firmware/manifest.hpp"

#include <fmt/format.h>

#include "firmware/cached_json.hpp"
#include "firmware/strict_json.hpp"
#include "util/try.hpp"

namespace zorvi::firmware {
namespace {

using strict::Json;

// Only the name is required. A file without md5, bytes or part_name is still accepted, and the
// empty optional tells later steps that the manifest did not state it.
Result<ManifestFile> read_file(const Json& v) {
    TRY(strict::expect_object(v, "struct ManifestFile"));
    ManifestFile f;
    TRY_ASSIGN(name, strict::string(v, "name"));
    TRY_ASSIGN(md5, strict::optional_string(v, "md5"));
    TRY_ASSIGN(bytes, strict::optional_u64(v, "bytes"));
    TRY_ASSIGN(part_name, strict::optional_string(v, "part_name"));
    f.name = name;
    f.md5 = md5;
    f.bytes = bytes;
    f.part_name = part_name;
    return f;
}

// All five members must be strings. The offset stays text here, so one that isn't hexadecimal does
// not fail the manifest; it counts only when usable_offset reads it.
Result<Partition> read_partition(const Json& v) {
    TRY(strict::expect_object(v, "struct Partition"));
    Partition p;
    TRY_ASSIGN(name, strict::string(v, "name"));
    TRY_ASSIGN(type, strict::string(v, "type"));
    TRY_ASSIGN(subtype, strict::string(v, "subtype"));
    TRY_ASSIGN(offset, strict::string(v, "offset"));
    TRY_ASSIGN(size, strict::string(v, "size"));
    p = {name, type, subtype, offset, size};
    return p;
}

template <class T, class F>
Result<std::vector<T>> read_list(const Json& v, F read_one) {
    TRY(strict::expect_array(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        auto one = read_one(element);
        if (!one) return fail(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view end) { return s.ends_with(end); }

// Manifest order decides between several matches. The result points into m.files, so it is valid
// only while the manifest lives and its list is unchanged; null means no match.
const ManifestFile* first_file(const BoardManifest& m, auto pred) {
    for (const auto& f : m.files)
        if (pred(f)) return &f;
    return nullptr;
}

const Partition* first_partition(const BoardManifest& m, auto pred) {
    for (const auto& p : m.part)
        if (pred(p)) return &p;
    return nullptr;
}

// An empty part_name compares unequal to any text, so files without one are passed over.
const ManifestFile* by_part_name(const BoardManifest& m, std::string_view part) {
    return first_file(m, [&](const ManifestFile& f) { return f.part_name == part; });
}

// The partition's offset when the partition is there and its offset reads.
std::optional<std::uint32_t> usable_offset(const Partition* p) {
    if (!p) return std::nullopt;
    return parse_hex_u32(p->offset);
}

}  // namespace

Result<BoardManifest> read_board_manifest(std::string_view text) {
    TRY_ASSIGN(doc, strict::parse(text));
    TRY(strict::expect_object(doc, "struct BoardManifest"));
    BoardManifest m;
    TRY_ASSIGN(version, strict::string(doc, "version"));
    TRY_ASSIGN(target, strict::optional_string(doc, "platformioTarget"));
    TRY_ASSIGN(mcu, strict::string(doc, "mcu"));
    const Json* files = strict::member(doc, "files");
    if (!files) return fail(strict::missing_field("files"));
    TRY_ASSIGN(file_list, read_list<ManifestFile>(*files, read_file));
    m.version = version;
    m.platformio_target = target;
    m.mcu = mcu;
    m.files = std::move(file_list);
    // The partition table may be absent. choose_images then puts an app image at its default
    // offset and leaves out the loader and the filesystem, which have no default.
    if (const Json* part = strict::member(doc, "part")) {
        TRY_ASSIGN(parts, read_list<Partition>(*part, read_partition));
        m.part = std::move(parts);
    }
    return m;
}

asio::awaitable<Result<BoardManifest>> fetch_board_manifest(const FirmwareContext& context, std::string version,
                                                           std::string board) {
    const auto v = clean_version(version);
    auto url = fmt::format("{}/{}/{}", context.hosts.release, url_segment(v),
                           url_segment(fmt::format("firmware-{}-{}.mt.json", board, v)));
    std::optional<std::string> cache;
    // Both texts become part of the cache file name, so a "/" in either would name a file in
    // another folder. The manifest is then fetched without a cache name.
    if (board.find('/') == std::string::npos && v.find('/') == std::string::npos)
        cache = fmt::format("{}-{}.mt.json", board, v);
    std::function<Result<BoardManifest>(std::string_view)> read = read_board_manifest;
    auto got = co_await fetch_cached_json<BoardManifest>(context, std::move(url), std::move(cache), std::move(read));
    if (!got) co_return fail(fmt::format("No {} build in firmware {} ({})", board, v, got.error().message()));
    co_return got;
}

Result<std::vector<ChosenImage>> choose_images(const BoardManifest& m, bool full) {
    const char* no_factory = "The manifest lists no factory image";
    const char* no_app = "The manifest lists no app image";
    if (m.files.empty()) return fail(full ? no_factory : no_app);

    // A part_name match beats a match by file name. The fallback must rule out ".factory.bin",
    // because "firmware-x.factory.bin" also ends in ".bin" and would otherwise be taken for the
    // app image.
    const ManifestFile* app = by_part_name(m, "app0");
    if (!app) app = first_file(m, [](const ManifestFile& f) {
        return f.name.starts_with("firmware-") && ends_with(f.name, ".bin") && !ends_with(f.name, ".factory.bin");
    });
    const ManifestFile* loader = by_part_name(m, "app1");
    if (!loader) loader = first_file(m, [](const ManifestFile& f) {
        return f.name.starts_with("bleota") || (f.name.starts_with("mt-") && ends_with(f.name, "-ota.bin"));
    });
    const ManifestFile* filesystem = by_part_name(m, "spiffs");
    if (!filesystem) filesystem = first_file(m, [](const ManifestFile& f) { return f.name.starts_with("littlefs"); });
    const ManifestFile* factory = first_file(m, [](const ManifestFile& f) { return ends_with(f.name, ".factory.bin"); });

    // The names are searched through the whole table before the subtypes are, so a partition named
    // "app0" wins even when one with subtype "ota_0" stands before it. The loader and filesystem
    // lookups below follow the same order.
    const Partition* app_part = first_partition(m, [](const Partition& p) { return p.name == "app" || p.name == "app0"; });
    if (!app_part) app_part = first_partition(m, [](const Partition& p) { return p.subtype == "ota_0"; });
    const Partition* loader_part = first_partition(m, [](const Partition& p) { return p.name == "app1"; });
    if (!loader_part) loader_part = first_partition(m, [](const Partition& p) { return p.subtype == "ota_1"; });
    const Partition* fs_part = first_partition(m, [](const Partition& p) { return p.name == "spiffs"; });
    if (!fs_part) fs_part = first_partition(m, [](const Partition& p) { return p.subtype == "spiffs"; });

    std::vector<ChosenImage> out;
    if (full) {
        if (!factory) return fail(no_factory);
        // The factory image goes to offset 0 whatever the partition table says.
        out.push_back({*factory, "firmware", 0});
    } else {
        if (!app) return fail(no_app);
        // Without an app partition, or with an offset that doesn't parse, the app goes to 0x10000,
        // the same offset open_file uses for an app-only image.
        out.push_back({*app, "firmware", usable_offset(app_part).value_or(0x10000)});
    }
    // In both modes the loader needs a file and a readable offset. If either is absent it is left
    // out without an error, as there is no default place for it.
    if (auto at = usable_offset(loader_part); at && loader) out.push_back({*loader, "update loader", *at});
    // Only a full install carries the filesystem image; an update does not list it even when the
    // manifest does.
    if (full) {
        if (auto at = usable_offset(fs_part); at && filesystem) out.push_back({*filesystem, "filesystem", *at});
    }
    return out;
}

// "0x1F" gives 1 * 16 + 15 = 31, and "0x+10" gives 16. Empty text, a lone "0x" and a lone "+" give
// none, as does "+0x10", because the prefix is taken off before the sign and "x" is no digit.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
        // Checked after each digit, so the value is at most 0xFFFFFFFF before the next
        // multiplication and can't overflow 64 bits however long the text is. "100000000" is
        // refused at its ninth digit.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace zorvi::firmware
