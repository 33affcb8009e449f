#pragma once

// The surveys of the open history: listed, read sample by sample, exported for other tools; and
// the running survey's status and stop.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/mesh.hpp"
#include "store/stored_survey.hpp"
#include "survey/surveys.hpp"
#include "util/error.hpp"

namespace zorvi::survey_commands {

inline constexpr const char* no_history_text = "Connect a radio to see its surveys";

// Node number to its long name, for the exports.
using NodeNames = std::map<std::uint32_t, std::string>;

nlohmann::ordered_json survey_status(const survey::Surveys& surveys);
// Ends the running survey, if any; the status after.
nlohmann::ordered_json survey_stop(survey::Surveys& surveys);

// Newest start first.
Result<nlohmann::ordered_json> surveys_list(const mesh::Mesh& mesh);
// In time order; an unknown id gives an empty array.
Result<nlohmann::ordered_json> survey_samples(const mesh::Mesh& mesh, std::int64_t id);
// "csv", "gpx" or "kml", exactly.
Result<std::string> survey_export(const mesh::Mesh& mesh, std::int64_t id, std::string_view format);

// RFC 3339 in UTC with whole seconds and Z; empty outside the calendar's range.
std::string survey_time_text(std::int64_t unix_ms);
std::string export_survey_csv(const std::vector<store::SurveySample>& samples, const NodeNames& names);
std::string export_survey_gpx(const store::StoredSurvey& survey, const std::vector<store::SurveySample>& samples,
                              const NodeNames& names);
std::string export_survey_kml(const store::StoredSurvey& survey, const std::vector<store::SurveySample>& samples,
                              const NodeNames& names);

}  // namespace zorvi::survey_commands
