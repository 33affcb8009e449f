#include "app/dispatch/map_commands.hpp"

#include "app/page/map_json.hpp"
#include "maps/maps.hpp"

namespace zorvi::app::dispatch {

using nlohmann::json;

Result<json> map_list(Invocation& call) {
    return json(page::map_list_json(maps::list_maps(call.handles.maps->folder())));
}

Result<json> map_delete(Invocation& call) {
    if (auto deleted = maps::delete_map(*call.handles.maps, call.text(0)); !deleted) return fail(deleted.error());
    return json(nullptr);
}

Result<json> map_cancel(Invocation& call) {
    call.handles.maps->request_cancel();
    return json(nullptr);
}

}  // namespace zorvi::app::dispatch
