#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/mesh.hpp"
#include "util/error.hpp"

// Bodies of the front end's history commands. Each replies with JSON text (or null, as an empty
// Status) or the error sentence; arguments arrive already decoded by the command layer.
namespace zorvi::page {

// [{conv, last, unread}], most recent conversation first.
Result<std::string> conversations(mesh::Mesh& mesh);

// One page of a conversation, oldest first: the newest `limit` (200) messages older than `before`.
Result<std::string> messages(mesh::Mesh& mesh, std::string_view conv, std::optional<std::int64_t> before,
                             std::optional<std::uint32_t> limit);

// Messages whose text holds `query` (trimmed), newest first, at most 100; an empty query answers
// [] even without an open history.
Result<std::string> search_messages(mesh::Mesh& mesh, std::string_view query);

Status mark_read(mesh::Mesh& mesh, std::string_view conv);

// Acknowledges a node's changed public key.
Status accept_key(mesh::Mesh& mesh, std::uint32_t node);

// {mode, unlocked, keyFile, retentionDays, error, open}; only {error, open} while storage isn't
// available. `error` also tells why a history couldn't be opened.
Result<std::string> storage_status(mesh::Mesh& mesh);

// Keeps history and logs `days` days (absent or 0: everything) and prunes the open history.
Status storage_set_retention(mesh::Mesh& mesh, std::optional<std::uint32_t> days);

// The open history's waypoints, most recently updated first, as a JSON array text of
// {id, fromNode, channel, waypoint, updated}; expired ones are dropped first.
Result<std::string> waypoints(mesh::Mesh& mesh);

}  // namespace zorvi::page
