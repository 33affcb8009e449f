/*
 * Sends texts and reactions through one shared coroutine, and deletes a conversation together with
 * a change of the storage key. Sending needs a live radio session, while deletion needs only the
 * open vault and history. Deletion runs as two blocking jobs, first the passphrase check and then
 * delete, save and rekey, so neither holds up the scheduler.
 */
#include "app/dispatch/message_commands.hpp"

#include <fmt/format.h>

#include "mesh/send.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"
#include "store/stored_message.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;

constexpr const char* wrong_passphrase = "Wrong passphrase. Nothing was deleted.";

// The session is taken first, so a malformed conversation id still reads "No radio connected"
// while nothing is connected.
asio::awaitable<Answer> send(Invocation& call, std::string conv, std::string text, std::uint32_t reply_id,
                                   bool emoji) {
    auto session = call.handles.radio->session();
    if (!session) co_return fail(session.error());
    auto sent = co_await mesh::send_to_conversation(*call.handles.mesh, **session, std::move(conv), std::move(text),
                                                    reply_id, emoji);
    if (!sent) co_return fail(sent.error());
    co_return store::stored_message_ordered(*sent);
}

// Runs on the blocking pool and stops at the first failure. The order matters: the deletion is
// saved before the key changes, so a failed rekey leaves the conversation gone, and the error text
// says so.
Status delete_conversation_now(const std::shared_ptr<vault::Vault>& vault, const std::shared_ptr<store::Store>& store,
                               const std::string& conv, const shell::SecretArg& passphrase) {
    // The key change that follows must not fail on a file it can't read once the deletion is done.
    if (auto readable = vault->check_rekey(); !readable) return readable;
    if (auto deleted = store->delete_conversation(conv); !deleted) return deleted;
    if (auto saved = store->save(); !saved) return saved;
    // Stays empty when no passphrase was given, which is how the rekey is told to work without
    // one.
    std::optional<std::string_view> key_passphrase;
    if (passphrase) key_passphrase = shell::secret_text(passphrase);
    if (auto rekeyed = vault->rekey(key_passphrase); !rekeyed)
        return fail(Error(fmt::format("Deleted, but changing the storage key failed: {}", rekeyed.error().message()),
                          rekeyed.error()));
    return {};
}

}  // namespace

asio::awaitable<Answer> send_message(Invocation& call) {
    // Zero stands for "not a reply" when the third argument is absent.
    const std::uint32_t reply_id = call.given(2) ? call.u32(2) : 0;
    co_return co_await send(call, call.text(0), call.text(1), reply_id, false);
}

asio::awaitable<Answer> send_reaction(Invocation& call) {
    // The arguments are conversation, message id, text, so the id sits in the middle: ("c", 42,
    // "x") sends "x" with reply id 42.
    co_return co_await send(call, call.text(0), call.text(2), call.u32(1), true);
}

asio::awaitable<Answer> delete_conversation(Invocation& call) {
    auto& mesh = call.handles.mesh;
    auto vault = mesh->storage();
    if (!vault) co_return fail(vault.error());
    auto passphrase = call.secret(1);

    if ((*vault)->is_passphrase_mode()) {
        // A missing passphrase gets the same answer as a wrong one, before any key derivation is
        // spent on it.
        if (!passphrase) co_return fail(wrong_passphrase);
        // The full key derivation: kept off the scheduler.
        auto check = [vault = *vault, passphrase] { return vault->check_passphrase(shell::secret_text(passphrase)); };
        if (!co_await runtime::run_blocking(std::move(check))) co_return fail(wrong_passphrase);
    }

    auto store = mesh->history();
    if (!store) co_return fail(store::history_not_open);
    // The job owns shared pointers and copies, so it does not depend on the coroutine's locals
    // while it runs on another thread.
    auto job = [vault = *vault, store, conv = call.text(0), passphrase] {
        return delete_conversation_now(vault, store, conv, passphrase);
    };
    auto done = co_await runtime::run_blocking(std::move(job));
    if (!done) co_return fail(done.error());
    co_return json(nullptr);
}

}  // namespace zorvi::app::dispatch
