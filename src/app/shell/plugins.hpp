/*
 * Declares the class that answers the page's plug-in calls: a command and its JSON arguments go
 * in, and the answer travels back through a Responder. Three dialog methods take a parent window
 * and hand their result to a callback.
 */
#pragma once

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/app.hpp"
#include "app/shell/responder.hpp"

namespace zorvi::shell {

// The four plug-ins the page reaches as "plugin:NAME|COMMAND": file and message dialogs, the
// opener, desktop notifications and clipboard text.
class Plugins {
public:
    Plugins(App& app, std::set<std::string> registered, std::set<std::string> allowed)
        : app_(app), registered_(std::move(registered)), allowed_(std::move(allowed)) {}

    void invoke(const std::string& cmd, const nlohmann::json& args, const Responder& responder);

    // The optional keeps a missing result apart from a list of paths, even an empty one.
    void open_dialog(GtkWindow* parent, OpenDialog o, std::function<void(std::optional<std::vector<std::string>>)> done);
    void save_dialog(GtkWindow* parent, SaveDialog o, std::function<void(std::optional<std::string>)> done);
    void message_dialog(GtkWindow* parent, std::string title, std::string message, std::string kind,
                        std::function<void()> done);

private:
    // Held by reference, so the App must outlive this object.
    App& app_;
    std::set<std::string> registered_;
    std::set<std::string> allowed_;
};

}  // namespace zorvi::shell
