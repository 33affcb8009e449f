#pragma once

// The logbook's commands, the survey rows' rename and delete, and the panic wipe.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

Answer logbook_status(Invocation& call);
Answer logbook_set(Invocation& call);
Answer logbook_add(Invocation& call);
Answer logbook_read(Invocation& call);
Answer logbook_delete(Invocation& call);

Answer survey_rename(Invocation& call);
Answer survey_delete(Invocation& call);

// Erases everything kept on this computer and answers the list of what went wrong.
asio::awaitable<Answer> panic_wipe(Invocation& call);

}  // namespace zorvi::app::dispatch
