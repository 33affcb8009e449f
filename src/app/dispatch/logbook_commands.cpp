/*
 * Serves the logbook, renames and deletes surveys, and wipes what is kept on this computer. The
 * logbook and survey commands are thin calls that pass on the first error. The wipe is a fixed
 * sequence: an optional radio reset while the session is still open, then stopping whatever
 * writes, then the mesh side's storage, then the entries in the data folder. It collects problems
 * along the way, so one failed step doesn't keep the later ones from running.
 */
#include "app/dispatch/logbook_commands.hpp"

#include <filesystem>
#include <system_error>

#include "runtime/runtime.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* no_survey_history = "Connect a radio to see its surveys";
constexpr const char* no_data_dir = "The application's data folder couldn't be determined";

Answer status_reply(Result<logbook::LogbookStatus> status) {
    if (!status) return fail(status.error());
    return PageJson(logbook::to_json(*status));
}

// One entry beside the storage root: a folder goes with everything in it; anything else, a
// symbolic link included, is unlinked, so a link's target is never touched. A missing entry is no
// problem.
void remove_entry(const fs::path& dir, const char* name, std::vector<std::string>& problems) {
    const fs::path path = dir / name;
    std::error_code ec;
    // symlink_status looks at the entry itself; status would follow a link to a folder and report
    // a directory.
    const auto st = fs::symlink_status(path, ec);
    if (!ec && fs::is_directory(st)) {
        fs::remove_all(path, ec);
    } else {
        // Drops the lookup's error, so that only the removal decides whether there is a problem to
        // report.
        ec.clear();
        if (!fs::remove(path, ec) && !ec) return;  // it wasn't there
    }
    // An entry that vanished in the meantime counts as removed. Other errors are listed under the
    // entry's name, as in "maps: " followed by the system's message.
    if (ec && ec != std::errc::no_such_file_or_directory) problems.push_back(std::string(name) + ": " + ec.message());
}

}  // namespace

Answer logbook_status(Invocation& call) {
    return PageJson(logbook::to_json(logbook::logbook_status(*call.handles.logbook)));
}

Answer logbook_set(Invocation& call) {
    return status_reply(logbook::logbook_set(*call.handles.logbook, call.flag(0)));
}

Answer logbook_add(Invocation& call) {
    if (auto added = logbook::logbook_add(*call.handles.logbook, call.value(0)); !added) return fail(added.error());
    return json(nullptr);
}

Answer logbook_read(Invocation& call) {
    auto lines = logbook::logbook_read(*call.handles.logbook, call.i64(0));
    if (!lines) return fail(lines.error());
    PageJson out = PageJson::array();
    // Lines keep the order logbook_read gave them, and no lines give an empty array, not null.
    for (const auto& line : *lines) out.push_back(logbook::to_json(line));
    return out;
}

Answer logbook_delete(Invocation& call) {
    // Stays empty when the page sent no id, which logbook_delete receives as nullopt.
    std::optional<std::int64_t> id;
    if (call.given(0)) id = call.i64(0);
    return status_reply(logbook::logbook_delete(*call.handles.logbook, id));
}

Answer survey_rename(Invocation& call) {
    auto history = call.handles.mesh->history();
    // A null history is answered with a hint to connect a radio, not treated as a failure of the
    // rename.
    if (!history) return fail(no_survey_history);
    if (auto renamed = history->rename_survey(call.i64(0), trim_unicode_space(call.text(1))); !renamed)
        return fail(renamed.error());
    return json(nullptr);
}

Answer survey_delete(Invocation& call) {
    const std::int64_t id = call.i64(0);
    // The running survey would go on writing samples of a survey that no longer exists.
    if (call.handles.surveys->running_survey() == id) call.handles.surveys->end_survey();
    auto history = call.handles.mesh->history();
    if (!history) return fail(no_survey_history);
    if (auto deleted = history->delete_survey(id); !deleted) return fail(deleted.error());
    return json(nullptr);
}

asio::awaitable<Answer> panic_wipe(Invocation& call) {
    std::vector<std::string> problems;
    // Own copies of the shared pointers, which the blocking jobs below capture to keep the mesh
    // alive while they run.
    auto radio = call.handles.radio;
    auto mesh = call.handles.mesh;
    auto& state = call.app->state();

    if (call.flag(0)) {
        // The reset has to come first, as it needs the session that radio->close() gives up
        // further down.
        auto session = radio->session();
        if (!session) {
            problems.push_back("No radio was connected, so none was reset");
        } else {
            meshtastic::AdminMessage::PayloadVariant reset;
            reset.set_factory_reset_device() = 1;
            // Without a wanted answer the request ends once the message is queued.
            auto sent = co_await (*session)->admin_request(std::nullopt, std::move(reset), false);
            if (!sent) problems.push_back("The radio didn't take the reset: " + sent.error().message());
        }
    }

    // Everything that could still write to the files stops before they go.
    // Each awaited job is named first: GCC 12 can destroy a temporary inside co_await twice.
    if (auto surveys = state.get<Surveys>()) {
        // Surveys, positions, engine and logbook are taken from the app's state, where each may be
        // absent; its step is then skipped. Ending a survey can block, so it runs as a blocking
        // job.
        auto ending = runtime::run_blocking([surveys] { surveys->end_survey(); });
        co_await std::move(ending);
    }
    if (auto positions = state.get<Positions>()) {
        for (auto source : {PositionSource::radio, PositionSource::computer, PositionSource::usb})
            positions->stop_position_source(source);
        // Published once, after all three sources have been stopped.
        positions->publish_position_status();
    }
    if (auto engine = state.get<Engine>()) engine->stop_all_scripts();
    co_await radio->close();
    if (auto logbook = state.get<Logbook>()) {
        // Runs before the storage is wiped, since it still uses the vault. Its results are dropped
        // on purpose: the wipe goes ahead whether or not these steps worked.
        auto stopping = runtime::run_blocking([logbook, mesh] {
            if (logbook->flush())
                if (auto vault = mesh->storage()) (void)(*vault)->set_keep_logs(false);
            (void)logbook->remove(std::nullopt);
        });
        co_await std::move(stopping);
    }

    auto wiping = runtime::run_blocking([mesh] { return mesh->storage_side()->wipe(); });
    auto wiped = co_await std::move(wiping);
    // wipe returns its own list of problems, which joins those found so far.
    problems.insert(problems.end(), wiped.begin(), wiped.end());

    auto dir = call.app->data_dir();
    if (!dir) co_return fail(no_data_dir);
    auto removing = runtime::run_blocking([dir = *dir] {
        std::vector<std::string> stayed;
        // Only these four names are touched; anything else in the data folder stays. Something new
        // kept there has to be added here to be wiped.
        for (const char* name : {"backups", "known-boards.json", "logs", "maps"}) remove_entry(dir, name, stayed);
        return stayed;
    });
    auto removed = co_await std::move(removing);
    problems.insert(problems.end(), removed.begin(), removed.end());
    // An empty array tells the page that no step reported a problem.
    co_return json(problems);
}

}  // namespace zorvi::app::dispatch
