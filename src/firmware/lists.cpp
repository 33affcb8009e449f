/*
 * Reads the hardware list, the release list and a release manifest from JSON text, and fetches
 * those documents through fetch_cached_json. Each reader parses the text, checks its shape and
 * builds typed values, failing at the first fault. The coroutines pass the matching reader to the
 * fetch as a callback, together with a URL and an optional cache file name. firmware_releases and
 * release_targets hand an error on to their caller, while hardware_list turns to a shipped file
 * and in the end to an empty list.
 */
#include "firmware/lists.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <system_error>

#include "firmware/cached_json.hpp"
#include "firmware/strict_json.hpp"
#include "meshtastic/json/rules.hpp"
#include "util/try.hpp"

namespace zorvi::firmware {
namespace {

using strict::Json;

// The JSON library stores parsed non-negative integers as unsigned and negative ones as signed, so
// each kind has its own range check before the narrowing cast. 2147483648 fails in the unsigned
// branch and -2147483649 in the signed one, both as invalid values. 3.0 is a float and fails
// earlier, as a wrong type.
Result<std::int32_t> i32_value(const Json& v) {
    if (!v.is_number_integer()) return fail(strict::invalid_type(v, "i32"));
    if (v.is_number_unsigned()) {
        // Compared as unsigned: a number above the int64 range read as signed would come out wrong
        // and could slip past the limit.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return fail(Error(meshtastic::json::invalid_value(v, "i32")));
        return static_cast<std::int32_t>(v.get<std::uint64_t>());
    }
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
        return fail(Error(meshtastic::json::invalid_value(v, "i32")));
    return static_cast<std::int32_t>(n);
}

// Absent and null both give an empty optional; a value of the wrong type or out of range is an
// error, not an empty result.
Result<std::optional<std::int32_t>> optional_i32(const Json& o, std::string_view name) {
    const Json* v = strict::member(o, name);
    if (!v || v->is_null()) return std::optional<std::int32_t>{};
    TRY_ASSIGN(n, i32_value(*v));
    return std::optional<std::int32_t>(n);
}

Result<std::optional<bool>> optional_bool(const Json& o, std::string_view name) {
    const Json* v = strict::member(o, name);
    if (!v || v->is_null()) return std::optional<bool>{};
    TRY_ASSIGN(b, strict::boolean_value(*v));
    return std::optional<bool>(b);
}

// Runs read_one over the elements in order and returns the first error it gives, so the caller
// gets the whole list or none of it. An empty array is valid and gives an empty list.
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

Result<Hardware> read_hardware(const Json& v) {
    TRY(strict::expect_object(v, "struct DeviceHardware"));
    Hardware h;
    const Json* model = strict::member(v, "hwModel");
    if (!model) return fail(strict::missing_field("hwModel"));
    TRY_ASSIGN(hw_model, i32_value(*model));
    TRY_ASSIGN(slug, strict::string(v, "hwModelSlug"));
    TRY_ASSIGN(target, strict::string(v, "platformioTarget"));
    TRY_ASSIGN(architecture, strict::string(v, "architecture"));
    TRY_ASSIGN(display, strict::string(v, "displayName"));
    TRY_ASSIGN(supported, optional_bool(v, "activelySupported"));
    // optional_bool treats null as absent, but this member may only be left out, not set to null.
    // Absent becomes false through value_or below; null is refused here.
    if (const Json* s = strict::member(v, "activelySupported"); s && s->is_null())
        return fail(strict::invalid_type(*s, "a boolean"));
    TRY_ASSIGN(level, optional_i32(v, "supportLevel"));
    TRY_ASSIGN(dfu, optional_bool(v, "requiresDfu"));
    TRY_ASSIGN(scheme, strict::optional_string(v, "partitionScheme"));
    TRY_ASSIGN(mui, optional_bool(v, "hasMui"));
    TRY_ASSIGN(inkhud, optional_bool(v, "hasInkHud"));
    // Absent tags leave the list empty; when the member is there, it has to pass read_list with a
    // string in each place.
    if (const Json* tags = strict::member(v, "tags")) {
        TRY_ASSIGN(list, read_list<std::string>(*tags, strict::string_value));
        h.tags = std::move(list);
    }
    h.hw_model = hw_model;
    h.hw_model_slug = slug;
    h.platformio_target = target;
    h.architecture = architecture;
    h.display_name = display;
    h.actively_supported = supported.value_or(false);
    h.support_level = level;
    h.requires_dfu = dfu;
    h.partition_scheme = scheme;
    h.has_mui = mui;
    h.has_ink_hud = inkhud;
    return h;
}

Result<Release> read_release(const Json& v) {
    TRY(strict::expect_object(v, "struct Release"));
    TRY_ASSIGN(id, strict::string(v, "id"));
    TRY_ASSIGN(title, strict::string(v, "title"));
    TRY_ASSIGN(page, strict::optional_string(v, "pageUrl"));
    TRY_ASSIGN(notes, strict::optional_string(v, "releaseNotes"));
    return Release{id, title, page, notes};
}

// The named list must be present, though it may be empty: {"stable": [], "alpha": []} reads well,
// while leaving out "alpha" fails with a missing field.
Result<std::vector<Release>> releases_of(const Json& list, std::string_view name) {
    const Json* v = strict::member(list, name);
    if (!v) return fail(strict::missing_field(name));
    return read_list<Release>(*v, read_release);
}

Result<ReleaseTarget> read_target(const Json& v) {
    TRY(strict::expect_object(v, "struct ReleaseTarget"));
    TRY_ASSIGN(board, strict::string(v, "board"));
    TRY_ASSIGN(platform, strict::string(v, "platform"));
    return ReleaseTarget{board, platform};
}

}  // namespace

Result<std::vector<Hardware>> read_hardware_list(std::string_view text) {
    TRY_ASSIGN(doc, strict::parse(text));
    return read_list<Hardware>(doc, read_hardware);
}

Result<ReleaseList> read_release_list(std::string_view text) {
    TRY_ASSIGN(doc, strict::parse(text));
    TRY(strict::expect_object(doc, "struct Resp"));
    const Json* releases = strict::member(doc, "releases");
    if (!releases) return fail(strict::missing_field("releases"));
    TRY(strict::expect_object(*releases, "struct ReleaseList"));
    TRY_ASSIGN(stable, releases_of(*releases, "stable"));
    TRY_ASSIGN(alpha, releases_of(*releases, "alpha"));
    return ReleaseList{std::move(stable), std::move(alpha)};
}

Result<std::vector<ReleaseTarget>> read_release_manifest(std::string_view text) {
    TRY_ASSIGN(doc, strict::parse(text));
    TRY(strict::expect_object(doc, "struct ReleaseManifest"));
    // The version is required but not kept: a document without it is refused even if its targets
    // are in order.
    TRY_ASSIGN(version, strict::string(doc, "version"));
    (void)version;
    const Json* targets = strict::member(doc, "targets");
    if (!targets) return fail(strict::missing_field("targets"));
    return read_list<ReleaseTarget>(*targets, read_target);
}

asio::awaitable<std::vector<Hardware>> hardware_list(const FirmwareContext& context,
                                                     std::optional<std::filesystem::path> built_in) {
    std::function<Result<std::vector<Hardware>>(std::string_view)> read = read_hardware_list;
    auto url = fmt::format("{}/resource/deviceHardware", context.hosts.api);
    std::optional<std::string> cache = "hardware.json";
    auto fetched = co_await fetch_cached_json<std::vector<Hardware>>(context, std::move(url), std::move(cache), read);
    // Any successful fetch ends the search, even one with an empty list; the shipped file is read
    // only after an error.
    if (fetched) co_return std::move(*fetched);
    if (!built_in) co_return std::vector<Hardware>{};
    // The shipped file goes through the same reader as the fetched text, so one faulty element in
    // it gives an empty list rather than a shorter one.
    auto text = read_file_limited(*built_in, strict::document_limit);
    if (!text) co_return std::vector<Hardware>{};
    auto list = read_hardware_list(*text);
    if (!list) co_return std::vector<Hardware>{};
    co_return std::move(*list);
}

asio::awaitable<Result<ReleaseList>> firmware_releases(const FirmwareContext& context) {
    std::function<Result<ReleaseList>(std::string_view)> read = read_release_list;
    auto url = fmt::format("{}/github/firmware/list", context.hosts.api);
    std::optional<std::string> cache = "releases.json";
    auto got = co_await fetch_cached_json<ReleaseList>(context, std::move(url), std::move(cache), read);
    co_return got;
}

asio::awaitable<Result<std::vector<ReleaseTarget>>> release_targets(const FirmwareContext& context,
                                                                   std::string version) {
    // The cleaned version goes into both the URL and the cache name, so "v2.5.0" and "2.5.0" share
    // one cached copy, release-2.5.0.json.
    const auto v = clean_version(version);
    std::function<Result<std::vector<ReleaseTarget>>(std::string_view)> read = read_release_manifest;
    // url_segment is applied to each path piece by itself, after the file name is put together;
    // the slashes in the format string stay outside it as the separators.
    auto url = fmt::format("{}/{}/{}", context.hosts.release, url_segment(v), url_segment(fmt::format("firmware-{}.json", v)));
    // A version with a "/" would name a file outside the cache folder.
    std::optional<std::string> cache;
    if (v.find('/') == std::string::npos) cache = fmt::format("release-{}.json", v);
    auto got = co_await fetch_cached_json<std::vector<ReleaseTarget>>(context, std::move(url), std::move(cache), read);
    co_return got;
}

// Looks beside the running program first, then in the share folder next to the program's own
// folder. For /opt/z/bin/app that means /opt/z/bin/resources and then
// /opt/z/share/zorvi/resources, and the first existing file wins.
std::optional<std::filesystem::path> built_in_hardware_path() {
    const std::filesystem::path relative = std::filesystem::path("resources") / "device-hardware.json";
    // The error_code overloads keep these calls from throwing on a file system error: a link that
    // can't be read skips the installed places, and a folder that can't be checked counts as not
    // having the file.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto dir = exe.parent_path();
        for (const auto& base : {dir, dir.parent_path() / "share" / "zorvi"})
            if (std::filesystem::exists(base / relative, ec)) return base / relative;
    }
#ifdef ZORVI_SOURCE_DIR
    // This place exists only in builds that define ZORVI_SOURCE_DIR, and it comes last so that an
    // installed copy wins.
    if (auto source = std::filesystem::path(ZORVI_SOURCE_DIR) / relative; std::filesystem::exists(source, ec))
        return source;
#endif
    return std::nullopt;
}

}  // namespace zorvi::firmware
