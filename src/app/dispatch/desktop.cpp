/*
 * Keeps the program reachable while background scripts run, and saves text files for the page.
 * Closing the main window asks the engine whether such a script is running; if so the window is
 * hidden or minimised, and the tray menu can show it again or quit. Saving follows symbolic links
 * to the real file, then either replaces it through a temporary sibling or rewrites it in place,
 * depending on what stands there and on the folder's permissions.
 */
#include "app/dispatch/desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace zorvi::app {
namespace {

constexpr const char* main_window = "main";
constexpr const char* tray_id = "zorvi";
constexpr const char* still_running_title = "Zorvi is still running";
constexpr const char* still_running_body =
    "Your scripts keep running. Open Zorvi again, or use its tray icon, to see it or quit.";

bool background_script_running(shell::App& app) {
    // The engine may be absent from the state, which counts as no script running, so the window
    // then closes normally.
    auto engine = app.state().get<Engine>();
    return engine && engine->background_script_running();
}

void on_tray_menu(const std::weak_ptr<shell::App>& weak, const std::string& entry) {
    auto app = weak.lock();
    if (!app) return;
    // These strings are the entry ids given to the menu in build_tray and must change together
    // with them.
    if (entry == "show") {
        show_main_window(*app);
    } else if (entry == "quit") {
        if (auto engine = app->state().get<Engine>()) {
            // Counted before the stop, since the log line reports how many scripts were running.
            const auto stopped = engine->running_scripts().size();
            engine->stop_all_scripts();
            log::info(log::app, "stopped every running script ({})", stopped);
        }
        app->exit(0);
    }
}

}  // namespace

void show_main_window(shell::App& app) {
    if (!app.has_window(main_window)) return;
    app.show_window(main_window);
}

bool build_tray(shell::App& app) {
    // The callbacks hold a weak pointer so that the icon does not keep the application alive; once
    // it is gone, a click does nothing.
    std::weak_ptr<shell::App> weak = app.handle();
    shell::TrayIcon icon{
        .id = tray_id,
        .tooltip = "Zorvi",
        .menu = {{"show", "Show Zorvi"}, {"quit", "Quit Zorvi"}},
        .on_menu = [weak](const std::string& entry) { on_tray_menu(weak, entry); },
        .on_activate =
            [weak] {
                if (auto a = weak.lock()) show_main_window(*a);
            },
    };
    auto made = app.ensure_tray(std::move(icon));
    if (!made) {
        log::warn(log::app, "tray icon: {}", made.error().message());
        return false;
    }
    return true;
}

bool on_main_window_close(shell::App& app, const std::string& label, bool socket_served) {
    if (label != main_window) return false;
    if (!background_script_running(app)) return false;
    // The tray is tried first because its result decides between hiding and minimising below.
    const bool tray = build_tray(app);
    if (tray || socket_served)
        app.hide_window(main_window);
    else
        app.minimize_window(main_window);
    (void)app.notify(still_running_title, still_running_body);
    return true;
}

}  // namespace zorvi::app

namespace zorvi::app::dispatch {

Answer app_info(Invocation& call) {
    auto dir = call.app->data_dir();
    // Without a data directory the backups path falls back to the temporary one, while "dataDir"
    // is reported as null.
    auto backups = dir ? *dir / "backups" : call.app->temp_dir() / "backups";
    PageJson out = PageJson::object();
    out["backupsDir"] = backups.string();
    out["dataDir"] = dir ? PageJson(dir->string()) : PageJson(nullptr);
    out["os"] = "linux";
    out["version"] = "0.1.0";
    return out;
}

Answer tray_set(Invocation& call) {
    auto& app = *call.app;
    if (call.flag(0)) return build_tray(app);
    // Switching off leaves the icon in place while a background script runs, because a hidden
    // window may have no other way back. The answer is false in both cases.
    if (!background_script_running(app)) app.remove_tray(tray_id);
    return false;
}

namespace {

// The end of any chain of symbolic links at `path`: a save through a link changes the file it
// points at and keeps the link.
std::filesystem::path save_target(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // symlink_status looks at the link itself. A path that does not exist is no link either,
        // so a dangling link resolves to the file it names, which the save then creates.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
        auto next = std::filesystem::read_symlink(path, ec);
        if (ec) return path;
        // A relative target counts from the link's own folder: /home/a/notes pointing to ../b/n
        // becomes /home/a/../b/n.
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;  // a loop: opening it reports one
}

Status write_text(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that arrives before any byte was written is no failure, so the same write is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        // write may take only part of the text: if it accepts 4096 of 10000 bytes, the next round
        // starts at offset 4096.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Creates or truncates the file itself; a new one gets the mode plain creation gives it (0666
// less the umask, which the kernel applies).
Status write_in_place(const std::filesystem::path& target, const std::string& text, bool is_new) {
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(errno_text(errno));
    auto written = write_text(fd.get(), text);
    // Some file systems report a failed write only at close, so its result counts. release() gives
    // up the descriptor first, so it is not closed a second time.
    if (written && ::close(fd.release()) != 0) written = fail(errno_text(errno));
    // Only a file this call created is removed after a failure; one that existed before is left in
    // place, though already truncated.
    if (!written && is_new) ::unlink(target.c_str());
    return written;
}

}  // namespace

Status write_text_file(const std::string& path, const std::string& text) {
    const auto target = save_target(path);
    struct stat existing {};
    // ENOENT means the save creates the file; after another stat error it is not treated as new
    // and so is never deleted.
    if (::stat(target.c_str(), &existing) != 0) return write_in_place(target, text, errno == ENOENT);
    // Devices and pipes are written to directly, since a rename would put a regular file in their
    // place.
    if (!S_ISREG(existing.st_mode)) return write_in_place(target, text, false);
    // An existing file in a folder that takes new files: a sibling with the file's mode renamed
    // over it, so that a failed save leaves the older file whole. A folder that takes none gets
    // the file rewritten in place.
    const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Creating and renaming a sibling needs write and search permission on the folder. AT_EACCESS
    // tests the effective ids, which are the ones those calls go by.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return write_in_place(target, text, false);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644.
    const mode_t mode = existing.st_mode & 07777;
    AtomicWriteOptions options;
    // The same folder means the same file system, which rename needs. For notes.txt the sibling is
    // .notes.txt.saving.
    options.temp = folder / ("." + target.filename().string() + ".saving");
    return write_file_atomic(
        target,
        [&](int fd, const std::filesystem::path&) -> Status {
            if (auto written = write_text(fd, text); !written) return written;
            // Unlike the mode passed to open, fchmod is not reduced by the umask, so the new file
            // gets exactly the old one's mode.
            if (::fchmod(fd, mode) != 0) return fail(errno_text(errno));
            return {};
        },
        options);
}

asio::awaitable<Answer> save_text(Invocation& call) {
    // The job owns copies of path and text, so the blocking thread does not depend on the
    // invocation.
    auto writing = runtime::run_blocking([path = call.text(0), text = call.text(1)] { return write_text_file(path, text); });
    auto written = co_await std::move(writing);
    if (!written) co_return fail(written.error());
    co_return nullptr;
}

}  // namespace zorvi::app::dispatch
