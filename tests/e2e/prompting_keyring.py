#!/usr/bin/python3
"""A stand-in Secret Service whose keyring is locked and whose unlock prompt never answers.

Owns org.freedesktop.secrets on the session bus. Every item is locked; unlocking it, or storing
a secret, asks for a prompt that is shown ("prompted" is printed) but never completes unless it
is dismissed, as when nobody types the keyring password. Prints "ready" once it owns the name; runs until killed.
"""

import sys

import dbus
import dbus.exceptions
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
PROMPT = "org.freedesktop.Secret.Prompt"
COLLECTION = "org.freedesktop.Secret.Collection"
PROPERTIES = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
LOGIN = ROOT + "/collection/login"
ITEM = LOGIN + "/1"
PROMPT_PATH = ROOT + "/prompt/1"


def say(text):
    print(text, flush=True)


class Prompt(dbus.service.Object):
    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, window_id):
        say("prompted")  # and no Completed signal ever follows

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        # A client that stops waiting dismisses the prompt, and is told so.
        self.Completed(True, dbus.Array([], signature="o", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Collection(dbus.service.Object):
    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        return dbus.ObjectPath("/"), dbus.ObjectPath(PROMPT_PATH)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Items": dbus.Array([dbus.ObjectPath(ITEM)], signature="o"), "Label": "Login",
                "Locked": True, "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}


class Service(dbus.service.Object):
    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, data):
        # Only "plain": the client then sends secrets unencrypted over the private bus.
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("only plain sessions", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/1")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        return dbus.Array([], signature="o"), dbus.Array([dbus.ObjectPath(ITEM)], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT_PATH)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        return dbus.Dictionary({}, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(LOGIN)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Collections": dbus.Array([dbus.ObjectPath(LOGIN)], signature="o")}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    objects = [Service(bus, ROOT), Collection(bus, LOGIN), Prompt(bus, PROMPT_PATH)]  # noqa: F841
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)  # noqa: F841
    say("ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
