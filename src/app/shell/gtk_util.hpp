#pragma once

#include <glib.h>

#include <cassert>
#include <functional>
#include <thread>

namespace zorvi::shell {

// GTK and WebKit are touched only on the thread that built the application.
inline std::thread::id& main_thread_id() {
    static std::thread::id id;
    return id;
}
inline void mark_main_thread() { main_thread_id() = std::this_thread::get_id(); }
inline void assert_main_thread() { assert(std::this_thread::get_id() == main_thread_id()); }

namespace detail {
inline gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
inline void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace detail

// Runs `work` on the main loop: at once when called there, else as soon as the loop is free.
inline void invoke_on_main(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, detail::run_once, new std::function<void()>(std::move(work)),
                               detail::drop);
}

// Runs `work` on a later turn of the main loop, never inside the caller.
inline void invoke_later(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, detail::run_once, new std::function<void()>(std::move(work)), detail::drop);
}

}  // namespace zorvi::shell
