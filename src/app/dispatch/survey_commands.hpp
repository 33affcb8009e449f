#pragma once

// The survey commands: start, stop and status of the running survey; the list, samples and
// exports of the open history's surveys.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> survey_start(Invocation& call);
Result<nlohmann::json> survey_stop(Invocation& call);
Result<nlohmann::json> survey_status(Invocation& call);
Result<nlohmann::json> surveys_list(Invocation& call);
Result<nlohmann::json> survey_samples(Invocation& call);
Result<nlohmann::json> survey_export(Invocation& call);

}  // namespace zorvi::app::dispatch
