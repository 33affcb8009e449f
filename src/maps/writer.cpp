/*
 * Builds new map files in the maps folder, either from the tiles of a PMTiles archive or by
 * copying a finished MBTiles file. Downloads and imports first take the single write claim held in
 * `Maps`. The PMTiles paths then open the archive, plan the tiles and pass the plan to
 * `write_map_file`, which fetches them in batches and stores them. Both kinds of write work in a
 * ".part" file, rename it when it is complete and have the folder scanned again. An estimate stops
 * after the plan and writes nothing.
 */
#include "maps/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <system_error>

#include "maps/mbtiles.hpp"
#include "util/try.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace zorvi::maps {
namespace {

using store::sql::Db;
using store::sql::Stmt;

constexpr const char* compress_failed = "Couldn't compress a map tile";

Status make_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // A folder that already exists is no error here, so this can run before every write.
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(errno_text(ec.value()));
    return {};
}

// A batch's statements and its transaction; a failure rolls the transaction back.
template <class F>
Status in_transaction(Db& db, F body) {
    TRY(db.exec("BEGIN DEFERRED"));
    Status done = body();
    if (done) done = db.exec("COMMIT");
    // The rollback's own result is dropped so that the caller gets the error that led to it, from
    // the body or from the commit.
    if (!done) (void)db.exec("ROLLBACK");
    return done;
}

// Releases the one-write-at-a-time claim on every way out.
struct WriteClaim {
    Maps& maps;
    ~WriteClaim() { maps.end_write(); }
};

void emit(const MapProgressSink& progress, std::string_view phase, std::uint64_t done, std::uint64_t total) {
    // Calling an empty `std::function` throws, so a caller that wants no progress may pass an
    // empty sink.
    if (progress) progress(phase, done, total);
}

