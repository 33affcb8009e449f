/*
 * Opens a zip held in memory with libzip and inflates single entries from it into byte vectors.
 * Opening reads the entry names once, and their positions are the indexes used for reading. A read
 * checks the stated size against the caller's limit and the remaining budget, inflates the entry,
 * then charges its size to the budget. Looking a file up by name goes through that same read, so
 * the limits hold there too.
 */
#include "firmware/zip_archive.hpp"

#include <zip.h>

#include <fmt/format.h>

namespace zorvi::firmware {
namespace {

// Rounds down to whole MiB, so 1.5 MiB shows as "1 MiB".
std::string mib(std::uint64_t bytes) { return fmt::format("{} MiB", bytes / (1024 * 1024)); }

std::string zip_error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    return fmt::format("This isn't a readable zip file: {}", text);
}

}  // namespace

// Discarding closes the archive without writing anything back.
void ZipArchive::Closer::operator()(zip* z) const { zip_discard(z); }

Result<ZipArchive> ZipArchive::open(std::span<const std::uint8_t> bytes, std::uint64_t max_entries,
                                    std::uint64_t budget) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip won't free it.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        auto text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    zip_t* raw = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!raw) {
        // A failed open leaves the source with us; after a successful one the archive owns it, and
        // freeing it here as well would be a double free.
        zip_source_free(source);
        auto text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    zip_error_fini(&error);
    std::unique_ptr<zip, Closer> archive(raw);

    const zip_int64_t count = zip_get_num_entries(raw, 0);
    if (count < 0) return fail("This isn't a readable zip file: it lists no entries");
    // The cast is sound because negative counts were turned away just above.
    if (static_cast<std::uint64_t>(count) > max_entries)
        return fail(fmt::format("This zip has {} entries, more than the {} Zorvi opens", count, max_entries),
                    std::string(zip_limit_detail));
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(raw, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        // An entry without a name still takes a slot, because read() uses a position in names_ as
        // the libzip index.
        names.emplace_back(name ? name : "");
    }
    return ZipArchive(std::move(archive), std::move(names), budget);
}

Result<std::vector<std::uint8_t>> ZipArchive::read(std::size_t index, std::uint64_t limit) {
    zip_t* z = archive_.get();
    const std::string& name = names_.at(index);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0) return fail(fmt::format("{}: {}", name, zip_strerror(z)));
    if (!(st.valid & ZIP_STAT_SIZE)) return fail(fmt::format("{} in the zip states no size", name));
    // The central directory's size, checked before anything is reserved or inflated.
    if (st.size > limit)
        return fail(fmt::format("{} in the zip is larger than the {} Zorvi takes from a zip", name, mib(limit)),
                    std::string(zip_limit_detail));
    // With a budget of 256 MiB and 200 MiB already read, a 60 MiB entry is refused; the message
    // names the full budget, not the 56 MiB left.
    if (st.size > budget_)
        return fail(fmt::format("The files Zorvi needs from this zip inflate to more than {}", mib(total_)),
                    std::string(zip_limit_detail));

    zip_file_t* file = zip_fopen_index(z, index, 0);
    if (!file) return fail(fmt::format("{} can't be read from the zip: {}", name, zip_strerror(z)));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> open_file(file, zip_fclose);

    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.size));
    std::size_t have = 0;
    for (;;) {
        // One byte of room past the stated size shows an entry that inflates to more.
        std::uint8_t extra = 0;
        // For an entry stated as 5 bytes, reads go on until have is 5, then one more read into
        // extra must return 0. An empty entry is full from the start and goes straight to that
        // last read.
        const bool full = have == out.size();
        const zip_int64_t n = full ? zip_fread(file, &extra, 1) : zip_fread(file, out.data() + have, out.size() - have);
        if (n < 0) return fail(fmt::format("{} can't be read from the zip: {}", name, zip_file_strerror(file)));
        if (n == 0) break;
        if (full)
            return fail(fmt::format("{} in the zip inflates to more than its stated size", name),
                        std::string(zip_limit_detail));
        have += static_cast<std::size_t>(n);
    }
    if (have != out.size()) return fail(fmt::format("{} in the zip is shorter than its stated size", name));
    // Charged after a complete read, so a failed one leaves the budget as it was.
    budget_ -= st.size;
    return out;
}

// A folder entry such as "fw/" gives an empty name, and a name without a separator comes back
// whole.
std::string_view zip_base_name(std::string_view name) {
    const auto at = name.find_last_of("/\\");
    return at == std::string_view::npos ? name : name.substr(at + 1);
}

// Compares case-sensitively. If the first match can't be read, its error is returned and later
// matches aren't tried.
Result<std::vector<std::uint8_t>> read_zip_entry(ZipArchive& archive, std::string_view wanted, std::uint64_t limit) {
    const auto& names = archive.names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (zip_base_name(names[i]) == wanted) return archive.read(i, limit);
    return fail(fmt::format("{} missing from zip", wanted));
}

}  // namespace zorvi::firmware
