#pragma once

// The two texts that cross the command channel: the message the page posts, and the envelope of
// the answer it gets back.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/responder.hpp"
#include "util/error.hpp"

namespace zorvi::shell {

struct PageMessage {
    nlohmann::json value;
    // Names given twice inside one of the invoke arguments: the command refuses that argument.
    std::vector<RepeatedMember> repeated;
};

// Reads the JSON text of one posted message. A name given twice in the message's own object
// refuses the whole message; one given twice anywhere inside `args` is kept in `repeated`, first
// one per argument, so the command can refuse the argument that holds it.
Result<PageMessage> read_page_message(std::string_view text);

// The answer's envelope as the page parses it: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string answer_text(const Result<PageJson>& answer);

}  // namespace zorvi::shell
