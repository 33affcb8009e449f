#pragma once

#include <memory>

#include "app/dispatch/handles.hpp"
#include "app/shell/app.hpp"
#include "radio/target.hpp"
#include "session/supervisor.hpp"

namespace zorvi::app {

// How every connection is tied to the rest of the program, put together once in the set-up:
// - the session's status and events reach the page as "radio" events, its received messages the
//   mesh task, which is started beside each session;
// - a ready serial connection remembers its board in the data directory;
// - when a connection is over, the open history closes its listening period and the serial port
//   goes back to the device list.
// A connect only starts what is wired here.
class ConnectionWiring {
public:
    // `mesh` may be null: sessions then run without a mesh task.
    ConnectionWiring(std::shared_ptr<shell::App> app, std::shared_ptr<Radio> radio,
                     std::shared_ptr<Discovery> discovery, std::shared_ptr<Mesh> mesh);

    // The hooks of one connect to `target`.
    session::ConnectHooks hooks(const radio::Target& target) const;

private:
    // Weak: the wiring sits in the application's own registry.
    std::weak_ptr<shell::App> app_;
    std::shared_ptr<Radio> radio_;
    std::shared_ptr<Discovery> discovery_;
    std::shared_ptr<Mesh> mesh_;
};

// Registers the wiring over the registered Radio, Discovery and (if there is one) Mesh; fails
// when Radio or Discovery is not registered.
Status wire_connections(shell::App& app);

}  // namespace zorvi::app
