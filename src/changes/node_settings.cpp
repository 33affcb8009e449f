#include "changes/node_settings.hpp"

namespace zorvi::changes {

NodeSettings settings_from_state(const radio::RadioState& state) {
    NodeSettings out{state.config, state.module_config, state.channels, std::nullopt};
    if (state.my_info) {
        if (auto it = state.nodes.find(state.my_info->my_node_num); it != state.nodes.end()) out.owner = it->second.user;
    }
    return out;
}

asio::awaitable<Result<NodeSettings>> node_settings_for(const radio::Radio& radio, std::optional<std::uint32_t> dest) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    const auto own = co_await (*session)->my_node_num();
    if (!dest || (own && *dest == *own)) co_return settings_from_state(co_await (*session)->snapshot());
    // Also a dest given before the radio's own number is known: that one cannot be told apart yet.
    auto kept = co_await radio.remote_settings(*dest);
    if (!kept) co_return fail("Load that node's settings first");
    co_return std::move(*kept);
}

}  // namespace zorvi::changes
