#pragma once

// A real script engine for the command tests, following a radio that never connects.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/dispatch/handles.hpp"

namespace zorvi::app::testing {

inline std::shared_ptr<Engine> idle_engine(std::shared_ptr<Mesh> mesh = nullptr, script::Notifier notifier = {}) {
    return Engine::make(std::move(mesh), Radio().follow_session(), std::move(notifier));
}

inline script::ScriptDef script_def(std::string id, std::string source, std::optional<bool> background = std::nullopt) {
    script::ScriptDef def;
    def.id = std::move(id);
    def.source = std::move(source);
    def.background = background;
    return def;
}

// Puts the scripts in the engine's list and starts each one without its startup lines.
inline void listen_to(Engine& engine, std::vector<script::ScriptDef> scripts) {
    engine.put_scripts(scripts);
    for (const auto& s : scripts) {
        auto started = engine.start_script(s.id, false);
        ASSERT_TRUE(started) << s.id << ": " << started.error().message();
    }
}

}  // namespace zorvi::app::testing
