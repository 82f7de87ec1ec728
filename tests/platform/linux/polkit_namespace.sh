#!/bin/sh
# Runs one scenario of the polkit integration test in a private mount namespace, so that the
# machine's own files stay untouched: a tmpfs on /run/dbus with a system bus of its own (which
# starts polkitd on demand), the application's action beside the installed ones, and a test
# user with a password in private copies of the account files. Must run as root, under
# `unshare -m --propagation private`.
#   polkit_namespace.sh WORK POLICY PROBE AGENT SCENARIO
# SCENARIO: no-bus | method | right | wrong | withdrawn | reason. Prints the probe's answer last.
# PROBE and AGENT must be readable by the test user (the test copies them out of the checkout).
# The reason scenario runs the probe on a display of its own and prints, before the answer,
# "seen: <window title>" for the window the agent found on screen while it asked, and "after:
# <count>" for the windows of that kind left once the check had ended.
set -eu
work=$1 policy=$2 probe=$3 agent=$4 scenario=$5
user_id=4242
as_user() { setpriv --reuid $user_id --regid $user_id --clear-groups "$@"; }

mount -t tmpfs tmpfs /run/dbus
mkdir -p "$work/actions" "$work/home"
chown $user_id:$user_id "$work" "$work/home"
if [ "$scenario" = no-bus ]; then
  as_user "$probe" method
  exit 0
fi
cp /usr/share/polkit-1/actions/* "$work/actions/"
cp "$policy" "$work/actions/"
mount --bind "$work/actions" /usr/share/polkit-1/actions
for f in passwd group shadow; do cp /etc/$f "$work/$f"; done
echo "tovantest:x:$user_id:$user_id::$work/home:/bin/sh" >> "$work/passwd"
echo "tovantest:x:$user_id:" >> "$work/group"
echo "tovantest:$(openssl passwd -6 right-password):19000:0:99999:7:::" >> "$work/shadow"
for f in passwd group shadow; do mount --bind "$work/$f" /etc/$f; done
dbus-daemon --system --fork --nopidfile

note="Tovan is trying to confirm"
look=
case $scenario in
  method) as_user "$probe" method; exit 0 ;;
  right) password=right-password; cancel= ;;
  wrong) password=wrong-password; cancel= ;;
  withdrawn) password=-; cancel=1500 ;;
  reason) password=right-password; cancel=; look=$note ;;
esac
ready="$work/ready"
if [ -n "$look" ]; then
  Xvfb -displayfd 9 -ac -nolisten tcp -screen 0 1024x768x24 9> "$work/display" 2> "$work/xvfb.log" &
  xvfb_pid=$!
  i=0
  while [ ! -s "$work/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  export DISPLAY=":$(cat "$work/display")" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory HOME="$work/home"
fi
as_user "$probe" check "confirm “Ship it”" "$ready" $cancel > "$work/answer" &
probe_pid=$!
i=0
while [ ! -s "$ready.pid" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
as_user /usr/bin/python3 "$agent" "$(cat "$ready.pid")" "$ready" "$password" "$look" 2> "$work/agent.log" &
agent_pid=$!
if [ -n "$look" ]; then
  # The check has ended once the probe answers; it then waits for ready.done.
  i=0
  while [ ! -s "$work/answer" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  sleep 0.5
  echo "seen: $(cat "$ready.seen" 2> /dev/null)"
  echo "after: $(xdotool search --onlyvisible --name "^$note" 2> /dev/null | wc -l)"
  touch "$ready.done"
fi
wait $probe_pid || true
kill $agent_pid 2>/dev/null || true
[ -n "$look" ] && kill $xvfb_pid 2>/dev/null || true
cat "$work/answer"
