/*
 * Turns a flash request into firmware bytes ready to write, taken from a release, a picked file or
 * a zip. open_firmware_source chooses the way: a release starts from its fetched manifest, while a
 * file is told apart by its extension in open_file. Releases and zips meet in
 * collect_manifest_images, which gets its bytes through a FileFetcher and so needs no knowledge of
 * where they come from. A single .uf2 or .bin has no manifest and becomes a PreparedFirmware
 * directly.
 */
#include "firmware/source.hpp"

#include <unicode/ucasemap.h>

#include <fmt/format.h>

#include <map>
#include <memory>

#include "firmware/cached_json.hpp"
#include "firmware/strict_json.hpp"
#include "firmware/zip_archive.hpp"
#include "runtime/runtime.hpp"
#include "util/utf8.hpp"

namespace zorvi::firmware {
namespace {

// Full Unicode lower-casing; the text as it stands if ICU can't.
std::string lower_case(const std::string& text) {
    // ICU calls do nothing when the status they are given already holds a failure, so it has to
    // start out as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return text;
    // Lower-casing can make UTF-8 text longer, so there is room for three bytes per input byte and
    // four more: a 10-byte name gets 34. ICU reports a buffer that is too small as a failure,
    // which returns the text as it stands.
    std::string out(text.size() * 3 + 4, '\0');
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A file name on Linux is plain bytes and need not be UTF-8. Decoding it with replacements and
// encoding it again gives text fit for messages, while the file itself is still opened by its
// path.
std::string display_name(const std::filesystem::path& path) {
    // filename() returns a temporary, so the copy made here is what keeps the bytes alive for the
    // span below.
    const auto name = path.filename().native();
    const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
    std::string out;
    for (char32_t c : decode_utf8_lossy(std::span(p, name.size()))) append_utf8(out, c);
    return out;
}

// Whole MiB, rounded down: 1572864 bytes show as "1 MiB".
std::string mib(std::uint64_t bytes) { return fmt::format("{} MiB", bytes / (1024 * 1024)); }

// Goes straight to emit_flash_progress instead of report_progress, so the frequent download
// reports don't each write an info line to the log.
void prepare_report(const FirmwareContext& context, std::string message, std::optional<float> percent) {
    emit_flash_progress(context.progress, FlashProgress{FlashStage::prepare, std::move(message), percent, std::nullopt});
}

// A UF2 block is 512 bytes and begins with two magic words; only those of the first block are
// checked. The bytes are joined low one first, so 55 46 32 0A reads as 0x0A324655 on a host of
// either byte order. The size check comes first and keeps the indexing in range.
bool valid_uf2(const std::vector<std::uint8_t>& data) {
    if (data.size() < 512) return false;
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
               static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
    };
    return word(0) == 0x0A324655 && word(4) == 0x9E5D5157;
}

// The picked file whole; refused first when it is larger than its kind may be.
Result<std::vector<std::uint8_t>> read_picked(const std::filesystem::path& path, const std::string& name,
                                              std::uint64_t limit) {
    auto data = read_bytes_limited(path, limit);
    if (!data) {
        // An over-size file is refused with its size; any other failure is the system's.
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // If the size can't be found out either, the message falls through to the read error
        // below.
        if (!ec && size > limit)
            return fail(fmt::format("{} is larger than the {} Zorvi takes as a firmware file", name, mib(limit)));
        return fail(fmt::format("Couldn't read {}: {}", name, data.error().message()));
    }
    return data;
}

asio::awaitable<Result<PreparedFirmware>> open_file(const FirmwareContext& context, const FlashRequest& request,
                                                    radio::BoardFamily family, std::filesystem::path path) {
    const auto name = display_name(path);
    // Extensions are compared in lower case, so "BOARD.UF2" is accepted; messages show the name
    // with its own capitals.
    const auto lower = lower_case(name);
    const bool zip_name = lower.ends_with(".zip");
    // The limit has to be chosen from the name, since no bytes have been read yet. The job owns
    // copies of the path and the name, so it does not lean on this coroutine's variables while it
    // runs elsewhere.
    auto job = [path, name, limit = zip_name ? zip_file_limit : firmware_limit] { return read_picked(path, name, limit); };
    auto read = co_await runtime::run_blocking(std::move(job));
    if (!read) co_return fail(read.error());
    auto data = std::move(*read);

    if (lower.ends_with(".uf2")) {
        if (!valid_uf2(data)) co_return fail(fmt::format("{} isn't a valid UF2 file", name));
        co_return PreparedFirmware{Uf2Image{name, std::move(data)}};
    }
    if (lower.ends_with(".bin")) {
        // ESP32 images start with the byte 0xE9. The empty test must come first, as an empty file
        // has no data[0].
        if (data.empty() || data[0] != 0xE9)
            co_return fail(fmt::format("{} doesn't look like an ESP32 firmware image", name));
        // A .factory.bin is written from offset 0 in either mode. Any other .bin goes to 0x10000
        // and only as an update, because it lacks the parts that a full install needs.
        std::uint32_t offset = 0;
        if (!lower.ends_with(".factory.bin")) {
            if (request.mode == FlashMode::full)
                co_return fail(fmt::format("A full install needs the .factory.bin file. {} is an app-only image: "
                                           "choose Update, or pick the factory file.",
                                           name));
            prepare_report(context, "Flashing an app-only image at 0x10000; the OTA loader is left as it is.",
                           std::nullopt);
            offset = 0x10000;
        }
        // The size is taken before the bytes are moved into the image below. No md5 is known for a
        // picked file, so that member stays empty.
        ManifestFile file{name, std::nullopt, data.size(), std::nullopt};
        std::vector<FlashImage> images;
        images.push_back(FlashImage{std::move(file), "firmware", offset, std::move(data)});
        co_return PreparedFirmware{std::move(images)};
    }
    if (zip_name) co_return co_await read_firmware_zip(std::move(data), context, request, family);
    co_return fail("Zorvi can flash .bin, .uf2 and .zip firmware files");
}

using ZipFiles = std::map<std::string, std::vector<std::uint8_t>>;

// The zip's fetcher: a copy of what was taken out (its CRC checked then), reported as complete at
// once, and said to be vouched for by that CRC alone when the manifest states nothing to check.
asio::awaitable<Result<std::vector<std::uint8_t>>> zip_fetch(const FirmwareContext& context,
                                                             std::shared_ptr<const ZipFiles> files, ManifestFile file,
                                                             FetchProgress progress) {
    // The map pointer and the file entry are taken by value, so they live in this coroutine's
    // frame after the lambda that started it has returned.
    auto it = files->find(file.name);
    if (it == files->end()) co_return fail(fmt::format("{} missing from zip", file.name));
    if (progress) progress(it->second.size(), it->second.size());
    if (states_no_checksum(file)) prepare_report(context, archive_checksum_only_text(file.name), std::nullopt);
    // Copied rather than moved out, since the map is const and shared.
    co_return it->second;
}

// A total of 0 gives 0 percent instead of a division by zero; 512 of 2048 bytes gives 25.
float share(std::uint64_t received, std::uint64_t total) {
    return total == 0 ? 0.0f : static_cast<float>(static_cast<double>(received) * 100.0 / static_cast<double>(total));
}

}  // namespace

asio::awaitable<Result<PreparedFirmware>> open_firmware_source(const FirmwareContext& context,
                                                               const FlashRequest& request,
                                                               radio::BoardFamily family) {
    if (const auto* file = std::get_if<source::File>(&request.source)) {
        std::filesystem::path path = file->path;
        co_return co_await open_file(context, request, family, std::move(path));
    }

    // Source has just two alternatives and File was handled above, so this get can't throw.
    const auto& release = std::get<source::Release>(request.source);
    // The manifest's file name contains the board, so a release can't be looked up without one.
    if (!request.board) co_return fail("Choose which board this is first");
    auto manifest = co_await fetch_board_manifest(context, release.version, *request.board);
    if (!manifest) co_return fail(manifest.error());
    auto fetch = release_fetcher(context, release.version);
    co_return co_await collect_manifest_images(context, *manifest, request.mode == FlashMode::full, family,
                                               std::move(fetch));
}

asio::awaitable<Result<PreparedFirmware>> collect_manifest_images(const FirmwareContext& context,
                                                                  const BoardManifest& manifest, bool full,
                                                                  radio::BoardFamily family, FileFetcher fetch) {
    // The UF2 way is taken only when neither the board family nor the manifest's mcu says ESP32.
    // One of the two is enough to go on to choose_images: family Esp32 does so whatever the mcu
    // text is.
    if (family != radio::BoardFamily::Esp32 && !manifest.mcu.starts_with("esp32")) {
        const ManifestFile* uf2 = nullptr;
        // Keeps the first .uf2 in manifest order; later ones are ignored.
        for (const auto& f : manifest.files)
            if (!uf2 && f.name.ends_with(".uf2")) uf2 = &f;
        if (!uf2) co_return fail("This build has no UF2 file");
        FetchProgress progress = [&context](std::uint64_t received, std::uint64_t total) {
            prepare_report(context, "Downloading firmware", share(received, total));
        };
        auto got = co_await fetch(*uf2, std::move(progress));
        if (!got) co_return fail(got.error());
        co_return PreparedFirmware{Uf2Image{uf2->name, std::move(*got)}};
    }

    auto chosen = choose_images(manifest, full);
    if (!chosen) co_return fail(chosen.error());
    const auto n = chosen->size();
    std::vector<FlashImage> images;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& image = (*chosen)[i];
        const auto message = fmt::format("Downloading {} ({}/{})", image.label, i + 1, n);
        // Captures the loop's own variables by reference, which holds because the fetch is awaited
        // within the same iteration. A fetcher must not call it after it has finished.
        FetchProgress progress = [&](std::uint64_t received, std::uint64_t total) {
            const double p = total == 0 ? 0.0 : static_cast<double>(received) * 100.0 / static_cast<double>(total);
            // Each image counts for an equal share of the bar, whatever its size. With three
            // images and the second half received, i is 1 and p is 50, so the report says (100 +
            // 50) / 3 = 50 percent.
            prepare_report(context, message,
                           static_cast<float>((100.0 * static_cast<double>(i) + p) / static_cast<double>(n)));
        };
        auto got = co_await fetch(image.file, std::move(progress));
        if (!got) co_return fail(got.error());
        images.push_back(FlashImage{image.file, image.label, image.offset, std::move(*got)});
    }
    co_return PreparedFirmware{std::move(images)};
}

