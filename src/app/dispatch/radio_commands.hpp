#pragma once

// Making and ending the radio connection, and talking to the radio directly.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> connect(Invocation& call);
asio::awaitable<Answer> disconnect(Invocation& call);
asio::awaitable<Answer> send_to_radio(Invocation& call);
asio::awaitable<Answer> radio_snapshot(Invocation& call);

}  // namespace zorvi::app::dispatch
