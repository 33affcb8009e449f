#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_bluez.hpp"
#include "support/needs.hpp"

namespace zorvi::sim {

// The system bus of a test binary: a dbus-daemon of its own for the whole run, reached through
// DBUS_SYSTEM_BUS_ADDRESS, so that nothing reaches the machine's BlueZ.
inline PrivateBus* system_bus = nullptr;

class SystemBusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        system_bus = new PrivateBus;
        if (!system_bus->address().empty()) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address().c_str(), 1);
    }
    void TearDown() override {
        delete system_bus;
        system_bus = nullptr;
    }
};

[[maybe_unused]] inline auto* const system_bus_environment =
    ::testing::AddGlobalTestEnvironment(new SystemBusEnvironment);

}  // namespace zorvi::sim

#define NEEDS_SYSTEM_BUS()                                                                             \
    do {                                                                                               \
        if (::zorvi::sim::system_bus->address().empty())                                               \
            ZORVI_MISSING("dbus-daemon did not start a private system bus");                           \
    } while (false)
