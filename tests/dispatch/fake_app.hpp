/*
 * Implements the application interface in memory, so that commands can run without a window system
 * and be checked through the public fields they leave behind. Events are stored both as values and
 * as text under one mutex, and a condition variable wakes a test that waits for them. Window, tray
 * and notification records are written without that lock. A helper at the end builds a command
 * call whose answer arrives through a future.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/app.hpp"
#include "app/shell/responder.hpp"

namespace zorvi::app::testing {

// The application handle without a window: records events and windows, runs main-thread work at once.
class FakeApp final : public shell::App, public std::enable_shared_from_this<FakeApp> {
public:
    shell::AppConfig app_config;
    // Guarded by the mutex, like the texts below. Each emit adds one entry to both lists, so the
    // same index means the same event in either.
    std::vector<std::pair<std::string, nlohmann::json>> events;
    // The payload text of every event as the page receives it, in order.
    std::vector<std::pair<std::string, std::string>> texts;
    // Labels of the windows that exist. A test may add one directly to have a window without
    // calling create_window.
    std::vector<std::string> windows;
    shell::PermissionPolicy policy;
    std::optional<std::filesystem::path> data;
    // The window, tray and notification side, for the desktop commands.
    std::vector<std::string> window_actions;  // "show main", "hide main", "minimize main"
    // When false, ensure_tray fails with no_tray_support and leaves the icons as they are.
    bool tray_supported = true;
    std::map<std::string, shell::TrayIcon> trays;
    // Counts icons whose id was not present. Replacing an icon doesn't raise it, but making one
    // again after remove_tray does.
    int trays_made = 0;
    // Stays -1 until exit is called. That call only stores the code, so the test goes on running.
    int exit_code = -1;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::mutex mutex;
    std::condition_variable emitted;

    const shell::AppConfig& config() const override { return app_config; }
    // Works only while a shared_ptr owns the app; on a plain local object shared_from_this throws.
    std::shared_ptr<App> handle() override { return shared_from_this(); }
    void emit(const std::string& event, shell::PageJson payload) override {
        {
            std::lock_guard lock(mutex);
            // The text has to be taken first, because the next line moves the payload away. It
            // also keeps the members in their own order, which the conversion to nlohmann::json
            // replaces with sorted keys.
            texts.emplace_back(event, payload.dump());
            events.emplace_back(event, nlohmann::json(std::move(payload)));
        }
        emitted.notify_all();
    }
    void emit_text(const std::string& event, std::string payload) override {
        {
            std::lock_guard lock(mutex);
            // Parsed before the text is moved, and with exceptions off: text that isn't JSON is
            // recorded as a discarded value instead of throwing into the caller.
            events.emplace_back(event, nlohmann::json::parse(payload, nullptr, false));
            texts.emplace_back(event, std::move(payload));
        }
        emitted.notify_all();
    }
    // The events so far once there are at least `count`; fewer when the limit passes first.
    std::vector<std::pair<std::string, nlohmann::json>> wait_for_events(std::size_t count) {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so events that have already arrived return at
        // once. Waiting gives the lock up, which lets emit add more.
        emitted.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= count; });
        return events;
    }
    // Runs inside the caller's own thread and returns when the work is done, so the work must not
    // need a lock that the caller is holding.
    void run_on_main(std::function<void()> work) override { work(); }
    shell::Registry& state() override { return registry_; }
    Status notify(const std::string& title, const std::string& body) override {
        notifications.emplace_back(title, body);
        return {};
    }
    std::optional<std::filesystem::path> data_dir() const override { return data; }
    std::filesystem::path temp_dir() const override { return "/tmp"; }
    Status create_window(const shell::WindowConfig& window, shell::PermissionPolicy p) override {
        windows.push_back(window.label);
        policy = std::move(p);
        return {};
    }
    bool has_window(const std::string& label) const override {
        return std::find(windows.begin(), windows.end(), label) != windows.end();
    }
    void show_window(const std::string& label) override { window_actions.push_back("show " + label); }
    void hide_window(const std::string& label) override { window_actions.push_back("hide " + label); }
    void minimize_window(const std::string& label) override { window_actions.push_back("minimize " + label); }
    void exit(int code) override { exit_code = code; }
    Status ensure_tray(shell::TrayIcon icon) override {
        if (!tray_supported) return fail(shell::no_tray_support);
        // Has to come before the insertion, after which the id would be present in any case.
        if (!trays.contains(icon.id)) ++trays_made;
        trays.insert_or_assign(icon.id, std::move(icon));
        return {};
    }
    bool has_tray(const std::string& id) const override { return trays.contains(id); }
    void remove_tray(const std::string& id) override { trays.erase(id); }
    // The three dialogs drop their callbacks without calling them, so nothing that depends on a
    // dialog's result will ever get one from this fake.
    void open_dialog(shell::OpenDialog, std::function<void(std::optional<std::vector<std::string>>)>) override {}
    void save_dialog(shell::SaveDialog, std::function<void(std::optional<std::string>)>) override {}
    void message_dialog(std::string, std::string, std::string, std::function<void()>) override {}

private:
    shell::Registry registry_;
};

// A call whose answer can be waited for, in its members' order.
struct PendingCall {
    shell::CommandCall call;
    std::future<Result<shell::PageJson>> answer;
};

// Ties a responder to a future: whatever is answered through the call shows up in `answer`, from
// whichever thread it comes.
inline PendingCall make_call(std::string name, nlohmann::json payload,
                             std::vector<shell::RepeatedMember> repeated = {}) {
    auto promise = std::make_shared<std::promise<Result<shell::PageJson>>>();
    auto future = promise->get_future();
    // The promise sits behind a shared_ptr because a std::promise can't be copied, and a lambda
    // holding it directly couldn't be either. It takes one answer only; set_value throws on a
    // second.
    shell::Responder responder([promise](Result<shell::PageJson> r) { promise->set_value(std::move(r)); });
    return {shell::CommandCall{std::move(name), std::move(payload), std::move(responder), std::move(repeated)},
            std::move(future)};
}

}  // namespace zorvi::app::testing
