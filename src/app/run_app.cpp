#include "app/run_app.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "app/app_config.hpp"
#include "app/dispatch/desktop.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/instance_lock.hpp"
#include "app/probe.hpp"
#include "app/setup.hpp"
#include "app/start_up.hpp"
#include "app/shell/paths.hpp"
#include "app/shell/shell.hpp"
#include "app/tiles.hpp"
#include "ipc/server.hpp"
#include "logging/log.hpp"
#include "mesh/mesh.hpp"
#include "store/store.hpp"

namespace zorvi::app {
namespace {

constexpr std::size_t config_stack_bytes = 8 * 1024 * 1024;

// Test-only: lets WebKitWebDriver drive the window.
constexpr const char* automation_variable = "ZORVI_AUTOMATION";

bool automation_requested() {
    const char* v = std::getenv(automation_variable);
    return v && std::strcmp(v, "1") == 0;
}

// Builds the configuration on a thread of its own with an 8 MiB stack, and waits for it.
shell::AppConfig build_config() {
    struct Job {
        std::optional<shell::AppConfig> config;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, config_stack_bytes);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            try {
                j->config = generated_context();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "The application configuration cannot be created: %s\n", e.what());
                std::exit(101);
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    return std::move(*job.config);
}

// Why this start ends, in the log and on screen.
int cannot_start(const std::string& reason) {
    log::error(log::app, "Zorvi can't start: {}", reason);
    shell::show_start_failure("Zorvi can't start", reason);
    return 1;
}

}  // namespace

int run_app() {
    log::init_from_env();

    auto folder = data_folder(shell::process_env());
    if (!folder) return cannot_start(folder.error().message());
    // Before anything in the data folder is opened: only the start holding the lock goes on.
    auto lock = InstanceLock::open(*folder);
    if (!lock) return cannot_start(lock.error().message());
    if (!lock->try_take()) {
        if (auto status = hand_over(*lock)) {
            if (*status != 0) return cannot_start(hand_over_failure_text(*folder));
            return 0;
        }
    }

    auto probe = probe_running_instance();
    if (probe.kind == ProbeOutcome::Kind::answered) {
        if (probe.ok) return 0;
        log::warn(log::app, "Zorvi is running in headless mode, which holds the radio and the zorvi command");
    }

    // Bound before the window, so that a second start finds it as soon as possible.
    auto control_socket = control_socket_or_none(ipc::socket_path());

    shell::Builder builder;
    builder.options({.automation = automation_requested()})
        .register_scheme("tiles", tiles_handler)
        .plugin("dialog")
        .plugin("opener")
        .plugin("notification")
        .plugin("clipboard-manager")
        .setup([socket = control_socket](shell::App& app) { return setup_app_serving(app, socket); })
        .on_close_requested([served = control_socket != nullptr](shell::App& app, const std::string& label) {
            return on_main_window_close(app, label, served);
        })
        .dispatcher(std::make_shared<dispatch::CommandDispatcher>());

    auto config = build_config();
    auto app = builder.build(std::move(config));
    if (!app) {
        std::fprintf(stderr, "error while running Zorvi: %s\n", app.error().message().c_str());
        return 101;
    }
    int code = app->run();
    // Changes since the last periodic save would otherwise go with the process.
    if (auto mesh = app->handle()->state().get<mesh::Mesh>()) {
        if (auto history = mesh->history()) {
            if (auto saved = history->save(); !saved)
                log::warn(log::store, "couldn't save history: {}", saved.error().describe());
        }
    }
    return code;
}

}  // namespace zorvi::app
