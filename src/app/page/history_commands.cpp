/*
 * Carries out the page's history and storage commands on the mesh's open history and its vault.
 * Most commands first get the store through `open_history`, which turns a missing history into an
 * error, then pass on any error of the store and write the rows as JSON text. The two storage
 * commands go to the vault instead and also work when no history is open.
 */
#include "app/page/history_commands.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace zorvi::page {
namespace {

// The returned shared pointer keeps the store alive until the command ends, even if the mesh lets
// go of its own meanwhile.
Result<std::shared_ptr<store::Store>> open_history(mesh::Mesh& mesh) {
    auto history = mesh.history();
    if (!history) return fail(store::history_not_open);
    return history;
}

// Stored texts may hold bytes that are not UTF-8; they are replaced here so that one bad message
// doesn't make the whole reply throw.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the store's result as it is, error included, so callers can hand over a query directly.
Result<std::string> message_list(const Result<std::vector<store::StoredMessage>>& rows) {
    if (!rows) return fail(rows.error());
    auto out = nlohmann::ordered_json::array();
    for (const auto& m : *rows) out.push_back(store::stored_message_ordered(m));
    return dump(out);
}

}  // namespace

Result<std::string> conversations(mesh::Mesh& mesh) {
    auto history = open_history(mesh);
    if (!history) return fail(history.error());
    auto summaries = (*history)->conversations();
    if (!summaries) return fail(summaries.error());
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : *summaries) {
        // Starts as null and becomes an object at the first member assignment.
        nlohmann::ordered_json j;
        j["conv"] = s.conv;
        j["last"] = store::stored_message_ordered(s.last);
        j["unread"] = s.unread;
        out.push_back(std::move(j));
    }
    return dump(out);
}

Result<std::string> messages(mesh::Mesh& mesh, std::string_view conv, std::optional<std::int64_t> before,
                             std::optional<std::uint32_t> limit) {
    auto history = open_history(mesh);
    if (!history) return fail(history.error());
    return message_list((*history)->messages(conv, before, limit));
}

Result<std::string> search_messages(mesh::Mesh& mesh, std::string_view query) {
    auto text = trim(query);
    if (text.empty()) return std::string("[]");
    auto history = open_history(mesh);
    if (!history) return fail(history.error());
    return message_list((*history)->search_messages(text));
}

Status mark_read(mesh::Mesh& mesh, std::string_view conv) {
    auto history = open_history(mesh);
    if (!history) return fail(history.error());
    return (*history)->mark_read(conv);
}

Status accept_key(mesh::Mesh& mesh, std::uint32_t node) {
    auto history = open_history(mesh);
    if (!history) return fail(history.error());
    return (*history)->accept_key(node);
}

Result<std::string> storage_status(mesh::Mesh& mesh) {
    // Answered at once while the keyring keeps the opening waiting, so the page can say so.
    if (mesh.storage_side()->waiting()) {
        // This reply returns before `mesh.storage()` is asked for; "error" and "open" are present
        // as null so the page finds them here too.
        nlohmann::ordered_json out;
        out["waiting"] = "keyring";
        out["error"] = nullptr;
        out["open"] = nullptr;
        return dump(out);
    }
    auto vault = mesh.storage();
    // A vault that can't be had is not a failure of this command: the reply starts from an empty
    // object and the reason goes into "error" below.
    nlohmann::ordered_json out = vault ? vault::to_json((*vault)->status()) : nlohmann::ordered_json::object();
    if (vault) {
        auto error = mesh.storage_side()->storage_error();
        out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    } else {
        out["error"] = vault.error().message();
    }
    // A node number here means that its history is open; null means that none is.
    auto open = mesh.history_node();
    out["open"] = open ? nlohmann::ordered_json(*open) : nlohmann::ordered_json(nullptr);
    // Only while saving fails, so the reply keeps its usual members otherwise.
    if (vault)
        if (auto saving = (*vault)->save_error()) out["saveError"] = *saving;
    return dump(out);
}

Status storage_set_retention(mesh::Mesh& mesh, std::optional<std::uint32_t> days) {
    auto vault = mesh.storage();
    if (!vault) return fail(vault.error());
    // Zero and absent mean the same, so 0 becomes an empty value before it is stored; 30 stays 30.
    if (days == 0u) days.reset();
    // A failed save returns before the pruning, so history isn't cut by a limit that was not
    // stored.
    if (auto saved = (*vault)->set_retention_days(days); !saved) return saved;
    // Without an open history there is nothing to prune, and the saved setting alone counts as
    // success.
    if (auto history = mesh.history()) return history->prune();
    return {};
}

Result<std::string> waypoints(mesh::Mesh& mesh) {
    auto store = open_history(mesh);
    if (!store) return fail(store.error());
    auto rows = (*store)->waypoints();
    if (!rows) return fail(rows.error());
    // The rows are already serialized as JSON text, so they are joined as text and not parsed
    // again.
    std::string out = "[";
    for (const auto& w : *rows) {
        // The length is 1 while only the opening bracket is there, so the comma comes before every
        // row but the first: no rows give [], two give [A,B].
        if (out.size() > 1) out += ',';
        out += store::serialize_stored_waypoint(w);
    }
    return out + "]";
}

}  // namespace zorvi::page
