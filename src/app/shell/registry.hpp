#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace zorvi::shell {

// The long-lived handles of the back end, one per type. Safe from any thread.
class Registry {
public:
    // Keeps the first value registered for a type: a second registration is discarded and
    // answers false.
    template <class T>
    bool put(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return handles_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The handle registered for T, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(std::type_index(typeid(T)));
        if (it == handles_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> handles_;
};

}  // namespace zorvi::shell
