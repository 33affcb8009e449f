#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "firmware/lists.hpp"

namespace zorvi::page {

// Every board with all twelve members; absent values are null, false or [].
nlohmann::ordered_json hardware_list_json(const std::vector<firmware::Hardware>& list);
// {"stable": [...], "alpha": [...]}, each release {"id","title","pageUrl","releaseNotes"}.
nlohmann::ordered_json release_list_json(const firmware::ReleaseList& list);
// [{"board","platform"}...]
nlohmann::ordered_json release_targets_json(const std::vector<firmware::ReleaseTarget>& targets);

}  // namespace zorvi::page
