#pragma once

#include <asio.hpp>

#include <filesystem>
#include <optional>

#include "util/error.hpp"

namespace zorvi::ipc::detail {

// The socket address for `path`, or nothing when the path does not fit into one.
std::optional<asio::local::stream_protocol::endpoint> endpoint_for(const std::filesystem::path& path);

// A fresh Unix stream socket, close-on-exec, not yet connected.
Result<asio::local::stream_protocol::socket> open_stream_socket(const asio::any_io_executor& ex);

}  // namespace zorvi::ipc::detail
