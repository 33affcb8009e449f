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
    auto engine = app.state().get<Engine>();
    return engine && engine->background_script_running();
}

void on_tray_menu(const std::weak_ptr<shell::App>& weak, const std::string& entry) {
    auto app = weak.lock();
    if (!app) return;
    if (entry == "show") {
        show_main_window(*app);
    } else if (entry == "quit") {
        if (auto engine = app->state().get<Engine>()) {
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

Result<nlohmann::json> app_info(Invocation& call) {
    auto dir = call.app->data_dir();
    auto backups = dir ? *dir / "backups" : call.app->temp_dir() / "backups";
    return nlohmann::json{{"version", "0.1.0"},
                          {"os", "linux"},
                          {"dataDir", dir ? nlohmann::json(dir->string()) : nlohmann::json(nullptr)},
                          {"backupsDir", backups.string()}};
}

Result<nlohmann::json> tray_set(Invocation& call) {
    auto& app = *call.app;
    if (call.flag(0)) return build_tray(app);
    if (!background_script_running(app)) app.remove_tray(tray_id);
    return false;
}

Status write_text_file(const std::string& path, const std::string& text) {
    // A sibling renamed over the file, so a failed save leaves the older file whole; it keeps an
    // existing file's mode, and a new file gets what creating it plainly would (0666 less umask).
    struct stat existing {};
    mode_t mode = 0;
    if (::stat(path.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const std::filesystem::path target(path);
    AtomicWriteOptions options;
    options.temp = target.parent_path() / ("." + target.filename().string() + ".saving");
    return write_file_atomic(
        target,
        [&](int fd, const std::filesystem::path& temp) -> Status {
            std::size_t done = 0;
            while (done < text.size()) {
                ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(fmt::format("Couldn't write {}: {}", temp.string(), errno_text(errno)));
                done += static_cast<std::size_t>(n);
            }
            if (::fchmod(fd, mode) != 0) return fail(errno_text(errno));
            return {};
        },
        options);
}

asio::awaitable<Result<nlohmann::json>> save_text(Invocation& call) {
    auto writing = runtime::run_blocking([path = call.text(0), text = call.text(1)] { return write_text_file(path, text); });
    auto written = co_await std::move(writing);
    if (!written) co_return fail(written.error());
    co_return nullptr;
}

}  // namespace zorvi::app::dispatch
