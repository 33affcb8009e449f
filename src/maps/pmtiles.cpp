/*
 * Reads PMTiles archives, from a local file or over HTTP, and finds where a tile's bytes lie.
 * Header, metadata and directories all pass through one range fetch that caps the size and picks
 * the source. Reading the header comes first: it yields a reader holding the section offsets and
 * the decoded root directory, which the look-ups then use. A look-up turns zoom, column and row
 * into one id, searches the root, and follows pointers into leaf directories, which are kept in
 * the reader's shared cache.
 */
#include "maps/pmtiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "maps/mbtiles.hpp"
#include "runtime/runtime.hpp"
#include "util/unique_fd.hpp"

namespace zorvi::maps {
namespace {

constexpr const char* damaged_directory = "Damaged directory";
constexpr const char* file_short = "The map file is shorter than it says";
constexpr const char* directory_too_large = "The map's directory is larger than Zorvi reads";

// Builds the value from the highest byte down: bytes 01 02 read as 0x0201. The work is done
// unsigned and cast at the end, so FF FF FF FF read as int32 gives -1. The caller makes sure that
// sizeof(T) bytes exist at `at`.
template <class T>
T little_endian(std::string_view bytes, std::size_t at) {
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        v = static_cast<std::make_unsigned_t<T>>((v << 8) | static_cast<unsigned char>(bytes[at + i]));
    return static_cast<T>(v);
}

Status check_range_size(std::uint64_t length) {
    if (length > max_pmtiles_range)
        return fail(fmt::format("The map asks for a range of {} bytes, more than the {} Zorvi reads at once", length,
                                max_pmtiles_range));
    return {};
}

Result<std::string> fetch_local(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return fail(errno_text(errno), "open " + path.string());
    // A larger offset would turn negative in the cast to off_t.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(errno_text(EINVAL));
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno_text(errno), "seek " + path.string());
    // A regular file tells its size: a range past its end fails before anything is reserved.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Written as a subtraction because offset + length could wrap. With a size of 100, offset
        // 90 and length 20, only 10 bytes remain and the range is refused. An empty range passes
        // at any offset.
        if (length > 0 && (offset > size || length > size - offset))
            return fail(file_short, fmt::format("{} bytes", size));
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    // read() may return less than asked, so it is repeated until the range is full. An interrupted
    // call is retried; an end of file here means that the file shrank or was not a regular one.
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file_short, errno_text(errno));
        if (n == 0) return fail(file_short, fmt::format("end of file after {} bytes", got));
        got += static_cast<std::size_t>(n);
    }
    return out;
}

// The blocking half of a remote range, on the blocking pool.
Result<std::string> fetch_remote(const RemoteArchive& remote, std::uint64_t offset, std::uint64_t length) {
    // HTTP ranges include their last byte: offset 100 and length 50 ask for bytes=100-149.
    // `length` must not be 0, or the end would fall before the start.
    const std::string range = fmt::format("Range: bytes={}-{}", offset, offset + length - 1);
    std::string body;
    std::uint64_t received = 0;
    bool answered = false;
    net::HeadHandler head = [&](const net::ResponseHead& h) -> Status {
        answered = true;
        // Only 206 will do: a 200 carries the whole archive from byte 0, not the range.
        if (h.status != 206) return fail(map_server_status_text(h.status));
        // A stated length that differs fails before the body is read; without one, the count after
        // the transfer decides.
        if (h.length && *h.length != length)
            return fail(fmt::format("The map server sent {} bytes, not {}", *h.length, length));
        body.reserve(static_cast<std::size_t>(length));
        return {};
    };
    // Bytes past the asked length are counted for the sentence, never kept.
    net::ChunkHandler chunk = [&](std::span<const std::byte> piece) -> Status {
        received += piece.size();
        // Cannot wrap, as the body never grows past `length`. With length 10 and pieces of 8 and 5
        // bytes, the second adds 2 to the body while `received` reaches 13, and the range is
        // refused below.
        const std::uint64_t room = length - body.size();
        body.append(reinterpret_cast<const char*>(piece.data()),
                    static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size())));
        return {};
    };
    auto done = remote.client->get(remote.url, {range}, head, chunk, true);
    if (!done) {
        // Without a response head the server was not reached; after one, the error already says
        // what went wrong and is passed on as it is.
        if (!answered) return fail(Error("Couldn't reach the map server", done.error().describe()));
        return fail(done.error());
    }
    if (received != length) return fail(fmt::format("The map server sent {} bytes, not {}", received, length));
    return body;
}

