/*
 * Answers the page's commands for exporting the radio's configuration and for making, listing,
 * deleting and reading backups. Each handler takes its arguments by position from the invocation,
 * hands the work to the backup module and turns a failure into a failed answer. Passphrases travel
 * as views into a secret that the handler holds, so the secret has to outlive each use of its
 * view.
 */
#include "app/dispatch/backup_commands.hpp"

#include "backup/backup_files.hpp"
#include "backup/restore_plan.hpp"
#include "commands/remote_read.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::app::dispatch {

using nlohmann::json;

asio::awaitable<Answer> export_config(Invocation& call) {
    auto session = call.handles.radio->session();
    if (!session) co_return fail(session.error());
    // The session is checked before this point because a missing one ends the command before
    // anything is read from the radio or written to disk.
    auto snapshot = co_await (*session)->snapshot();
    auto extras = co_await commands::get_extras(*call.handles.radio, std::nullopt);
    if (!extras) co_return fail(extras.error());
    // The argument's wiping buffer stays alive until the blocking job is done with its text.
    auto secret = call.secret(2);
    // The snapshot and extras are captured by reference, which holds only because this coroutine
    // stays suspended, with both in its frame, until the job has finished. Path, format and secret
    // are copied into the job.
    auto writing = runtime::run_blocking([path = call.text(0), format = call.text(1), &snapshot, &extras, secret] {
        const std::string_view passphrase = secret ? shell::secret_text(secret) : std::string_view{};
        auto bytes = backup::export_bytes(snapshot, extras->canned, extras->ringtone, format, passphrase);
        // The explicit Status gives this return the same type as the one below, which the lambda's
        // deduced return type requires.
        if (!bytes) return Status(fail(bytes.error()));
        auto written = backup::replace_private_file(path, *bytes);
        // The exported bytes are wiped whether or not the write succeeded, so the result is kept
        // first and returned afterwards.
        vault::wipe(*bytes);
        return written;
    });
    auto written = co_await std::move(writing);
    if (!written) co_return fail(written.error());
    co_return json(nullptr);
}

asio::awaitable<Answer> backup_now(Invocation& call) {
    auto session = call.handles.radio->session();
    if (!session) co_return fail(session.error());
    auto secret = call.secret(0);
    // With no passphrase given the view is empty. It points into `secret`, which therefore stays a
    // local of the coroutine across the co_await below.
    const std::string_view passphrase = secret ? shell::secret_text(secret) : std::string_view{};
    // A named place: GCC 12 mishandles the lifetime of a temporary built inside a co_await.
    backup::BackupPlace place;
    place.data_dir = call.app->data_dir();
    auto path = co_await backup::backup_radio_settings(*session, passphrase, std::move(place));
    if (!path) co_return fail(path.error());
    co_return json(path->string());
}

Answer list_backups(Invocation& call) { return backup::list_backups(backup::backups_dir(call.app->data_dir())); }

Answer delete_backup(Invocation& call) {
    auto removed = backup::delete_backup(backup::backups_dir(call.app->data_dir()), call.text(0));
    if (!removed) return fail(removed.error());
    return json(nullptr);
}

asio::awaitable<Answer> read_backup(Invocation& call) {
    auto secret = call.secret(1);
    // Unlike in backup_now, an absent passphrase stays distinct from an empty one here.
    std::optional<std::string_view> passphrase;
    if (secret) passphrase = shell::secret_text(secret);
    std::optional<std::uint32_t> dest;
    // Without a third argument `dest` stays empty, which is not the same as passing node number 0.
    if (call.given(2)) dest = call.u32(2);
    // Named first: GCC 12 mishandles the lifetime of a temporary built inside a co_await.
    std::filesystem::path path = call.text(0);
    auto plan = co_await backup::read_backup(*call.handles.radio, path, passphrase, dest);
    if (!plan) co_return fail(plan.error());
    PageJson answer = std::move(*plan);
    co_return answer;
}

}  // namespace zorvi::app::dispatch
