#pragma once

// The survey commands: start, stop and status of the running survey; the list, samples and
// exports of the open history's surveys.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> survey_start(Invocation& call);
Answer survey_stop(Invocation& call);
Answer survey_status(Invocation& call);
Answer surveys_list(Invocation& call);
Answer survey_samples(Invocation& call);
Answer survey_export(Invocation& call);

}  // namespace zorvi::app::dispatch