// The inflated bytes are held to the same limit as a fetched range, so a small compressed
// directory cannot grow without bound.
Result<std::string> inflate_if(bool gzip, std::string bytes) {
    if (!gzip) return bytes;
    return gunzip_tile(bytes, max_pmtiles_range);
}

Result<std::vector<DirEntry>> read_directory(bool gzip, std::string bytes) {
    auto inflated = inflate_if(gzip, std::move(bytes));
    if (!inflated) return fail(inflated.error());
    return decode_pmtiles_directory(*inflated);
}

}  // namespace

// Hands out shared ownership, so a caller can go on reading a leaf after put() has dropped it from
// the cache. A miss gives null.
std::shared_ptr<const std::vector<DirEntry>> LeafCache::find(std::uint64_t offset) const {
    std::lock_guard lock(mutex_);
    auto it = leaves_.find(offset);
    return it == leaves_.end() ? nullptr : it->second;
}

// `entries` must not be null. The limit counts directory entries rather than leaves, as leaves
// differ in size.
void LeafCache::put(std::uint64_t offset, std::shared_ptr<const std::vector<DirEntry>> entries) {
    std::lock_guard lock(mutex_);
    if (auto it = leaves_.find(offset); it != leaves_.end()) {
        // Keeps `entries_` equal to the sum of the cached leaves' sizes; without this, storing the
        // same offset again would count it twice.
        entries_ -= it->second->size();
        leaves_.erase(it);
    }
    // A plan walks tiles in order, so the leaves it needs next are rarely the old ones.
    if (entries_ + entries->size() > max_cached_leaf_entries) {
        // Everything goes at once, with no record of use. A leaf larger than the whole limit is
        // still stored afterwards, alone.
        leaves_.clear();
        entries_ = 0;
    }
    // Has to come before the move below, which leaves `entries` null.
    entries_ += entries->size();
    leaves_[offset] = std::move(entries);
}

// Counts leaves, while the limit in put() counts their entries.
std::size_t LeafCache::size() const {
    std::lock_guard lock(mutex_);
    return leaves_.size();
}

std::string map_server_status_text(long status) {
    static constexpr std::pair<long, std::string_view> reasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
    };
    // 404 gives "The map server answered 404 Not Found"; a code missing from the table gives the
    // number alone.
    for (const auto& [code, reason] : reasons)
        if (code == status) return fmt::format("The map server answered {} {}", status, reason);
    return fmt::format("The map server answered {}", status);
}

// Numbers tiles zoom by zoom, and within a zoom along a Hilbert curve, so that neighbouring ids
// lie close together on the map. At zoom 1, (0,0), (0,1), (1,1) and (1,0) get ids 1, 2, 3 and 4.
// `x` and `y` must be below 2^z: higher bits are not looked at, so a larger value would give
// another tile's id.
std::uint64_t zxy_to_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    // (4^z - 1) / 3: 0x5555... cut to z base-4 digits; past zoom 31 it stays all digits.
    const std::uint64_t below = z >= 32 ? 0x5555555555555555u : ((std::uint64_t{1} << (2 * z)) - 1) / 3;
    // A shift by 64 or more is undefined; with n = 0 the loop below does not run.
    const std::uint64_t n = z >= 64 ? 0 : std::uint64_t{1} << z;
    std::uint64_t tx = x, ty = y, d = 0;
    // One pass per zoom level, from the largest quadrant down. Each adds the s * s tiles of every
    // quadrant the curve visits earlier: for (1,0) at zoom 1, (3 * 1) ^ 0 = 3 quadrants of 1 tile,
    // and with the 1 tile of zoom 0 the id is 4.
    for (std::uint64_t s = n / 2; s > 0; s /= 2) {
        const std::uint64_t rx = (tx & s) ? 1 : 0;
        const std::uint64_t ry = (ty & s) ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        // The curve runs turned inside the two quadrants with ry = 0, so the coordinates are
        // turned to match before the next pass. Mirroring over the whole grid also flips bits
        // already used, but later passes only test lower ones.
        if (ry == 0) {
            if (rx == 1) {
                tx = n - 1 - tx;
                ty = n - 1 - ty;
            }
            std::swap(tx, ty);
        }
    }
    return below + d;
}