asio::awaitable<Result<PreparedFirmware>> read_firmware_zip(std::vector<std::uint8_t> bytes,
                                                            const FirmwareContext& context,
                                                            const FlashRequest& request, radio::BoardFamily family) {
    auto opened = ZipArchive::open(bytes, zip_entry_limit, zip_inflated_limit);
    if (!opened) co_return fail(opened.error());
    auto& archive = *opened;

    std::vector<std::string> manifests;
    for (const auto& name : archive.names())
        if (name.ends_with(".mt.json")) manifests.push_back(name);

    // Points into the manifests vector, which therefore must not change from here on. A zip with a
    // single manifest uses it without comparing it to the requested board; the board matters only
    // when there are several.
    const std::string* chosen = nullptr;
    if (manifests.size() == 1) {
        chosen = &manifests.front();
    } else if (!request.board) {
        if (manifests.empty())
            co_return fail("This zip has no firmware manifests (.mt.json); choose the .bin or .uf2 file inside it instead");
        co_return fail("This zip has builds for several boards; choose which board yours is");
    } else {
        // The character after the prefix must be a digit, the start of the version. For board
        // "tbeam", "firmware-tbeam-2.5.0.mt.json" fits and "firmware-tbeam-s3-core-2.5.0.mt.json"
        // does not, as an "s" follows the prefix. The size comparison keeps that index inside the
        // name.
        const auto prefix = fmt::format("firmware-{}-", *request.board);
        for (const auto& name : manifests) {
            const auto base = zip_base_name(name);
            if (base.starts_with(prefix) && base.size() > prefix.size() && base[prefix.size()] >= '0' &&
                base[prefix.size()] <= '9') {
                chosen = &name;
                break;
            }
        }
        if (!chosen) co_return fail(fmt::format("This zip has no build for {}", *request.board));
    }

    auto text = read_zip_entry(archive, zip_base_name(*chosen), strict::document_limit);
    if (!text) co_return fail(text.error());
    auto manifest = read_board_manifest(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!manifest) co_return fail(manifest.error());

    // Every listed file is taken out now; one that is absent fails only if it is needed.
    auto files = std::make_shared<ZipFiles>();
    for (const auto& file : manifest->files) {
        // An entry that can't be read is skipped here, and zip_fetch reports it if it is asked
        // for. One that breaks a zip limit ends the whole read at once, needed or not.
        auto got = read_zip_entry(archive, file.name, firmware_limit);
        if (got) (*files)[file.name] = std::move(*got);
        else if (got.error().detail() == zip_limit_detail) co_return fail(got.error());
    }

    // Holding the map through a shared pointer means that copying this function object does not
    // copy the unpacked files. The context is held by reference and has to outlive the await
    // below.
    FileFetcher from_zip = [&context, files](const ManifestFile& file, FetchProgress progress) {
        return zip_fetch(context, files, file, std::move(progress));
    };
    co_return co_await collect_manifest_images(context, *manifest, request.mode == FlashMode::full, family,
                                               std::move(from_zip));
}

}  // namespace zorvi::firmware
