/*
 * Builds the link and QR code for one node's channels. The settings are fetched first, then
 * channel_set_url makes the link from all channels or a single picked one, and the finished link
 * is drawn as SVG. A failure at any step ends the call with that error.
 */
#include "backup/channel_share.hpp"

#include <fmt/format.h>

#include "backup/channel_link.hpp"
#include "backup/qr_code.hpp"
#include "changes/node_settings.hpp"

namespace zorvi::backup {

asio::awaitable<Result<ChannelShare>> share_channels(const radio::Radio& radio, std::optional<std::uint32_t> dest,
                                                     std::optional<std::int64_t> index) {
    auto settings = co_await changes::node_settings_for(radio, dest);
    if (!settings) co_return fail(settings.error());

    std::optional<meshtastic::Config::LoRaConfig> lora;
    for (const auto& section : settings->config)
        if (auto* l = section.payload_variant.lora()) {
            lora = *l;
            break;
        }

    std::string url;
    if (!index) {
        url = channel_set_url(settings->channels, lora, true);
    } else {
        // Holds copies because the role is changed. channel_set_url is called without secondaries
        // and would drop the picked channel unless it was primary.
        std::vector<meshtastic::Channel> picked;
        for (const auto& ch : settings->channels)
            if (ch.index == *index) {
                picked.push_back(ch);
                picked.back().role = meshtastic::Channel::Role::PRIMARY;
            }
        // A link without channels is one that every reader, ours included, refuses.
        if (picked.empty()) co_return fail(fmt::format("There's no channel {}", *index));
        url = channel_set_url(picked, lora, false);
    }

    auto svg = qr_to_svg(url);
    if (!svg) co_return fail(svg.error());
    co_return ChannelShare{std::move(url), std::move(*svg)};
}

}  // namespace zorvi::backup
