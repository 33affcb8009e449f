#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct zip;

namespace zorvi::firmware {

// A zip archive read from memory (libzip), with bounds on what it may make Zorvi inflate.
class ZipArchive {
public:
    // `bytes` must outlive the archive. Refuses archives of more than `max_entries` entries;
    // `budget` bounds the bytes that all reads together may inflate.
    static Result<ZipArchive> open(std::span<const std::uint8_t> bytes, std::uint64_t max_entries,
                                   std::uint64_t budget);

    // The entry names in central-directory order, as UTF-8.
    const std::vector<std::string>& names() const { return names_; }

    // The whole entry at `index`, its CRC checked. Refused when its stated size, or what it
    // inflates to, passes `limit` or what is left of the budget.
    Result<std::vector<std::uint8_t>> read(std::size_t index, std::uint64_t limit);

private:
    struct Closer {
        void operator()(zip* z) const;
    };
    ZipArchive(std::unique_ptr<zip, Closer> archive, std::vector<std::string> names, std::uint64_t budget)
        : archive_(std::move(archive)), names_(std::move(names)), total_(budget), budget_(budget) {}

    std::unique_ptr<zip, Closer> archive_;
    std::vector<std::string> names_;
    std::uint64_t total_;
    std::uint64_t budget_;  // what is left of total_
};

// The detail of a refusal for passing a limit, so callers tell it from an unreadable entry.
inline constexpr std::string_view zip_limit_detail = "zip limit";

// The part after the last "/" or "\".
std::string_view zip_base_name(std::string_view name);

// The first entry whose base name is `wanted`: "{wanted} missing from zip" without one.
Result<std::vector<std::uint8_t>> read_zip_entry(ZipArchive& archive, std::string_view wanted, std::uint64_t limit);

}  // namespace zorvi::firmware
