#pragma once

// Sharing channels as a link with its QR code, and reading a pasted link.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> share_channels(Invocation& call);
Answer parse_channel_url(Invocation& call);

}  // namespace zorvi::app::dispatch
