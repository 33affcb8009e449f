#pragma once

// The notification callbacks that the set-up hands to the back-end services: each turns a
// notification into an event for the page, and the mesh one also feeds the survey recorder, the
// scripts and the radio position source.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/dispatch/handles.hpp"
#include "app/shell/app.hpp"

namespace zorvi::app {

// A weak reference filled once, after the callback that reads it was made; empty until then and
// again once its target is gone.
template <class T>
class SetOnceSlot {
public:
    // Only the first fill counts.
    void fill(const std::shared_ptr<T>& target) {
        std::lock_guard lock(mutex_);
        if (filled_) return;
        filled_ = true;
        target_ = target;
    }
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return target_.lock();
    }

private:
    mutable std::mutex mutex_;
    bool filled_ = false;
    std::weak_ptr<T> target_;
};

// {"type": kind, "data": data} emitted as `event` ("script", "survey").
survey::Notifier event_notifier(std::weak_ptr<shell::App> app, std::string event);

// The position status emitted unchanged as "position".
Positions::StatusNotifier position_notifier(std::weak_ptr<shell::App> app);

// Starts a task in the background; the caller does not wait.
using Spawner = std::function<void(asio::awaitable<void>)>;
// Starts it on the scheduler.
Spawner scheduler_spawner();

struct MeshForwarding {
    std::weak_ptr<shell::App> app;  // also where Mesh is found, for the open history and the clock
    std::shared_ptr<SetOnceSlot<Surveys>> surveys = std::make_shared<SetOnceSlot<Surveys>>();
    std::shared_ptr<SetOnceSlot<Engine>> engine = std::make_shared<SetOnceSlot<Engine>>();
    std::shared_ptr<Positions> positions;
    Spawner spawn = scheduler_spawner();  // where a message's handlers run
};

// The mesh notification callback: "heard" records a survey sample and is never emitted; "message"
// and "node" reach the scripts; a readable "selfPosition" becomes the radio's fix instead of an
// event; everything else is emitted as "mesh" {type, data}.
mesh::NotificationSink mesh_notifications(MeshForwarding forwarding);

}  // namespace zorvi::app
