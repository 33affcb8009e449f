/*
 * Answers requests about surveys. Status and stop go to the running survey, while listing, samples
 * and export read the history that the mesh has open. Each reader takes hold of that history
 * first, fails with a fixed text when there is none, and passes store errors on unchanged. Export
 * also collects the node names and hands everything to the formatter chosen.
 */
#include "survey_commands/survey_commands.hpp"

#include "store/store.hpp"

namespace zorvi::survey_commands {
namespace {

// Nodes without a long name of type string are left out, so a missing or odd record never throws
// here.
NodeNames node_names(store::Store& history) {
    NodeNames names;
    auto nodes = history.list_nodes();
    // Without the node list the senders go by their numbers.
    if (!nodes) return names;
    static const nlohmann::json::json_pointer long_name("/user/longName");
    for (const auto& node : *nodes)
        if (node.info.is_object() && node.info.contains(long_name) && node.info.at(long_name).is_string())
            names.emplace(node.num, node.info.at(long_name).get<std::string>());
    return names;
}

}  // namespace

nlohmann::ordered_json survey_status(const survey::Surveys& surveys) { return surveys.status_snapshot(); }

// The snapshot comes second, so the answer shows the state after the end.
nlohmann::ordered_json survey_stop(survey::Surveys& surveys) {
    surveys.end_survey();
    return surveys.status_snapshot();
}

Result<nlohmann::ordered_json> surveys_list(const mesh::Mesh& mesh) {
    auto history = mesh.history();
    if (!history) return fail(no_history_text);
    auto surveys = history->list_surveys();
    if (!surveys) return fail(surveys.error());
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : *surveys) out.push_back(store::to_json(s));
    return out;
}

Result<nlohmann::ordered_json> survey_samples(const mesh::Mesh& mesh, std::int64_t id) {
    auto history = mesh.history();
    if (!history) return fail(no_history_text);
    auto samples = history->survey_samples(id);
    if (!samples) return fail(samples.error());
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : *samples) out.push_back(survey::survey_sample_json(s));
    return out;
}

Result<std::string> survey_export(const mesh::Mesh& mesh, std::int64_t id, std::string_view format) {
    auto history = mesh.history();
    if (!history) return fail(no_history_text);
    auto survey = history->survey(id);
    if (!survey) return fail(survey.error());
    // The outer result tells of a failed read, the inner one of an unknown id. Without this check
    // an unknown id would export as an empty survey, since its sample list is merely empty.
    if (!*survey) return fail("No such survey");
    auto samples = history->survey_samples(id);
    if (!samples) return fail(samples.error());
    const auto names = node_names(*history);
    if (format == "csv") return export_survey_csv(*samples, names);
    if (format == "gpx") return export_survey_gpx(**survey, *samples, names);
    if (format == "kml") return export_survey_kml(**survey, *samples, names);
    return fail("Unknown format");
}

}  // namespace zorvi::survey_commands
