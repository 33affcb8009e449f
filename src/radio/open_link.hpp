#pragma once

#include <asio.hpp>

#include "ble/ble_link.hpp"
#include "link/link.hpp"
#include "link/tcp_link.hpp"
#include "radio/target.hpp"
#include "util/error.hpp"

namespace zorvi::radio {

struct OpenLinkOptions {
    link::TcpLinkOptions tcp;
    ble::BleLinkOptions ble;
};

// The one way to open a link to a radio. A serial port is opened on the pool for blocking work;
// its failure reads as format_open_error gives it. Errors are one sentence each.
asio::awaitable<Result<link::Link>> open_link(Target target, OpenLinkOptions options = {});

}  // namespace zorvi::radio