// Seven bits per byte, lowest first, with the top bit set while more follow: AC 02 is 0x2C + (2 <<
// 7) = 300. `position` moves only on success.
Result<std::uint64_t> read_directory_varint(std::string_view bytes, std::size_t& position) {
    std::uint64_t value = 0;
    std::size_t at = position;
    for (int i = 0; i < 10; ++i) {
        if (at >= bytes.size()) return fail(damaged_directory, "varint cut short");
        const auto b = static_cast<unsigned char>(bytes[at++]);
        // Nine bytes fill 63 bits, so the tenth has room for just one more, and a continuation bit
        // on it is refused.
        if (i == 9) {
            if (b & 0x80) return fail(damaged_directory, "varint longer than 10 bytes");
            value |= static_cast<std::uint64_t>(b & 1) << 63;
            position = at;
            return value;
        }
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            position = at;
            return value;
        }
    }
    return value;  // not reached: the tenth byte always returns
}

// The bytes hold a count and then four columns one after another: ids, run lengths, lengths and
// offsets. They are read in that order, because each varint's position is known only once the one
// before it is decoded.
Result<std::vector<DirEntry>> decode_pmtiles_directory(std::string_view bytes) {
    std::size_t at = 0;
    auto count = read_directory_varint(bytes, at);
    if (!count) return fail(count.error());
    if (*count > max_directory_entries)
        return fail(fmt::format("A directory of the map lists {} entries; Zorvi reads at most {}", *count,
                                max_directory_entries));
    // Every entry takes at least four bytes, one per column: a count the bytes cannot hold is
    // refused before it reaches reserve().
    if (*count > (bytes.size() - at) / 4)
        return fail(damaged_directory, fmt::format("{} entries in {} bytes", *count, bytes.size()));
    const auto n = static_cast<std::size_t>(*count);
    std::vector<DirEntry> entries(n);

    std::uint64_t id = 0;
    // Ids are stored as steps from the previous one: 5, 1, 3 become 5, 6, 9. Unsigned steps give
    // the ascending order that find_tile's binary search needs, as long as the sum fits in 64
    // bits.
    for (auto& e : entries) {
        auto delta = read_directory_varint(bytes, at);
        if (!delta) return fail(delta.error());
        id += *delta;
        e.tile_id = id;
    }
    // A run length of 0 marks a pointer to a leaf directory; find_tile tells the two kinds apart
    // by it.
    for (auto& e : entries) {
        auto run = read_directory_varint(bytes, at);
        if (!run) return fail(run.error());
        e.run_length = static_cast<std::uint32_t>(*run);
    }
    for (auto& e : entries) {
        auto length = read_directory_varint(bytes, at);
        if (!length) return fail(length.error());
        e.length = static_cast<std::uint32_t>(*length);
    }
    // Offsets are stored plus one, and 0 means directly behind the previous entry. A stored 101 is
    // offset 100; a 0 after an entry at 100 with length 20 is offset 120. This needs the lengths,
    // so it comes last.
    for (std::size_t i = 0; i < n; ++i) {
        auto v = read_directory_varint(bytes, at);
        if (!v) return fail(v.error());
        if (*v > 0)
            entries[i].offset = *v - 1;
        else
            entries[i].offset = i == 0 ? 0 : entries[i - 1].offset + entries[i - 1].length;
    }
    return entries;
}

// `source` is held by reference and must outlive the coroutine. A local read runs right here, on
// the calling thread; only remote ones move to the blocking pool.
asio::awaitable<Result<std::string>> fetch_map_range(const PmtilesSource& source, std::uint64_t offset,
                                                     std::uint64_t length) {
    if (auto ok = check_range_size(length); !ok) co_return fail(ok.error());
    if (const auto* local = std::get_if<LocalArchive>(&source)) co_return fetch_local(local->path, offset, length);
    const auto& remote = std::get<RemoteArchive>(source);
    // "bytes=a-b" cannot name an empty range; nothing is asked for nothing.
    if (length == 0) co_return std::string();
    // Named first: GCC 12 frees a lambda temporary inside co_await twice.
    auto job = [remote, offset, length] { return fetch_remote(remote, offset, length); };
    auto got = co_await runtime::run_long(std::move(job));
    co_return got;
}

