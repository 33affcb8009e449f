#pragma once

// The selective wipe: the chat or the location data of every stored radio's history, then a new
// storage key.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.hpp"
#include "util/error.hpp"

namespace zorvi::app::dispatch {

struct WipeRequest {
    bool chat = false;
    bool location = false;
    bool logs = false;
    bool radio_nodes = false;
    shell::SecretArg passphrase;  // null when none was given
};

// Reads `req` strictly: chat and location required, logs and radioNodes booleans, passphrase a
// text or null; other members are ignored. The error is the reason alone, without the wrapping.
Result<WipeRequest> read_wipe_request(const nlohmann::json& req);

asio::awaitable<Answer> wipe_data(Invocation& call);

}  // namespace zorvi::app::dispatch
