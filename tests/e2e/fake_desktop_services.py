#!/usr/bin/python3
# Small stand-ins for desktop services on a D-Bus bus, for the end-to-end tests (run with
# Debian's /usr/bin/python3, which has python3-dbus and python3-gi):
#
#   fake_desktop_services.py notifications RECORD [markup]
#     owns org.freedesktop.Notifications; each Notify is appended to RECORD as a JSON line
#     {"id", "summary", "body", "actions"}; the method app.tovan.TestNotifications.Invoke(id, key)
#     emits ActionInvoked(id, key) and NotificationClosed(id, 2), as a click would. With "markup"
#     its capabilities include "body-markup" (the body is then read as markup).
#
#   fake_desktop_services.py polkit RECORD ANSWER
#     owns org.freedesktop.PolicyKit1 on the bus it is given (a private "system" bus); each
#     CheckAuthorization is appended to RECORD as {"action", "details", "flags"} and answered
#     with ANSWER: "yes" (authorised), "no" (not authorised) or "dismissed"; "slow" answers every
#     call after 4 s (authorised), "silent" never answers, "error" answers every call with an
#     error.
#
# The bus is the session bus of the environment, or the bus that started the service when D-Bus
# activated it. Once its name is owned it writes {"ready": true} to RECORD. It ends on SIGTERM.
import json
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib


def record(path, value):
    with open(path, 'a', encoding='utf-8') as out:
        out.write(json.dumps(value) + '\n')


class Notifications(dbus.service.Object):
    def __init__(self, bus, path, markup):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.path = path
        self.markup = markup
        self.next_id = 0

    @dbus.service.method('org.freedesktop.Notifications', in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        if replaces_id:
            nid = int(replaces_id)
        else:
            self.next_id += 1
            nid = self.next_id
        record(self.path, {'id': nid, 'app': str(app_name), 'summary': str(summary), 'body': str(body),
                           'actions': [str(a) for a in actions]})
        return dbus.UInt32(nid)

    @dbus.service.method('org.freedesktop.Notifications', in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['actions', 'body', 'body-markup'] if self.markup else ['actions', 'body']

    @dbus.service.method('org.freedesktop.Notifications', in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('fake', 'tovan-tests', '1', '1.2')

    @dbus.service.method('org.freedesktop.Notifications', in_signature='u', out_signature='')
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal('org.freedesktop.Notifications', signature='us')
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal('org.freedesktop.Notifications', signature='uu')
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method('app.tovan.TestNotifications', in_signature='us', out_signature='')
    def Invoke(self, nid, key):
        self.ActionInvoked(nid, key)
        self.NotificationClosed(nid, 2)


class AuthorityFailed(dbus.exceptions.DBusException):
    _dbus_error_name = 'org.freedesktop.PolicyKit1.Error.Failed'


class Authority(dbus.service.Object):
    PROPERTIES = {'BackendName': 'fake', 'BackendVersion': '1', 'BackendFeatures': dbus.UInt32(1)}

    def __init__(self, bus, path, answer):
        super().__init__(bus, '/org/freedesktop/PolicyKit1/Authority')
        self.path = path
        self.answer = answer

    # Answers as the mode says: now, after 4 s, never, or with an error.
    def respond(self, value, ok, err):
        if self.answer == 'silent':
            return
        if self.answer == 'error':
            err(AuthorityFailed('the fake authority fails on purpose'))
        elif self.answer == 'slow':
            GLib.timeout_add(4000, lambda: ok(value) and False)
        else:
            ok(value)

    @dbus.service.method('org.freedesktop.PolicyKit1.Authority', in_signature='(sa{sv})sa{ss}us',
                         out_signature='(bba{ss})', async_callbacks=('ok', 'err'))
    def CheckAuthorization(self, subject, action_id, details, flags, cancellation_id, ok, err):
        record(self.path, {'action': str(action_id), 'details': {str(k): str(v) for k, v in details.items()},
                           'flags': int(flags)})
        result = {}
        if self.answer == 'dismissed':
            result['polkit.dismissed'] = 'true'
        self.respond((self.answer in ('yes', 'slow'), False, dbus.Dictionary(result, signature='ss')), ok, err)

    @dbus.service.method('org.freedesktop.PolicyKit1.Authority', in_signature='s', out_signature='')
    def CancelCheckAuthorization(self, cancellation_id):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v', async_callbacks=('ok', 'err'))
    def Get(self, interface, name, ok, err):
        self.respond(self.PROPERTIES.get(str(name), ''), ok, err)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}', async_callbacks=('ok', 'err'))
    def GetAll(self, interface, ok, err):
        self.respond(self.PROPERTIES, ok, err)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    kind, path = sys.argv[1], sys.argv[2]
    bus = dbus.StarterBus() if 'DBUS_STARTER_ADDRESS' in os.environ else dbus.SessionBus()
    if kind == 'notifications':
        name = dbus.service.BusName('org.freedesktop.Notifications', bus, do_not_queue=True)
        service = Notifications(bus, path, sys.argv[3:4] == ['markup'])
    elif kind == 'polkit':
        name = dbus.service.BusName('org.freedesktop.PolicyKit1', bus, do_not_queue=True)
        service = Authority(bus, path, sys.argv[3])
    else:
        sys.exit('unknown service ' + kind)
    record(path, {'ready': True})
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    del name, service


if __name__ == '__main__':
    main()
