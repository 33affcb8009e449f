#pragma once

#include <glib-object.h>

#include <cassert>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace zorvi::shell {

// GTK and WebKit are touched only on the thread that built the application.
inline std::thread::id& main_thread_id() {
    static std::thread::id id;
    return id;
}
inline void mark_main_thread() { main_thread_id() = std::this_thread::get_id(); }
inline void assert_main_thread() { assert(std::this_thread::get_id() == main_thread_id()); }

// One counted reference to a GObject, released when the holder goes, so that no path leaks or
// drops it twice. A copy takes a reference of its own.
template <class T>
class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller owns (a `_new` result).
    static GObjectRef adopt(T* object) noexcept { return GObjectRef(object); }
    // Takes a reference of its own to an object someone else owns.
    static GObjectRef share(T* object) noexcept {
        if (object) g_object_ref(object);
        return GObjectRef(object);
    }

    GObjectRef(const GObjectRef& other) noexcept : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectRef& operator=(GObjectRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectRef() {
        if (object_) g_object_unref(object_);
    }

    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit GObjectRef(T* object) noexcept : object_(object) {}
    T* object_ = nullptr;
};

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

// Shares one value among closures that may be dropped on any thread, and destroys it on the main
// thread alone: WebKit finalizes its objects (a page's JavaScript context, a pending reply or
// scheme request) without locks, and the main thread may be handing out the same object meanwhile.
template <class T, class... Args>
std::shared_ptr<T> make_main_owned(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* value) {
        if (std::this_thread::get_id() == main_thread_id())
            delete value;
        else
            invoke_later([value] { delete value; });
    });
}

}  // namespace zorvi::shell
