/*
 * Lists, deletes, sizes, downloads and imports maps for the page. Area and zoom are checked here
 * before any map work starts, so a malformed request is answered at once with the argument's name.
 * Estimate and download share those checks and the build cache handle, while download and import
 * share the progress events sent during the write. Cancelling is a separate command that acts
 * through the same maps handle.
 */
#include "app/dispatch/map_commands.hpp"

#include "app/page/map_json.hpp"
#include "maps/maps.hpp"
#include "maps/writer.hpp"

#include <fmt/format.h>

namespace zorvi::app::dispatch {

using nlohmann::json;

namespace {

// {west, south, east, north} by name, or the same four numbers as an array in that order.
Result<maps::Bounds> area_arg(const Invocation& call) {
    const json& a = call.value(0);
    maps::Bounds b;
    // The two arrays run in parallel: index i ties a name to its field. [5, 47, 15, 55] thus gives
    // west 5, south 47, east 15 and north 55.
    double* fields[] = {&b.west, &b.south, &b.east, &b.north};
    const char* names[] = {"west", "south", "east", "north"};
    if (a.is_array()) {
        if (a.size() != 4)
            return fail(fmt::format("invalid args `area` for command `{}`: an area is four numbers (west, south, "
                                    "east, north), not {}",
                                    call.name, a.size()));
        for (int i = 0; i < 4; ++i) {
            // Whole numbers pass as well and become doubles. A string in the third place is
            // reported as `east` (number 3 of the four).
            if (!a[i].is_number())
                return fail(fmt::format("invalid args `area` for command `{}`: `{}` (number {} of the four) must be a number",
                                        call.name, names[i], i + 1));
            *fields[i] = a[i].get<double>();
        }
        return b;
    }
    for (int i = 0; i < 4; ++i) {
        // The order of the tests matters: reading a missing key from a const json object is
        // undefined, so contains must come before the subscript.
        if (!a.is_object() || !a.contains(names[i]) || !a[names[i]].is_number())
            return fail(fmt::format("invalid args `area` for command `{}`: `{}` must be a number", call.name, names[i]));
        *fields[i] = a[names[i]].get<double>();
    }
    return b;
}

Result<std::uint8_t> zoom_arg(const Invocation& call) {
    const std::int64_t z = call.i64(1);
    // The limits are those of uint8_t, so that the cast can't change the value: 256 would become 0
    // and -1 would become 255. Whether a map has that zoom is not decided here.
    if (z < 0 || z > 255) return fail(fmt::format("invalid args `maxZoom` for command `{}`: {} is not a zoom", call.name, z));
    return static_cast<std::uint8_t>(z);
}

// "mapProgress" to the page while the window is there; a failed emit stays here.
maps::MapProgressSink progress_sink(const std::shared_ptr<shell::App>& app) {
    // The weak pointer keeps a long download from holding the app alive; once the app is gone,
    // progress is silently dropped.
    return [weak = std::weak_ptr<shell::App>(app)](std::string_view phase, std::uint64_t done, std::uint64_t total) {
        if (auto a = weak.lock()) a->emit("mapProgress", maps::map_progress_json(phase, done, total));
    };
}

}  // namespace

Answer map_list(Invocation& call) {
    return PageJson(page::map_list_json(maps::list_maps(call.handles.maps->folder())));
}

Answer map_delete(Invocation& call) {
    if (auto deleted = maps::delete_map(*call.handles.maps, call.text(0)); !deleted) return fail(deleted.error());
    return json(nullptr);
}

Answer map_cancel(Invocation& call) {
    // Nothing is awaited, so the null confirms the request and not that a running write has ended.
    call.handles.maps->request_cancel();
    return json(nullptr);
}

asio::awaitable<Answer> map_estimate(Invocation& call) {
    // The area is checked first, so when both arguments are bad the page hears about the area.
    auto area = area_arg(call);
    if (!area) co_return fail(area.error());
    auto zoom = zoom_arg(call);
    if (!zoom) co_return fail(zoom.error());
    auto estimate = co_await maps::map_estimate(*call.handles.maps, *call.handles.build, *area, *zoom);
    if (!estimate) co_return fail(estimate.error());
    PageJson out = PageJson::object();
    out["tiles"] = estimate->tiles;
    out["bytes"] = estimate->bytes;
    // Taken from the estimate, not echoed from the argument, so the page sees the zoom the
    // estimate reports.
    out["maxZoom"] = estimate->max_zoom;
    co_return out;
}

asio::awaitable<Answer> map_download(Invocation& call) {
    auto area = area_arg(call);
    if (!area) co_return fail(area.error());
    auto zoom = zoom_arg(call);
    if (!zoom) co_return fail(zoom.error());
    // Arguments go by position: the area is 0, the zoom 1 and this text 2. Reordering them in the
    // table would break these reads.
    auto info = co_await maps::map_download(*call.handles.maps, *call.handles.build, *area, *zoom, call.text(2),
                                            progress_sink(call.app));
    if (!info) co_return fail(info.error());
    co_return PageJson(page::map_info_json(*info));
}

asio::awaitable<Answer> map_import(Invocation& call) {
    auto info = co_await maps::map_import(*call.handles.maps, call.text(0), progress_sink(call.app));
    if (!info) co_return fail(info.error());
    co_return PageJson(page::map_info_json(*info));
}

}  // namespace zorvi::app::dispatch
