#pragma once

// Sending into a conversation, reacting to a message, and deleting a conversation.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> send_message(Invocation& call);
asio::awaitable<Answer> send_reaction(Invocation& call);
asio::awaitable<Answer> delete_conversation(Invocation& call);

}  // namespace zorvi::app::dispatch
