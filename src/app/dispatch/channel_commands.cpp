/*
 * Turns the radio's channels into a link with its SVG picture, and turns a pasted link back into
 * channel and LoRa settings as JSON. Sharing has to wait for the radio and is a coroutine; parsing
 * works on the text alone and answers at once.
 */
#include "app/dispatch/channel_commands.hpp"

#include "backup/channel_link.hpp"
#include "backup/channel_share.hpp"
#include "meshtastic/json.hpp"

namespace zorvi::app::dispatch {

using nlohmann::json;

asio::awaitable<Answer> share_channels(Invocation& call) {
    std::optional<std::uint32_t> dest;
    if (call.given(0)) dest = call.u32(0);
    // Each optional is filled only when its argument was given, so index 0 can be told from no
    // index.
    std::optional<std::int64_t> index;
    if (call.given(1)) index = call.i64(1);
    auto share = co_await backup::share_channels(*call.handles.radio, dest, index);
    if (!share) co_return fail(share.error());
    PageJson out = PageJson::object();
    out["url"] = std::move(share->url);
    out["svg"] = std::move(share->svg);
    co_return out;
}

Answer parse_channel_url(Invocation& call) {
    auto link = backup::parse_channel_link(call.text(0));
    if (!link) return fail(link.error());
    // One channel that cannot be converted fails the whole command; the page never gets a partial
    // list.
    json channels = json::array();
    for (const auto& settings : link->channels) {
        auto value = meshtastic::channel_settings_to_json(settings);
        if (!value) return fail(value.error());
        channels.push_back(std::move(*value));
    }
    // Stays null in the answer when the link carries no LoRa settings, so the key "lora" is
    // present either way.
    json lora = nullptr;
    if (link->lora) {
        auto value = meshtastic::lora_config_to_json(*link->lora);
        if (!value) return fail(value.error());
        lora = std::move(*value);
    }
    PageJson out = PageJson::object();
    out["channels"] = std::move(channels);
    out["lora"] = std::move(lora);
    out["add"] = link->add;
    return out;
}

}  // namespace zorvi::app::dispatch
