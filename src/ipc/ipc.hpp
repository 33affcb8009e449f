#pragma once

// The control socket, as the window shell uses it.
//
// Start-up, on the main thread, before any window exists (blocks until answered, refused, or
// about three seconds have passed with an accepted but silent connection):
//
//   auto r = ipc::ipc_request(ipc::Request{.show = true});
//   if (auto* a = std::get_if<ipc::Answered>(&r)) {
//       if (a->ok) return 0;  // a desktop instance showed its window
//       log::warn(log::app, "Zorvi is running in headless mode, which holds the radio and the zorvi command");
//   }
//   // NoInstance and IpcError: start normally, log nothing
//
// Set-up, last step; returns at once and serves for the life of the process:
//
//   ipc::IpcRunner runner{
//       .current_session = [radio] { auto s = radio->session(); return s ? *s : nullptr; },  // no waiting
//       .mesh = mesh,
//   };
//   ipc::spawn_ipc_server(ipc::desktop_ipc_handler(
//       [app] { app->run_on_main_thread(show_main_window); },  // must not wait
//       std::move(runner)));

#include "ipc/client.hpp"
#include "ipc/command_line.hpp"
#include "ipc/handler.hpp"
#include "ipc/protocol.hpp"
#include "ipc/reply_queue.hpp"
#include "ipc/server.hpp"
