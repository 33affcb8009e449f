/*
 * Answers the page's requests for boards, releases and a release's targets, and runs a flash. Each
 * command builds a fresh firmware context from the app, awaits the firmware or flash code and
 * turns the result into page JSON. Flashing also needs the radio and discovery handles, the data
 * folder and whether storage is in passphrase mode, all gathered before the flash starts.
 */
#include "app/dispatch/firmware_commands.hpp"

#include "app/page/firmware_json.hpp"
#include "app/page/flash_events.hpp"
#include "firmware/context.hpp"
#include "firmware/lists.hpp"
#include "flash/flash_task.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::app::dispatch {

using json = PageJson;

namespace {

firmware::FirmwareContext context_of(const std::shared_ptr<shell::App>& app) {
    return firmware::context_from_env(app->config().identifier, page::flash_progress_publisher(app),
                                      firmware::process_env());
}

// Hardened storage keeps nothing readable on disk; a backup then needs its own passphrase.
asio::awaitable<bool> hardened(const std::shared_ptr<shell::App>& app) {
    auto mesh = app->state().get<Mesh>();
    // Without a mesh handle, or when storage can't be opened, the answer is false, the same as for
    // storage without a passphrase.
    if (!mesh) co_return false;
    // A vault that is already open is used directly; only otherwise is storage opened, as a
    // blocking job, so that the scheduler's thread isn't held up.
    auto vault = mesh->storage_side()->vault_if_open();
    if (!vault) {
        auto open = [mesh] { return mesh->storage(); };
        auto opened = co_await runtime::run_blocking(std::move(open));
        if (opened) vault = *opened;
    }
    co_return vault && vault->is_passphrase_mode();
}

}  // namespace

asio::awaitable<Answer> hardware_list(Invocation& call) {
    auto context = context_of(call.app);
    auto built_in = firmware::built_in_hardware_path();
    auto list = co_await firmware::hardware_list(context, std::move(built_in));
    // Parentheses matter here: braces could be taken as an initializer list and wrap the value in
    // an array of one.
    json answer(page::hardware_list_json(list));
    co_return answer;
}

asio::awaitable<Answer> firmware_releases(Invocation& call) {
    auto context = context_of(call.app);
    auto list = co_await firmware::firmware_releases(context);
    if (!list) co_return fail(list.error());
    json answer(page::release_list_json(*list));
    co_return answer;
}

asio::awaitable<Answer> release_targets(Invocation& call) {
    auto context = context_of(call.app);
    auto targets = co_await firmware::release_targets(context, call.text(0));
    if (!targets) co_return fail(targets.error());
    json answer(page::release_targets_json(*targets));
    co_return answer;
}

asio::awaitable<Answer> flash_start(Invocation& call) {
    flash::FlashTools tools;
    tools.context = context_of(call.app);
    tools.radio = call.handles.radio;
    tools.discovery = call.handles.discovery;
    tools.data_dir = call.app->data_dir();
    // Awaited before start_flash, because tools is moved into that call and has to be complete by
    // then.
    tools.hardened = co_await hardened(call.app);
    auto done = co_await flash::start_flash(flash::flash_busy(), std::move(tools), call.value(0));
    if (!done) co_return fail(done.error());
    // The outcome arrives as JSON text. Text that didn't parse would throw, and the dispatcher
    // would answer with an error.
    json answer = json::parse(page::flash_outcome_text(*done));
    co_return answer;
}

}  // namespace zorvi::app::dispatch
