/*
 * Reads and creates contact links, adds contacts to the radio and exchanges node details with
 * another node. Parsing a link is shared by the preview and the add command, so both refuse the
 * same input. Sharing works from the stored node record, while adding goes to the radio first and
 * then to the history if one is open. The key exchange sends this radio's own user from a session
 * snapshot and reports whether an answer came.
 */
#include "mesh_commands/contact_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "backup/qr_code.hpp"
#include "meshtastic/json.hpp"
#include "meshtastic/json/rules.hpp"
#include "meshtastic/json_schema.hpp"
#include "radio/state.hpp"
#include "store/store.hpp"
#include "store/stored_node.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

namespace zorvi::mesh_commands {
namespace {

using nlohmann::json;

Result<json> user_json(const meshtastic::User& user) {
    auto j = meshtastic::user_to_json(user);
    if (!j) return fail(j.error().message());
    return *j;
}

}  // namespace

Result<meshtastic::SharedContact> parse_contact_link(std::string_view text) {
    text = trim_unicode_space(text);
    // Whatever stands before the first '#' is not compared with the usual prefix; the contact is
    // read from the part after it.
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) return fail(contact_link_not_link);
    // Trailing padding is removed, so "CAE=" and "CAE" decode alike.
    auto payload = text.substr(hash + 1);
    while (payload.ends_with('=')) payload.remove_suffix(1);
    auto bytes = base64url_decode(payload);
    if (!bytes) return fail(contact_link_damaged);
    auto contact = meshtastic::shared_contact_decode(*bytes);
    if (!contact) return fail(contact.error().text());
    // Later steps dereference the user and use the number as a key, so a contact lacking either
    // ends here.
    if (contact->node_num == 0 || !contact->user) return fail(contact_link_empty);
    return std::move(*contact);
}

Result<nlohmann::ordered_json> contact_parse(std::string_view url) {
    TRY_ASSIGN(contact, parse_contact_link(url));
    TRY_ASSIGN(user, user_json(*contact.user));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["num"] = contact.node_num;
    out["user"] = std::move(user);
    return out;
}

Result<nlohmann::ordered_json> contact_share(mesh::Mesh& mesh, std::uint32_t node) {
    auto store = mesh.history();
    if (!store) return fail(store::history_not_open);
    auto stored = store->node(node);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(fmt::format("Unknown node {}", radio::node_id_text(node)));
    const auto& info = (*stored)->info;
    // A record without a user is read as an empty object.
    json user_value = json::object();
    if (info.is_object())
        if (auto it = info.find("user"); it != info.end()) user_value = *it;
    // The stored record keeps a board or role newer than the schema as its number, which goes
    // into the share as it came.
    auto user = meshtastic::json::from_json_keeping_numbers<meshtastic::User>(std::move(user_value));
    if (!user) return fail(user.error().message());
    if (user->public_key.empty())
        return fail("This node hasn't shared its public key yet, so a contact can't be verified");

    // The manual verification mark is not set in a shared contact; whoever adds it decides that
    // for themselves.
    meshtastic::SharedContact contact{.node_num = node, .user = std::move(*user)};
    const auto bytes = meshtastic::shared_contact_encode(contact);
    std::string url = fmt::format("{}{}", contact_link_prefix, base64url_encode(bytes));
    // The QR code holds the same link that is returned as text, and a link that can't be drawn
    // fails the whole share.
    auto svg = backup::qr_to_svg(url);
    if (!svg) return fail(svg.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["url"] = std::move(url);
    out["svg"] = std::move(*svg);
    return out;
}

// The link is parsed before the session is looked up, so a bad link is reported even without a
// radio.
asio::awaitable<Status> contact_add(mesh::Mesh& mesh, const radio::Radio& radio, std::string url, bool verified) {
    auto contact = parse_contact_link(url);
    if (!contact) co_return fail(contact.error());
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    // Overrides whatever the link itself claimed about verification.
    contact->manually_verified = verified;
    // Converted before anything is sent, so a user the page can't hold sends nothing either.
    auto user = user_json(*contact->user);
    if (!user) co_return fail(user.error());
    // Copied now because the contact is moved into the payload below, while the history row still
    // needs the number.
    const std::uint32_t num = contact->node_num;

    meshtastic::AdminMessage::PayloadVariant payload;
    payload.set_add_contact() = std::move(*contact);
    auto sent = co_await (*session)->admin_request(std::nullopt, std::move(payload), false);
    if (!sent) co_return fail(sent.error());

    // Without an open history, the accepted request alone counts as success. With one, a failed
    // write is returned even though the request has already gone to the radio.
    auto store = mesh.history();
    if (!store) co_return Status{};
    json members{{"user", std::move(*user)}};
    // Written only when true; an unverified add leaves the member out instead of writing false.
    if (verified) members["isKeyManuallyVerified"] = true;
    auto row = store->upsert_node(num, members, false);
    if (!row) co_return fail(row.error());
    co_return Status{};
}

// True means the node answered, false that it stayed silent; other failures are errors. The
// answer's content is not read here.
asio::awaitable<Result<bool>> exchange_keys(const radio::Radio& radio, std::uint32_t node) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    const auto state = co_await (*session)->snapshot();
    // Points into the snapshot, which has to stay alive until the user has been encoded.
    const meshtastic::User* own = nullptr;
    if (state.my_info)
        if (auto it = state.nodes.find(state.my_info->my_node_num); it != state.nodes.end() && it->second.user)
            own = &*it->second.user;
    if (!own) co_return fail("The radio hasn't sent its own details yet");
    auto payload = meshtastic::user_encode(*own);

    const auto hops = co_await (*session)->hop_limit();
    // Scales with the hop limit: 3 hops give 10 * 3 + 20 = 50 seconds.
    const std::chrono::milliseconds wait = std::chrono::seconds(10 * hops + 20);
    auto answer = co_await (*session)->request(std::move(payload), meshtastic::PortNum::NODEINFO_APP, node, 0, wait);
    if (answer) co_return true;
    // A timeout is recognised by the start of its message, so rewording that text in the session
    // would turn silence into an error.
    if (answer.error().message().starts_with("No answer")) co_return false;
    co_return fail(answer.error());
}

}  // namespace zorvi::mesh_commands
