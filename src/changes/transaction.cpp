#include "changes/transaction.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "changes/admin_messages.hpp"
#include "radio/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::changes {
namespace {

// One lock per node of each live session. The connected radio has a key outside the node numbers.
class EditTurns {
public:
    radio::AsyncMutex lock_for(const std::shared_ptr<radio::Session>& session, std::uint64_t node) {
        std::lock_guard guard(mutex_);
        std::erase_if(turns_, [](const auto& entry) { return entry.second.session.expired(); });
        auto [it, added] = turns_.try_emplace({session.get(), node});
        if (added) it->second.session = session;
        return it->second.mutex;  // copies share the lock
    }

private:
    struct Turn {
        std::weak_ptr<radio::Session> session;
        radio::AsyncMutex mutex;
    };
    std::mutex mutex_;
    std::map<std::pair<const radio::Session*, std::uint64_t>, Turn> turns_;
};

EditTurns& edit_turns() {
    // Never destroyed: a change may still be under way on the scheduler while the process exits.
    static auto* turns = new EditTurns();
    return *turns;
}

constexpr std::uint64_t connected_radio = std::uint64_t{1} << 32;

}  // namespace

asio::awaitable<Result<std::size_t>> apply_change_list(std::shared_ptr<radio::Session> session,
                                                       std::optional<std::uint32_t> dest,
                                                       std::vector<Change> changes, radio::NodeSettings settings,
                                                       ApplyOptions options) {
    if (!session) co_return fail("No radio connected");
    auto payloads = admin_messages_for_changes(changes, settings);
    if (!payloads) co_return fail(payloads.error());
    if (payloads->empty()) co_return std::size_t{0};
    auto pause = options.pause ? options.pause : runtime::sleep_for;

    const auto own = co_await session->my_node_num();
    const bool connected = !dest || (own && *dest == *own);
    auto turn = edit_turns().lock_for(session, connected ? connected_radio : *dest);
    auto held = co_await turn.lock();

    auto send = [&](Payload payload) { return session->admin_request(dest, std::move(payload), false); };
    Payload begin;
    begin.set_begin_edit_settings(true);
    if (auto sent = co_await send(std::move(begin)); !sent) co_return fail(sent.error());
    for (const auto& payload : *payloads) {
        if (auto sent = co_await send(payload); !sent) co_return fail(sent.error());
        co_await pause(settings_message_gap);
    }
    Payload commit;
    commit.set_commit_edit_settings(true);
    if (auto sent = co_await send(std::move(commit)); !sent) co_return fail(sent.error());
    const auto count = payloads->size();
    // The program's copy of the radio's settings takes what was committed, so that it reads back at
    // once instead of after another full configuration download.
    if (connected) co_await session->adopt_settings(std::move(*payloads));
    co_return count;
}

}  // namespace zorvi::changes
