/*
 * Converts the firmware catalogue into JSON values for the page: boards, releases and the targets
 * of one release. The public functions walk their lists in the given order, without sorting or
 * filtering. Optional members go through `or_null`, so each object has the same members whatever
 * is known. The results are JSON values, not text, so writing them out is left to the caller.
 */
#include "app/page/firmware_json.hpp"

namespace zorvi::page {
namespace {

using nlohmann::ordered_json;

// Tests presence, not the value: an optional that holds false is written as false, and only an
// empty one as null.
template <class T>
ordered_json or_null(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json release_json(const firmware::Release& r) {
    return {{"id", r.id}, {"title", r.title}, {"pageUrl", or_null(r.page_url)}, {"releaseNotes", or_null(r.release_notes)}};
}

ordered_json releases_json(const std::vector<firmware::Release>& list) {
    // Starting from an explicit array makes an empty list [], where a default-made value would be
    // null.
    ordered_json out = ordered_json::array();
    for (const auto& r : list) out.push_back(release_json(r));
    return out;
}

}  // namespace

ordered_json hardware_list_json(const std::vector<firmware::Hardware>& list) {
    ordered_json out = ordered_json::array();
    for (const auto& h : list) {
        // A braced list in which each element is a pair starting with a string becomes an object;
        // an element of another shape would turn the whole entry into an array.
        out.push_back({{"hwModel", h.hw_model},
                       {"hwModelSlug", h.hw_model_slug},
                       {"platformioTarget", h.platformio_target},
                       {"architecture", h.architecture},
                       {"displayName", h.display_name},
                       {"activelySupported", h.actively_supported},
                       {"supportLevel", or_null(h.support_level)},
                       {"requiresDfu", or_null(h.requires_dfu)},
                       {"partitionScheme", or_null(h.partition_scheme)},
                       {"hasMui", or_null(h.has_mui)},
                       {"hasInkHud", or_null(h.has_ink_hud)},
                       {"tags", h.tags}});
    }
    return out;
}

ordered_json release_list_json(const firmware::ReleaseList& list) {
    return {{"stable", releases_json(list.stable)}, {"alpha", releases_json(list.alpha)}};
}

ordered_json release_targets_json(const std::vector<firmware::ReleaseTarget>& targets) {
    ordered_json out = ordered_json::array();
    for (const auto& t : targets) out.push_back({{"board", t.board}, {"platform", t.platform}});
    return out;
}

}  // namespace zorvi::page
