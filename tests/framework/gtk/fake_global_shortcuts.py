#!/usr/bin/python3
# A desktop's global-shortcut service as xdg-desktop-portal's frontend reaches it, for the tests
# (run with Debian's /usr/bin/python3, which has python3-dbus and python3-gi):
#
#   fake_global_shortcuts.py RECORD [MODE]
#     owns org.freedesktop.impl.portal.Test on the session bus and implements
#     org.freedesktop.impl.portal.GlobalShortcuts at /org/freedesktop/portal/desktop. Each call
#     is appended to RECORD as a JSON line ({"call": "CreateSession"|"BindShortcuts"|"Close", ...}).
#     MODE says how BindShortcuts answers:
#       bind     binds every shortcut to its preferred trigger (the default);
#       silent   never answers;
#       cancel   answers that the user cancelled (response 1);
#       none     binds nothing (an empty list);
#     app.tovan.TestShortcuts.SetMode(s) changes it.
#
# Test controls on app.tovan.TestShortcuts at the same path, acting on the last session that
# bound the shortcut ID:
#   Press(s id), Release(s id)      emit Activated and Deactivated, as the keys would;
#   Change(s id, s trigger)         emits ShortcutsChanged with the new trigger description, as the
#                                   desktop's own settings dialog does;
#   Sessions() -> as                the sessions that are open.
#
# Once its name is owned it writes {"ready": true} to RECORD. It ends on SIGTERM.
import json
import signal
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IMPL = 'org.freedesktop.impl.portal.GlobalShortcuts'
SESSION = 'org.freedesktop.impl.portal.Session'
TEST = 'app.tovan.TestShortcuts'
PATH = '/org/freedesktop/portal/desktop'


def record(path, value):
    with open(path, 'a', encoding='utf-8') as out:
        out.write(json.dumps(value) + '\n')


class Session(dbus.service.Object):
    def __init__(self, bus, path, backend):
        super().__init__(bus, path)
        self.path = path
        self.backend = backend
        self.shortcuts = {}  # id -> trigger description

    @dbus.service.method(SESSION, in_signature='', out_signature='')
    def Close(self):
        record(self.backend.record_path, {'call': 'Close', 'session': self.path})
        self.backend.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature='a{sv}')
    def Closed(self, details):
        pass


class Backend(dbus.service.Object):
    def __init__(self, bus, record_path, mode):
        super().__init__(bus, PATH)
        self.bus = bus
        self.record_path = record_path
        self.mode = mode
        self.sessions = {}
        self.held = []  # answers never given, kept so that their calls stay open

    @dbus.service.method(IMPL, in_signature='oosa{sv}', out_signature='ua{sv}')
    def CreateSession(self, handle, session_handle, app_id, options):
        record(self.record_path, {'call': 'CreateSession', 'session': str(session_handle), 'app_id': str(app_id)})
        self.sessions[str(session_handle)] = Session(self.bus, str(session_handle), self)
        return dbus.UInt32(0), dbus.Dictionary({}, signature='sv')

    @dbus.service.method(IMPL, in_signature='ooa(sa{sv})sa{sv}', out_signature='ua{sv}',
                         async_callbacks=('answer', 'error'))
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options, answer, error):
        wanted = [{'id': str(sid), 'description': str(opts.get('description', '')),
                   'preferred_trigger': str(opts.get('preferred_trigger', ''))} for sid, opts in shortcuts]
        record(self.record_path, {'call': 'BindShortcuts', 'session': str(session_handle), 'shortcuts': wanted,
                                  'mode': self.mode})
        session = self.sessions.get(str(session_handle))
        if self.mode == 'silent':
            self.held.append((answer, error))
            return
        if self.mode == 'cancel' or session is None:
            answer(dbus.UInt32(1), dbus.Dictionary({}, signature='sv'))
            return
        bound = []
        if self.mode == 'bind':
            for item in wanted:
                session.shortcuts[item['id']] = item['preferred_trigger']
                bound.append(self.described(item['id'], item['description'], item['preferred_trigger']))
        answer(dbus.UInt32(0), dbus.Dictionary({'shortcuts': dbus.Array(bound, signature='(sa{sv})')},
                                               signature='sv'))

    @dbus.service.method(IMPL, in_signature='oo', out_signature='ua{sv}')
    def ListShortcuts(self, handle, session_handle):
        session = self.sessions.get(str(session_handle))
        listed = [self.described(sid, '', trigger) for sid, trigger in (session.shortcuts.items() if session else [])]
        return dbus.UInt32(0), dbus.Dictionary({'shortcuts': dbus.Array(listed, signature='(sa{sv})')},
                                               signature='sv')

    @staticmethod
    def described(sid, description, trigger):
        return dbus.Struct((sid, dbus.Dictionary({'description': description, 'trigger_description': trigger},
                                                 signature='sv')), signature='sa{sv}')

    @dbus.service.signal(IMPL, signature='osta{sv}')
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature='osta{sv}')
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature='oa(sa{sv})')
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    def session_binding(self, sid):
        for path in reversed(list(self.sessions)):
            if sid in self.sessions[path].shortcuts:
                return path
        raise dbus.exceptions.DBusException('no session binds ' + sid, name='app.tovan.Error.NotBound')

    @staticmethod
    def now():
        return dbus.UInt64(int(time.monotonic() * 1000))

    @dbus.service.method(TEST, in_signature='s', out_signature='')
    def Press(self, sid):
        self.Activated(dbus.ObjectPath(self.session_binding(sid)), sid, self.now(), dbus.Dictionary({}, signature='sv'))

    @dbus.service.method(TEST, in_signature='s', out_signature='')
    def Release(self, sid):
        self.Deactivated(dbus.ObjectPath(self.session_binding(sid)), sid, self.now(),
                         dbus.Dictionary({}, signature='sv'))

    @dbus.service.method(TEST, in_signature='ss', out_signature='')
    def Change(self, sid, trigger):
        path = self.session_binding(sid)
        self.sessions[path].shortcuts[sid] = trigger
        self.ShortcutsChanged(dbus.ObjectPath(path),
                              dbus.Array([self.described(sid, '', trigger)], signature='(sa{sv})'))

    @dbus.service.method(TEST, in_signature='s', out_signature='')
    def SetMode(self, mode):
        self.mode = str(mode)

    @dbus.service.method(TEST, in_signature='', out_signature='as')
    def Sessions(self):
        return dbus.Array(list(self.sessions), signature='s')


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    record_path = sys.argv[1]
    backend = Backend(bus, record_path, sys.argv[2] if len(sys.argv) > 2 else 'bind')
    name = dbus.service.BusName('org.freedesktop.impl.portal.Test', bus)
    record(record_path, {'ready': True})
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    del name, backend


main()
