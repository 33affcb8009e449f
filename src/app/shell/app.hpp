#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/config.hpp"
#include "app/shell/registry.hpp"
#include "app/shell/responder.hpp"
#include "util/error.hpp"

namespace zorvi::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct OpenDialog {
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
    bool multiple = false;
    bool directory = false;
};

struct SaveDialog {
    std::string title;
    std::string default_path;  // a folder, a file name, or both
    std::vector<FileFilter> filters;
};

enum class Permission { geolocation, media, notifications, pointer_lock, other };

// Answers a web-view permission request of a window: true allows it.
using PermissionPolicy = std::function<bool(Permission)>;

// A tray icon: its menu entries (id and text, in order), its tooltip, and what choosing an entry
// or activating the icon (the primary click) does. Both run on the main thread.
struct TrayIcon {
    std::string id;
    std::string tooltip;
    std::vector<std::pair<std::string, std::string>> menu;
    std::function<void(const std::string& entry)> on_menu;
    std::function<void()> on_activate;
};

// The failure of a tray icon where the desktop offers no tray to show it in.
inline constexpr const char* no_tray_support = "no tray support on this system";

// The running application as the back end sees it. Nothing here needs GTK: the window shell
// implements it, and tests can pass a fake.
class App {
public:
    virtual ~App() = default;

    virtual const AppConfig& config() const = 0;

    // A shared reference to this application, for callbacks and tasks that outlive the caller.
    virtual std::shared_ptr<App> handle() = 0;

    // Sends an event to every window. Safe from any thread; an event that cannot be delivered is
    // lost. Events wait in the window until its page first listens.
    virtual void emit(const std::string& event, PageJson payload) = 0;
    // The same with a payload that is already JSON text, delivered as it stands. Without an
    // override the text is read back, in order, and handed to emit().
    virtual void emit_text(const std::string& event, std::string payload) {
        emit(event, PageJson::parse(payload, nullptr, false));
    }

    // Runs `work` on the main thread, soon; safe from any thread.
    virtual void run_on_main(std::function<void()> work) = 0;

    virtual Registry& state() = 0;

    // A desktop notification; safe from any thread (waits for the notification service).
    virtual Status notify(const std::string& title, const std::string& body) = 0;

    // The application data directory (XDG data home joined with the identifier); null without a
    // home directory.
    virtual std::optional<std::filesystem::path> data_dir() const = 0;
    virtual std::filesystem::path temp_dir() const = 0;

    // Main thread only from here on.
    virtual Status create_window(const WindowConfig& window, PermissionPolicy policy) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    // Shows, unminimises and focuses the window; nothing when there is none.
    virtual void show_window(const std::string& label) = 0;
    virtual void hide_window(const std::string& label) = 0;
    virtual void minimize_window(const std::string&) {}

    // The tray icon with this id: made when there is none, left as it is when there is. Fails with
    // no_tray_support when the desktop has no tray, else with the reason.
    virtual Status ensure_tray(TrayIcon) { return fail(no_tray_support); }
    virtual bool has_tray(const std::string&) const { return false; }
    // Nothing when there is none.
    virtual void remove_tray(const std::string&) {}
    // Ends the event loop; run() then returns `code`.
    virtual void exit(int code) = 0;

    // Modal file dialogs; `done` runs on the main thread with the chosen paths, or null when
    // the user cancelled.
    virtual void open_dialog(OpenDialog options, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    virtual void save_dialog(SaveDialog options, std::function<void(std::optional<std::string>)> done) = 0;
    virtual void message_dialog(std::string title, std::string message, std::string kind, std::function<void()> done) = 0;
};

}  // namespace zorvi::shell
