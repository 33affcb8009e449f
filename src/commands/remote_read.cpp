/*
 * Reads a node's settings over the mesh, one admin request at a time, and fetches the additional
 * texts of a node. read_remote collects the answers in request order and hands a copy to the
 * radio's cache only at the end, so a read that stops early leaves the cache untouched. get_extras
 * instead asks the concrete mesh session, which does the reading itself.
 */
#include "commands/remote_read.hpp"

#include "meshtastic/json.hpp"

namespace zorvi::commands {
namespace {

using Payload = meshtastic::AdminMessage::PayloadVariant;
using meshtastic::AdminMessage_ConfigType;
using meshtastic::AdminMessage_ModuleConfigType;

// A number the table does not know becomes "?", so a progress step always has some text.
std::string_view type_name(const meshtastic::json::EnumTable& table, std::int32_t type) {
    const auto* name = table.name_of(type);
    return name ? *name : std::string_view("?");
}

}  // namespace

// `radio` is a reference used again after the last request, so it must outlive the whole
// coroutine. The session pointer is kept in the coroutine's frame, which holds the session until
// the read ends.
asio::awaitable<Result<RemoteSettings>> read_remote(const radio::Radio& radio, std::uint32_t node,
                                                    RemoteProgress progress) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    // Calling an empty std::function throws, so a read without a progress callback has to skip the
    // call.
    auto step = [&](std::string_view name) {
        if (progress) progress(node, name);
    };
    auto ask = [&](Payload payload) { return (*session)->admin_request(node, std::move(payload), true); };
    RemoteSettings read;
    read.node = node;

    step("owner");
    Payload owner;
    owner.set_get_owner_request(true);
    auto answer = co_await ask(std::move(owner));
    // An answer is checked in three stages: the request failed, it succeeded with nothing in it,
    // or it brought a message whose kind must still match. Only the first ends the read.
    if (!answer) co_return fail(answer.error());
    if (*answer)
        if (const auto* user = (*answer)->payload_variant.get_owner_response()) read.owner = *user;

    // No step is announced for the metadata, so progress still shows "owner" while this request
    // runs.
    Payload metadata;
    metadata.set_get_device_metadata_request(true);
    answer = co_await ask(std::move(metadata));
    if (!answer) co_return fail(answer.error());
    if (*answer)
        if (const auto* m = (*answer)->payload_variant.get_device_metadata_response()) read.metadata = *m;

    // Counts through the type numbers 0 to 7, which works only while the enum has no gaps. A type
    // added after the last one named here is not read until the bound is moved.
    for (std::int32_t type = AdminMessage_ConfigType::DEVICE_CONFIG; type <= AdminMessage_ConfigType::SECURITY_CONFIG;
         ++type) {
        step(type_name(meshtastic::json_tables::kmeshtastic_AdminMessage_ConfigType, type));
        Payload request;
        request.set_get_config_request(type);
        answer = co_await ask(std::move(request));
        if (!answer) co_return fail(answer.error());
        if (*answer)
            if (const auto* c = (*answer)->payload_variant.get_config_response()) read.config.push_back(*c);
    }
    for (std::int32_t type = AdminMessage_ModuleConfigType::MQTT_CONFIG;
         type <= AdminMessage_ModuleConfigType::PAXCOUNTER_CONFIG; ++type) {
        step(type_name(meshtastic::json_tables::kmeshtastic_AdminMessage_ModuleConfigType, type));
        Payload request;
        request.set_get_module_config_request(type);
        // A node without the module refuses or ignores the request; the other sections still count.
        answer = co_await ask(std::move(request));
        // `answer` is tested before it is dereferenced because a failed request reaches this line,
        // unlike in the other loops.
        if (answer && *answer)
            if (const auto* m = (*answer)->payload_variant.get_module_config_response()) read.module_config.push_back(*m);
    }
    // Slot 1 asks for channel 0 and slot 8 for channel 7. One failure ends the read, even after
    // seven channels have arrived.
    for (std::uint32_t slot = 1; slot <= 8; ++slot) {
        step("channels");
        Payload request;
        request.set_get_channel_request(slot);  // the channel index plus one
        answer = co_await ask(std::move(request));
        if (!answer) co_return fail(answer.error());
        if (*answer)
            if (const auto* c = (*answer)->payload_variant.get_channel_response()) read.channels.push_back(*c);
    }

    // A named copy: GCC 12 mishandles the lifetime of a temporary built inside a co_await.
    radio::NodeSettings kept{read.config, read.module_config, read.channels, read.owner};
    // Reached only when every request outside the module loop succeeded. The cache gets its own
    // copy because `read` is still returned to the caller.
    co_await radio.keep_remote_settings(node, std::move(kept));
    co_return read;
}

asio::awaitable<Result<session::Extras>> get_extras(const radio::Radio& radio, std::optional<std::uint32_t> dest) {
    auto current = radio.session();
    if (!current) co_return fail(current.error());
    const auto own = co_await (*current)->my_node_num();
    // The connected radio's own number is treated like no `dest`. While that number is unknown,
    // any given `dest` counts as remote.
    const bool remote = dest && (!own || *dest != *own);
    auto session = std::dynamic_pointer_cast<session::Session>(*current);
    // Only a live mesh session reads these; a stand-in has neither text.
    if (!session) co_return session::Extras{};
    co_return co_await session->read_extras(remote ? dest : std::nullopt);
}

}  // namespace zorvi::commands
