#!/usr/bin/python3
# A settings portal on the session bus for the theme tests (run with Debian's /usr/bin/python3,
# which has python3-dbus and python3-gi):
#
#   fake_settings_portal.py SCHEME [old]
#     owns org.freedesktop.portal.Desktop and answers org.freedesktop.appearance color-scheme
#     (starting at SCHEME) through ReadOne and Read, or with "old" through Read alone, as
#     portals before ReadOne did; app.tovan.TestPortal.SetColorScheme(u) changes it and emits
#     SettingChanged, as a desktop does when the user switches.
#
# It ends on SIGTERM.
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SETTINGS = 'org.freedesktop.portal.Settings'
APPEARANCE = 'org.freedesktop.appearance'


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme, old):
        super().__init__(bus, '/org/freedesktop/portal/desktop')
        self.scheme = dbus.UInt32(scheme)
        self.old = old

    def value(self, namespace, key):
        if namespace != APPEARANCE or key != 'color-scheme':
            raise dbus.exceptions.DBusException('no such setting',
                                                name='org.freedesktop.portal.Error.NotFound')
        return self.scheme

    @dbus.service.method(SETTINGS, in_signature='ss', out_signature='v')
    def ReadOne(self, namespace, key):
        if self.old:
            raise dbus.exceptions.DBusException('no ReadOne', name='org.freedesktop.DBus.Error.UnknownMethod')
        return self.value(namespace, key)

    @dbus.service.method(SETTINGS, in_signature='ss', out_signature='v')
    def Read(self, namespace, key):
        # Read wraps the value in one more variant.
        return dbus.UInt32(self.value(namespace, key), variant_level=2)

    @dbus.service.signal(SETTINGS, signature='ssv')
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method('app.tovan.TestPortal', in_signature='u', out_signature='')
    def SetColorScheme(self, scheme):
        self.scheme = dbus.UInt32(scheme)
        self.SettingChanged(APPEARANCE, 'color-scheme', self.scheme)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, int(sys.argv[1]), sys.argv[2:] == ['old'])
    name = dbus.service.BusName('org.freedesktop.portal.Desktop', bus)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    del name, portal


main()