// The last component's extension and stem as the file system library splits them: ".." and a
// name whose only "." leads have no extension and are their own stem.
std::optional<std::string> utf8_or_none(const std::string& text) {
    // File names here are plain bytes and need not be UTF-8. Callers then use a fixed name, or
    // treat the file as having no extension.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

nlohmann::ordered_json map_progress_json(std::string_view phase, std::uint64_t done, std::uint64_t total) {
    nlohmann::ordered_json j;
    j["phase"] = phase;
    j["done"] = done;
    j["total"] = total;
    return j;
}

std::vector<FetchBatch> fetch_batches(const MapPlan& plan) {
    // Tiles with the same offset share one content, so it is fetched once and stored for each of
    // their coordinates. The map's key order also gives the offset order that the joining below
    // relies on.
    std::map<std::uint64_t, BlobGroup> groups;
    for (const auto& t : plan.tiles) {
        auto [it, fresh] = groups.try_emplace(t.offset);
        if (fresh) it->second.offset = t.offset, it->second.length = t.length;
        it->second.coords.push_back({t.z, t.x, t.y});
    }
    std::vector<FetchBatch> batches;
    for (auto& [offset, group] : groups) {
        const std::uint64_t end = offset + group.length;
        if (!batches.empty()) {
            auto& last = batches.back();
            // A gap of up to 65,536 bytes is read and thrown away to save a request. After a batch
            // from 0 to 1000, content at 66,536 still joins, and content at 66,537 starts a new
            // batch. Joining also stops once the batch would span more than 4 MiB.
            if (offset <= last.end + batch_gap && end - last.start <= batch_span) {
                // Content that starts later may still end earlier when ranges overlap, so the end
                // must never move back.
                last.end = std::max(last.end, end);
                last.groups.push_back(std::move(group));
                continue;
            }
        }
        // The span limit is applied only when joining, so a single content longer than 4 MiB still
        // gets a batch of its own.
        batches.push_back({offset, end, {}});
        batches.back().groups.push_back(std::move(group));
    }
    return batches;
}

Result<std::string> gzip_tile(std::string_view data) {
    // Zeroed allocator fields make zlib use its own allocation functions, so they must be set
    // before `deflateInit2`.
    z_stream z{};
    // `avail_in` is a `uInt`, and a larger size would be cut down silently by the cast below.
    if (data.size() > std::numeric_limits<uInt>::max())
        return fail(compress_failed, "tile larger than zlib takes in one call");
    // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own zlib one.
    if (const int rc = deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
        return fail(compress_failed, fmt::format("zlib did not start ({})", rc));
    // Declared only after a successful start, so `deflateEnd` runs on each later return and never
    // on a stream that did not start.
    struct End {
        z_stream* z;
        ~End() { deflateEnd(z); }
    } end{&z};
    // zlib keeps a pointer to this header and reads it while compressing, so it must live until
    // `deflate` returns.
    gz_header header{};
    header.os = 255;  // unknown system; no name, no time
    if (const int rc = deflateSetHeader(&z, &header); rc != Z_OK)
        return fail(compress_failed, fmt::format("zlib took no gzip header ({})", rc));
    // Asked for after the header is set, because the bound takes the gzip header into account.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    // zlib declares its input pointer without const, but `deflate` only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The bound holds the whole stream, so one call must finish it.
    if (const int rc = deflate(&z, Z_FINISH); rc != Z_STREAM_END)
        return fail(compress_failed, fmt::format("zlib did not finish the stream ({})", rc));
    out.resize(z.total_out);
    return out;
}

std::string map_number(double value) {
    // Fixed notation of a double can run to over 300 characters, which this buffer holds. 10.0
    // becomes "10" and 1e-7 becomes "0.0000001".
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::string map_json_row(const nlohmann::json& metadata) {
    // nlohmann's object keeps its members sorted by name, at every depth.
    nlohmann::json layers = metadata.is_object() && metadata.contains("vector_layers") ? metadata["vector_layers"] : nullptr;
    // Metadata without layers, or that is no object, gives {"vector_layers":null}, so the row
    // always has its key.
    return nlohmann::json{{"vector_layers", layers}}.dump();
}

// The caller must hold the write claim: the ".part" name comes from the map's name alone, so two
// writes under one name would share a work file. `reader` and the other references must stay alive
// until the awaited write ends.
asio::awaitable<Result<MapInfo>> write_map_file(Maps& maps, const PmtilesReader& reader, const MapPlan& plan,
                                                std::string_view name, const Bounds& bounds,
                                                const nlohmann::json& metadata, const MapProgressSink& progress) {
    // Refused before the folder or a work file is touched.
    if (plan.count == 0) co_return fail("The map has nothing in that area");
    if (auto made = make_folder(maps.folder()); !made) co_return fail(made.error());
    const std::string file = map_slug(name) + ".mbtiles";
    const auto final_path = maps.folder() / file;
    // The work file sits in the same folder as the final one, so the rename stays within one file
    // system. Removing a leftover ".part" first lets each run start from a new file.
    const auto work_path = maps.folder() / (file + ".part");
    ::unlink(work_path.c_str());
    auto opened = create_map_file(work_path);
    if (!opened) co_return fail(opened.error());
    // Held in optionals so that both can be closed before the rename. The statement is declared
    // after the database, so on an early return it is also destroyed first.
    std::optional<Db> held(std::move(*opened));
    Db& db = *held;
    auto prepared = Stmt::prepare(db, store_tile_sql);
    if (!prepared) co_return fail(prepared.error());
    std::optional<Stmt> held_store(std::move(*prepared));
    Stmt& store = *held_store;

    // Gzip and uncompressed tiles are copied byte for byte. Content under another code goes
    // through `decode_tile_content` and is then gzipped.
    const bool as_stored = reader.tile_compression == static_cast<std::uint8_t>(PmtilesCompression::gzip) ||
                           reader.tile_compression == static_cast<std::uint8_t>(PmtilesCompression::none);
    std::uint64_t done = 0;
    for (const auto& batch : fetch_batches(plan)) {
        // Cancelling is noticed between batches, so a fetch under way is finished first.
        if (maps.cancel_requested()) co_return fail(cancelled_text);
        auto bytes = co_await fetch_map_range(reader.source, batch.start, batch.end - batch.start);
        if (!bytes) co_return fail(bytes.error());
        std::uint64_t added = 0;
        // One transaction for each batch spares SQLite a commit for every tile, and a failure
        // undoes the whole batch.
        Status stored = in_transaction(db, [&]() -> Status {
            for (const auto& group : batch.groups) {
                // For a batch starting at 1000, content at offset 1500 with length 200 is bytes
                // 500 to 699 of the fetched text. `fetch_map_range` returns exactly the length
                // asked for, so the view stays inside it.
                std::string_view content(bytes->data() + (group.offset - batch.start), group.length);
                // Declared outside the branch because `content` points into it while the rows
                // below are stored.
                std::string wrapped;
                if (!as_stored) {
                    TRY_ASSIGN(decoded, decode_tile_content(reader.tile_compression, std::string(content)));
                    TRY_ASSIGN(gzipped, gzip_tile(decoded));
                    wrapped = std::move(gzipped);
                    content = wrapped;
                }
                for (const auto& c : group.coords) {
                    // SQLite refuses new bindings on a statement that has run and was not reset.
                    store.reset();
                    TRY(store.bind(1, std::int64_t{c.z}));
                    TRY(store.bind(2, std::int64_t{c.x}));
                    // MBTiles counts rows from the south and PMTiles from the north, so row 1 at
                    // zoom 3 is stored as row 6.
                    TRY(store.bind(3, std::int64_t{tms_row(c.z, c.y)}));
                    TRY(store.bind_blob(4, content));
                    TRY(store.run());
                }
                // Counts the archive's bytes, not the size after gzipping again, and counts shared
                // content once however many tiles use it.
                added += group.length;
            }
            return {};
        });
        store.reset();
        if (!stored) co_return fail(stored.error());
        // Added only after the commit, so progress never includes a batch that was rolled back.
        done += added;
        emit(progress, "downloading", done, plan.bytes);
    }

    const std::string bounds_text = map_number(bounds.west) + "," + map_number(bounds.south) + "," +
                                    map_number(bounds.east) + "," + map_number(bounds.north);
    // Metadata may be null or hold another type under this key. `contains` is asked first because
    // `[]` on a const JSON object must not be given an absent key.
    const std::string attribution = metadata.is_object() && metadata.contains("attribution") && metadata["attribution"].is_string()
                                        ? metadata["attribution"].get<std::string>()
                                        : std::string(default_attribution);
    // "pbf" holds because both callers refuse archives whose tile type is not 1. The highest zoom
    // is the plan's, not the one the user asked for.
    const std::pair<const char*, std::string> rows[] = {
        {"name", std::string(name)},   {"format", "pbf"},
        {"bounds", bounds_text},       {"minzoom", "0"},
        {"maxzoom", std::to_string(plan.max_zoom)},
        {"attribution", attribution},  {"json", map_json_row(metadata)},
        {"generator", "Zorvi"},
    };
    auto written = in_transaction(db, [&]() -> Status {
        for (const auto& [key, value] : rows) TRY(store_metadata(db, key, value));
        return {};
    });
    if (!written) co_return fail(written.error());
    // The statement goes before its database, which can't close fully while a statement is open.
    // Both are gone before the file gets its final name.
    held_store.reset();
    held.reset();
    // The rename replaces a map already under that name in one step, while `import_map_file`
    // refuses such a name.
    if (::rename(work_path.c_str(), final_path.c_str()) != 0) co_return fail(errno_text(errno));
    if (auto scanned = rescan_maps(maps); !scanned) co_return fail(scanned.error());
    co_return read_mbtiles_info(final_path);
}

asio::awaitable<Result<MapEstimate>> map_estimate(Maps& maps, MapBuildCache& build, const Bounds& area,
                                                  std::uint8_t max_zoom) {
    auto resolved = co_await resolve_map_build(build);
    if (!resolved) co_return fail(resolved.error());
    // Drops a cancel left from earlier work before the planner is handed the flag.
    maps.clear_cancel();
    PmtilesSource source = RemoteArchive{resolved->url, resolved->client};
    auto reader = co_await read_pmtiles_header(std::move(source));
    if (!reader) co_return fail(reader.error());
    auto plan = co_await plan_map_download(*reader, area, max_zoom, maps.cancel_flag(), true);
    if (!plan) co_return fail(plan.error());
    co_return MapEstimate{plan->count, plan->bytes, plan->max_zoom};
}

asio::awaitable<Result<MapInfo>> map_download(Maps& maps, MapBuildCache& build, const Bounds& area,
                                              std::uint8_t max_zoom, std::string name, const MapProgressSink& progress) {
    if (!maps.begin_write()) co_return fail(map_write_busy);
    // Built only after `begin_write` succeeded. Otherwise a refused call would release the claim
    // of the write that is still running. The claim lives in the coroutine's frame, so it lasts
    // across every await below.
    WriteClaim claim{maps};
    auto resolved = co_await resolve_map_build(build);
    if (!resolved) co_return fail(resolved.error());
    maps.clear_cancel();
    PmtilesSource source = RemoteArchive{resolved->url, resolved->client};
    auto reader = co_await read_pmtiles_header(std::move(source));
    if (!reader) co_return fail(reader.error());
    // Checked before the metadata and the plan are fetched, since `write_map_file` labels each map
    // as vector tiles.
    if (reader->tile_type != 1) co_return fail("Only vector maps (Mapbox Vector Tiles) can be used");
    auto metadata = co_await read_pmtiles_metadata(*reader);
    if (!metadata) co_return fail(metadata.error());
    // Nothing has been counted yet, so both numbers are zero until the plan is made.
    emit(progress, "planning", 0, 0);
    auto plan = co_await plan_map_download(*reader, area, max_zoom, maps.cancel_flag(), true);
    if (!plan) co_return fail(plan.error());
    // Awaited into a local first: the reader must outlive the write.
    auto written = co_await write_map_file(maps, *reader, *plan, name, area, *metadata, progress);
    co_return written;
}

Result<MapInfo> import_map_file(Maps& maps, const std::filesystem::path& source) {
    // The source must read as a map before a folder is made or a byte is copied.
    if (!read_mbtiles_info(source)) return fail("Not a usable MBTiles map");
    TRY(make_folder(maps.folder()));
    const auto stem = utf8_or_none(source.filename().stem().string());
    const std::string file = map_slug(stem ? *stem : "map") + ".mbtiles";
    const auto target = maps.folder() / file;
    struct stat st {};
    // An early answer that spares a long copy. It is asked again before the rename, because a file
    // may appear under that name meanwhile.
    if (::stat(target.c_str(), &st) == 0) return fail("A map with that name is already here");
    // Reuses `st`, which now describes the source, and its mode is used to create the copy.
    if (::stat(source.c_str(), &st) != 0) return fail(errno_text(errno));
    // Copied beside the target and renamed only when whole: a copy cut short is never listed.
    const auto work = maps.folder() / (file + ".part");
    ::unlink(work.c_str());
    {
        UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.is_open()) return fail(errno_text(errno));
        // `O_EXCL` refuses a work file that appears after the unlink above, rather than writing
        // into it. A read-only source mode such as 0444 doesn't stop this descriptor from writing,
        // and the finished copy is set to 0600.
        UniqueFd out(::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
        if (!out.is_open()) return fail(errno_text(errno));
        std::string buf(1u << 16, '\0');
        for (;;) {
            const ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(errno_text(errno));
            if (n == 0) break;
            // `write` may take less than it is given. If it takes 40,960 of 65,536 bytes, the next
            // round sends the other 24,576 from where it stopped.
            for (ssize_t put = 0; put < n;) {
                const ssize_t w = ::write(out.get(), buf.data() + put, static_cast<std::size_t>(n - put));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    // Saved first, because the unlink may change `errno`.
                    const int err = errno;
                    ::unlink(work.c_str());
                    return fail(errno_text(err));
                }
                put += w;
            }
        }
        // Closed by hand because a late write error can show up only here, and the descriptor's
        // destructor has no way to return it. `release` gives up ownership, so the descriptor
        // isn't closed twice.
        if (::close(out.release()) != 0) {
            const int err = errno;
            ::unlink(work.c_str());
            return fail(errno_text(err));
        }
    }
    ::chmod(work.c_str(), 0600);
    // `rename` would silently replace a file that appeared during the copy, so the name is checked
    // once more.
    if (::stat(target.c_str(), &st) == 0) {
        ::unlink(work.c_str());
        return fail("A map with that name is already here");
    }
    if (::rename(work.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(work.c_str());
        return fail(errno_text(err));
    }
    TRY(rescan_maps(maps));
    return read_mbtiles_info(target);
}

asio::awaitable<Result<MapInfo>> map_import(Maps& maps, std::string path_text, const MapProgressSink& progress) {
    const std::filesystem::path path(path_text);
    const auto extension = utf8_or_none(path.filename().extension().string());
    // The library's extension includes its dot: ".MBTiles" becomes "mbtiles", and a lone "."
    // counts as none.
    const std::string ext = extension && extension->size() > 1 ? lower_ascii(extension->substr(1)) : "";
    if (ext != "mbtiles" && ext != "pmtiles") co_return fail("Choose an .mbtiles or .pmtiles map file");
    if (!maps.begin_write()) co_return fail(map_write_busy);
    WriteClaim claim{maps};
    // This branch copies a finished file, so it plans nothing and sends no progress.
    if (ext == "mbtiles") co_return import_map_file(maps, path);

    const auto stem = utf8_or_none(path.filename().stem().string());
    const std::string name = stem ? *stem : "Imported map";
    maps.clear_cancel();
    // A named source: GCC 12 loses track of a temporary argument to an awaited call.
    PmtilesSource source = LocalArchive{path};
    auto reader = co_await read_pmtiles_header(std::move(source));
    if (!reader) co_return fail(reader.error());
    if (reader->tile_type != 1) co_return fail("Only vector maps (Mapbox Vector Tiles) can be used");
    auto metadata = co_await read_pmtiles_metadata(*reader);
    if (!metadata) co_return fail(metadata.error());
    emit(progress, "planning", 0, 0);
    // An import takes the whole archive, so the area and the deepest zoom come from its own
    // header.
    const Bounds bounds{reader->west, reader->south, reader->east, reader->north};
    auto plan = co_await plan_map_download(*reader, bounds, reader->max_zoom, maps.cancel_flag(), false);
    if (!plan) co_return fail(plan.error());
    auto written = co_await write_map_file(maps, *reader, *plan, name, bounds, *metadata, progress);
    co_return written;
}

}  // namespace zorvi::maps
