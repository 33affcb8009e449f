#include "app/dispatch/storage_commands.hpp"

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;

std::optional<std::string_view> optional_secret(const shell::SecretArg& secret) {
    if (!secret) return std::nullopt;
    return shell::secret_text(secret);
}

}  // namespace

asio::awaitable<Answer> storage_set_passphrase(Invocation& call) {
    auto vault = call.handles.mesh->storage();
    if (!vault) co_return fail(vault.error());
    auto job = [vault = *vault, passphrase = call.secret(0), current = call.secret(1)] {
        return vault->set_passphrase(optional_secret(passphrase), optional_secret(current));
    };
    auto done = co_await runtime::run_long(std::move(job));
    if (!done) co_return fail(done.error());
    co_return json(nullptr);
}

asio::awaitable<Answer> storage_unlock(Invocation& call) {
    auto vault = call.handles.mesh->storage();
    if (!vault) co_return fail(vault.error());
    auto job = [vault = *vault, passphrase = call.secret(0)] { return vault->unlock(shell::secret_text(passphrase)); };
    auto unlocked = co_await runtime::run_long(std::move(job));
    if (!unlocked) co_return fail(unlocked.error());
    // The saved scripts couldn't be read while locked; their load error is no unlock error.
    // The job is named first: GCC 12 destroys a capturing temporary in a co_await twice.
    if (call.handles.engine) {
        auto load = [engine = call.handles.engine] { return engine->load_scripts(); };
        auto loaded = co_await runtime::run_blocking(std::move(load));
        if (!loaded) log::info(log::store, "the saved scripts didn't load after unlocking: {}", loaded.error().message());
    }

    // What couldn't start while locked comes back: the connected radio's history. A failure to
    // open it is kept as the storage error, which storage_status shows.
    auto session = call.handles.radio->session();
    if (!session) co_return json(nullptr);
    auto node = co_await (*session)->my_node_num();
    if (!node) co_return json(nullptr);
    auto mesh = call.handles.mesh;
    auto open = [mesh, node = *node] { return mesh->open_history(node) != nullptr; };
    if (!co_await runtime::run_blocking(std::move(open)))
        log::warn(log::store, "the history of !{:08x} didn't open after unlocking", *node);
    co_return json(nullptr);
}

}  // namespace zorvi::app::dispatch
