"""A StatusNotifierWatcher for python3-dbusmock that takes every registration and records it.

As a template its method is there before the first call can arrive: an item that registers the
moment the name appears is not turned away.
"""

import dbus

BUS_NAME = "org.kde.StatusNotifierWatcher"
MAIN_OBJ = "/StatusNotifierWatcher"
MAIN_IFACE = "org.kde.StatusNotifierWatcher"
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethod(MAIN_IFACE, "RegisterStatusNotifierItem", "s", "", "")
    mock.AddProperties(MAIN_IFACE, {"IsStatusNotifierHostRegistered": dbus.Boolean(True)})
