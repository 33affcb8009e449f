#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/app.hpp"
#include "app/shell/config.hpp"
#include "app/shell/responder.hpp"
#include "app/shell/tile_responder.hpp"
#include "util/error.hpp"

namespace zorvi::shell {

// Routes the page's named commands (every name not beginning "plugin:"). Called on the main
// thread. Returns false when it does not know the name; the shell then answers
// "Command {} not found".
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    virtual bool invoke(App& app, CommandCall& call) = 0;
};

// Knows no command at all.
class NoCommands final : public Dispatcher {
public:
    bool invoke(App&, CommandCall&) override { return false; }
};

// Called on the main thread for each request of a registered scheme with the URL's path
// (after the host, without the query). It must return at once and answer through the responder,
// from any thread.
using SchemeHandler = std::function<void(App& app, std::string path, SchemeResponder responder)>;

// Runs once on the main thread after the event loop starts, before any command.
using SetupHook = std::function<Status(App& app)>;

// Called when the user asks to close a window; returning true keeps it open.
using CloseHook = std::function<bool(App& app, const std::string& label)>;

// Test-only switches, read by the program from its environment.
struct ShellOptions {
    // Lets WebKitWebDriver drive the main window; storage is then ephemeral.
    bool automation = false;
};

class Application;

// Collects the registrations before the application is built. Drawing the command channel's
// key happens here, afresh at every start.
class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;

    Builder& register_scheme(std::string scheme, SchemeHandler handler);
    // One of "dialog", "opener", "notification", "clipboard-manager".
    Builder& plugin(std::string name);
    Builder& setup(SetupHook hook);
    Builder& on_close_requested(CloseHook hook);
    Builder& dispatcher(std::shared_ptr<Dispatcher> d);
    Builder& options(ShellOptions o);

    // Opens the display and the web context. Fails without a display.
    Result<Application> build(AppConfig config);

private:
    friend class Application;
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

class Application {
public:
    Application(Application&&) noexcept;
    ~Application();

    // Runs the event loop: the set-up hook first, then until the application ends. Returns the
    // exit status.
    int run();

    // The application handle, for tests and for code that runs before `run`.
    std::shared_ptr<App> handle() const;

    struct Impl;  // the window shell's own; opaque here

private:
    friend class Builder;
    explicit Application(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Tells the user on screen, in a desktop notification, why this start ends; without a
// notification service nothing is shown (the caller logs the reason as well).
void show_start_failure(const std::string& title, const std::string& reason);

// The key and origin of the command channel, for tests of the refusals.
struct ChannelFacts {
    std::string app_origin;  // "zorvi://app"
};
ChannelFacts channel_facts();

}  // namespace zorvi::shell
