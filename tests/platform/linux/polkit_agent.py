#!/usr/bin/python3
# Runs pkttyagent for a process on a pseudo-terminal, like a person at a terminal would:
#   polkit_agent.py PID READY PASSWORD|- [LOOK]
# Once the agent is registered it creates READY; at the "Password:" prompt it types PASSWORD
# (with "-" it types nothing). With LOOK, before it types it looks (for up to 5 s) for a visible
# window whose title begins with LOOK and writes that title to READY.seen, as a person would read
# it on screen while the agent asks. It ends when the agent ends, or after 30 s.
#
# The agent prints its prompt and only then turns echo off with a flush of the input, which
# would throw away a password typed in between; so the terminal runs in packet mode, which
# reports that flush, and the password is typed after it (or 5 s after the prompt without one).
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import time

FLUSHED_INPUT = 0x01  # TIOCPKT_FLUSHREAD

pid_text, ready, password = sys.argv[1], sys.argv[2], sys.argv[3]
look = sys.argv[4] if len(sys.argv) > 4 else ''


def window_titled(prefix):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^' + prefix],
                               capture_output=True, text=True, timeout=5)
        for window in found.stdout.split():
            name = subprocess.run(['xdotool', 'getwindowname', window], capture_output=True, text=True, timeout=5)
            if name.returncode == 0:
                return name.stdout.strip()
        time.sleep(0.1)
    return ''


notify_read, notify_write = os.pipe()
child, terminal = pty.fork()
if child == 0:
    os.dup2(notify_write, 3)
    os.execvp('pkttyagent', ['pkttyagent', '--process', pid_text, '--notify-fd', '3'])
os.close(notify_write)
fcntl.ioctl(terminal, termios.TIOCPKT, struct.pack('i', 1))
deadline = time.monotonic() + 30
# The agent closes its end once it is registered.
while time.monotonic() < deadline:
    readable, _, _ = select.select([notify_read], [], [], 0.1)
    if readable and os.read(notify_read, 64) == b'':
        break
open(ready, 'w').close()
seen = b''
typed = False
flushed = False
prompted_at = None
while time.monotonic() < deadline:
    readable, _, _ = select.select([terminal], [], [], 0.1)
    if readable:
        try:
            packet = os.read(terminal, 1024)
        except OSError:
            break
        if not packet:
            break
        if packet[0] != 0:
            flushed = flushed or bool(packet[0] & FLUSHED_INPUT)
        else:
            seen += packet[1:]
            sys.stderr.write(packet[1:].decode(errors='replace'))
    if prompted_at is None and b'Password:' in seen:
        prompted_at = time.monotonic()
    ready_to_type = prompted_at is not None and (flushed or time.monotonic() - prompted_at > 5)
    if not typed and ready_to_type and password != '-':
        if look:
            with open(ready + '.seen', 'w', encoding='utf-8') as out:
                out.write(window_titled(look))
        os.write(terminal, password.encode() + b'\n')
        typed = True
