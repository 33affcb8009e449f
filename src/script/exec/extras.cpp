/*
 * Asks a node for its canned messages and its ringtone, one admin request after the other,
 * skipping a text whose module the session's snapshot marks as excluded, and returns whatever
 * arrived without ever reporting a failure.
 */
#include "script/exec/extras.hpp"

#include "radio/radio.hpp"

namespace zorvi::script {

asio::awaitable<ExtraTexts> read_extras(radio::Session& session, std::optional<std::uint32_t> destination) {
    const auto state = co_await session.snapshot();
    // Without metadata the mask is zero, so both texts are asked for.
    const std::uint32_t excluded = state.metadata ? state.metadata->excluded_modules : 0;
    ExtraTexts extras;
    if (!(excluded & meshtastic::ExcludedModules::CANNEDMSG_CONFIG)) {
        meshtastic::AdminMessage::PayloadVariant ask;
        ask.set_get_canned_message_module_messages_request(true);
        auto asking = session.admin_request(destination, std::move(ask), true);
        auto answer = co_await std::move(asking);
        // A failed or unanswered request leaves the text untouched and the ringtone is still
        // tried.
        if (answer && *answer)
            if (const auto* text = (*answer)->payload_variant.get_canned_message_module_messages_response())
                extras.canned = *text;
    }
    if (!(excluded & meshtastic::ExcludedModules::EXTNOTIF_CONFIG)) {
        meshtastic::AdminMessage::PayloadVariant ask;
        ask.set_get_ringtone_request(true);
        auto asking = session.admin_request(destination, std::move(ask), true);
        auto answer = co_await std::move(asking);
        if (answer && *answer)
            if (const auto* text = (*answer)->payload_variant.get_ringtone_response()) extras.ringtone = *text;
    }
    co_return extras;
}

}  // namespace zorvi::script
