#pragma once

// Moving keys between nodes: contact links (the base64url text of a SharedContact after "#"),
// handing a contact to the connected radio, and swapping node information with another node.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

#include "mesh/mesh.hpp"
#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

// Links we write point here; reading never looks at anything before the "#".
inline constexpr std::string_view contact_link_prefix = "https://meshtastic.org/v/#";

inline constexpr const char* contact_link_not_link = "That isn't a contact link";
inline constexpr const char* contact_link_damaged = "That contact link is damaged";
inline constexpr const char* contact_link_empty = "That contact link is empty";

Result<meshtastic::SharedContact> parse_contact_link(std::string_view text);

// {"num", "user"} for a preview; touches no shared state.
Result<nlohmann::ordered_json> contact_parse(std::string_view url);

// {"url", "svg"} for a stored node whose user record holds a public key.
Result<nlohmann::ordered_json> contact_share(mesh::Mesh& mesh, std::uint32_t node);

// Gives the contact to the connected radio, then merges its user into the history's node (the key
// pinned as usual). `verified` only ever sets the stored mark, never clears it.
asio::awaitable<Status> contact_add(mesh::Mesh& mesh, const radio::Radio& radio, std::string url, bool verified);

// Sends this radio's own User to the node asking for theirs: true on an answer, false when none
// came within the wait; other failures (rate limit, routing error, closed link) fail.
asio::awaitable<Result<bool>> exchange_keys(const radio::Radio& radio, std::uint32_t node);

}  // namespace zorvi::mesh_commands