// Reads a first stretch that may already hold the root directory, checks the header in it, and
// makes a second fetch only if the root lies further on.
asio::awaitable<Result<PmtilesReader>> read_pmtiles_header(PmtilesSource source) {
    std::uint64_t first = pmtiles_first_read;
    if (const auto* local = std::get_if<LocalArchive>(&source)) {
        struct stat st {};
        if (::stat(local->path.c_str(), &st) != 0) co_return fail(errno_text(errno), "stat " + local->path.string());
        if (st.st_size == 0) co_return fail("The map file is empty");
        // A file shorter than the usual first read is read whole; fetch_local would refuse a range
        // past its end.
        first = std::min<std::uint64_t>(first, static_cast<std::uint64_t>(st.st_size));
    }
    auto head_r = co_await fetch_map_range(source, 0, first);
    if (!head_r) co_return fail(head_r.error());
    const std::string& head = *head_r;
    // The fixed positions read below rely on this size check.
    if (head.size() < pmtiles_header_size || std::string_view(head).substr(0, 7) != "PMTiles")
        co_return fail("Not a PMTiles file");
    const auto version = static_cast<unsigned char>(head[7]);
    if (version != 3) co_return fail(fmt::format("Unsupported PMTiles version {}", version));
    const auto internal = static_cast<unsigned char>(head[97]);
    // Of the values let through, only 2 makes the directories and metadata be inflated; 0 and 1
    // are read as they are.
    if (internal >= 3) co_return fail("Unsupported directory compression");

    PmtilesReader reader;
    // The first fetch is done with `source`, so it can be moved; reads from here on use the
    // reader's copy.
    reader.source = std::move(source);
    reader.root_offset = little_endian<std::uint64_t>(head, 8);
    reader.root_length = little_endian<std::uint64_t>(head, 16);
    reader.metadata_offset = little_endian<std::uint64_t>(head, 24);
    reader.metadata_length = little_endian<std::uint64_t>(head, 32);
    reader.leaf_offset = little_endian<std::uint64_t>(head, 40);
    reader.tile_data_offset = little_endian<std::uint64_t>(head, 56);
    reader.directories_gzip = internal == 2;
    reader.tile_compression = static_cast<std::uint8_t>(head[98]);
    reader.tile_type = static_cast<std::uint8_t>(head[99]);
    reader.max_zoom = static_cast<std::uint8_t>(head[101]);
    // Zooms are used as shift counts later on, and a header byte could say up to 255.
    if (reader.max_zoom > max_pmtiles_zoom)
        co_return fail(fmt::format("The map's header gives zoom {}, deeper than tiles go (zoom {} at most)",
                                   reader.max_zoom, max_pmtiles_zoom));
    // Degrees are stored as whole numbers of 1e-7: 133765432 is 13.3765432, and negative values
    // are west or south.
    reader.west = little_endian<std::int32_t>(head, 102) * 1e-7;
    reader.south = little_endian<std::int32_t>(head, 106) * 1e-7;
    reader.east = little_endian<std::int32_t>(head, 110) * 1e-7;
    reader.north = little_endian<std::int32_t>(head, 114) * 1e-7;

    // A root whose end does not fit in 64 bits names no bytes of any file.
    if (reader.root_length > std::numeric_limits<std::uint64_t>::max() - reader.root_offset)
        co_return fail(damaged_directory, "root directory ends past 2^64");
    if (reader.root_length > max_pmtiles_range) co_return fail(directory_too_large);
    std::string root_bytes;
    // The sum cannot wrap after the check above. A root at offset 127 with length 500 ends at 627
    // and is cut from the first read if that reached so far.
    if (reader.root_offset + reader.root_length <= head.size()) {
        root_bytes = head.substr(static_cast<std::size_t>(reader.root_offset), static_cast<std::size_t>(reader.root_length));
    } else {
        auto fetched = co_await fetch_map_range(reader.source, reader.root_offset, reader.root_length);
        if (!fetched) co_return fail(fetched.error());
        root_bytes = std::move(*fetched);
    }
    auto root = read_directory(reader.directories_gzip, std::move(root_bytes));
    if (!root) co_return fail(root.error());
    reader.root = std::move(*root);
    co_return reader;
}

