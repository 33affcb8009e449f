#pragma once

// The logbook's commands, the survey rows' rename and delete, and the panic wipe.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

Result<nlohmann::json> logbook_status(Invocation& call);
Result<nlohmann::json> logbook_set(Invocation& call);
Result<nlohmann::json> logbook_add(Invocation& call);
Result<nlohmann::json> logbook_read(Invocation& call);
Result<nlohmann::json> logbook_delete(Invocation& call);

Result<nlohmann::json> survey_rename(Invocation& call);
Result<nlohmann::json> survey_delete(Invocation& call);

// Erases everything kept on this computer and answers the list of what went wrong.
asio::awaitable<Result<nlohmann::json>> panic_wipe(Invocation& call);

}  // namespace zorvi::app::dispatch