// No metadata gives an empty object and text that is not JSON gives null, both as successes; only
// a failed fetch, an excessive size or a failed inflate is an error. Callers have to cope with a
// value that is not an object.
asio::awaitable<Result<nlohmann::json>> read_pmtiles_metadata(const PmtilesReader& reader) {
    if (reader.metadata_length == 0) co_return nlohmann::json::object();
    if (reader.metadata_length > max_pmtiles_range) co_return fail("The map's metadata is larger than Zorvi reads");
    auto bytes = co_await fetch_map_range(reader.source, reader.metadata_offset, reader.metadata_length);
    if (!bytes) co_return fail(bytes.error());
    auto text = inflate_if(reader.directories_gzip, std::move(*bytes));
    if (!text) co_return fail(text.error());
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) co_return nlohmann::json();
    co_return parsed;
}

// An error means that the directories could not be read; nullopt means that they were read and
// list no such tile. `reader` must outlive the coroutine.
asio::awaitable<Result<std::optional<TileRange>>> find_tile(const PmtilesReader& reader, std::uint8_t z,
                                                            std::uint32_t x, std::uint32_t y) {
    const std::uint64_t id = zxy_to_tile_id(z, x, y);
    const std::vector<DirEntry>* dir = &reader.root;
    std::shared_ptr<const std::vector<DirEntry>> leaf;  // keeps the current leaf alive
    for (int depth = 0;; ++depth) {
        // Leaves can point to further leaves; the bound ends the search even when they point in a
        // circle.
        if (depth == max_directory_depth) co_return fail("The map's directory is too deep");
        // Finds the first entry past `id`, so the one before it is the last that starts at or
        // below it. With entries at 5 and 8, id 7 lands on 5.
        auto after = std::upper_bound(dir->begin(), dir->end(), id,
                                      [](std::uint64_t v, const DirEntry& e) { return v < e.tile_id; });
        if (after == dir->begin()) co_return std::nullopt;
        const DirEntry& e = *std::prev(after);
        if (e.run_length == 0) {
            const std::uint64_t at = e.offset;
            // Leaves are keyed by their offset within the leaf section; `leaf_offset` is added
            // only for the fetch.
            auto cached = reader.leaf_cache->find(at);
            if (!cached) {
                if (e.length > max_pmtiles_range) co_return fail(directory_too_large);
                // The cache is not locked while this waits, so two look-ups may fetch the same
                // leaf; put() then replaces the first copy. `e` stays valid meanwhile, because
                // `leaf` or the reader owns its directory.
                auto bytes = co_await fetch_map_range(reader.source, reader.leaf_offset + at, e.length);
                if (!bytes) co_return fail(bytes.error());
                auto entries = read_directory(reader.directories_gzip, std::move(*bytes));
                if (!entries) co_return fail(entries.error());
                cached = std::make_shared<const std::vector<DirEntry>>(std::move(*entries));
                reader.leaf_cache->put(at, cached);
            }
            // Lets go of the previous leaf, and with it `e`, so neither may be used after this.
            leaf = std::move(cached);
            dir = leaf.get();
            continue;
        }
        // An entry covers `run_length` ids in a row. One at 5 with a run of 3 covers 5, 6 and 7;
        // id 8 falls in a gap unless an entry of its own lists it.
        if (id - e.tile_id >= e.run_length) co_return std::nullopt;
        if (e.length > max_pmtiles_tile) co_return fail("A tile of the map is larger than Zorvi reads");
        // The offset becomes absolute within the archive. All tiles of a run get the same range,
        // which is why a plan counts bytes once per offset.
        co_return TileRange{reader.tile_data_offset + e.offset, e.length};
    }
}

}  // namespace zorvi::maps
