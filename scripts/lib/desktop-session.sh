#!/usr/bin/env bash
# Runs a command in a desktop session on the virtual display that it is started on (inside
# xvfb-run and dbus-run-session, see scripts/test-desktops):
#
#   desktop-session.sh x11 COMMAND...      the X display as it is
#   desktop-session.sh wayland COMMAND...  a weston compositor on that display (its x11 backend
#                                          gives it a seat, the display's keyboard and pointer),
#                                          with XWayland; programs run as its Wayland clients
#
# Under weston the command gets WAYLAND_DISPLAY, GDK_BACKEND=wayland and XWayland's DISPLAY, and
# TOVAN_TEST_SEAT_DISPLAY names the outer X display, where simulated keys and pointer moves reach
# the compositor's seat. The compositor runs with its debug protocol, so that the tests can read
# where it shows each window (weston-debug scene-graph). XDG_RUNTIME_DIR must be a private folder
# of the user's.
set -euo pipefail
desktop=$1
shift

case "$desktop" in
  x11)
    unset WAYLAND_DISPLAY
    export TOVAN_TEST_DESKTOP=x11
    exec "$@"
    ;;
  wayland) ;;
  *) echo "desktop-session: unknown desktop $desktop (x11 or wayland)" >&2; exit 2 ;;
esac

: "${XDG_RUNTIME_DIR:?desktop-session: XDG_RUNTIME_DIR must name a private folder}"
: "${DISPLAY:?desktop-session: weston needs the X display it runs on}"
work=$(mktemp -d "${TMPDIR:-/tmp}/tovan-weston-XXXXXX")
socket="tovan-wayland-$$"
cat > "$work/weston.ini" <<EOF
[core]
idle-time=0

[shell]
panel-position=none
locking=false
background-color=0xff202020
animation=none
close-animation=none
startup-animation=none
focus-animation=none
EOF

weston_pid=
cleanup() {
  if [ -n "$weston_pid" ]; then
    kill -TERM "$weston_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$weston_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$weston_pid" 2>/dev/null || true
    wait "$weston_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

weston --config="$work/weston.ini" --backend=x11-backend.so --socket="$socket" --xwayland \
  --width=1280 --height=1024 --debug --log="$work/weston.log" >/dev/null 2>&1 &
weston_pid=$!

# The socket appears once weston listens; XWayland's display is named in its log.
xwayland_display=
for _ in $(seq 1 300); do
  if ! kill -0 "$weston_pid" 2>/dev/null; then
    echo "desktop-session: weston ended at start; its log:" >&2
    cat "$work/weston.log" >&2 || true
    exit 1
  fi
  if [ -S "$XDG_RUNTIME_DIR/$socket" ] && [ -z "$xwayland_display" ]; then
    xwayland_display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log" | head -n 1)
  fi
  [ -n "$xwayland_display" ] && break
  sleep 0.1
done
if [ -z "$xwayland_display" ]; then
  echo "desktop-session: weston did not get ready within 30 s; its log:" >&2
  cat "$work/weston.log" >&2 || true
  exit 1
fi

export TOVAN_TEST_DESKTOP=wayland
export TOVAN_TEST_SEAT_DISPLAY=$DISPLAY
# A full path, so that programs given a runtime folder of their own (the tests give each shell
# one) still find the compositor.
export WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$socket
export GDK_BACKEND=wayland
export DISPLAY=$xwayland_display
echo "desktop-session: weston on $WAYLAND_DISPLAY, XWayland on $DISPLAY, seat on $TOVAN_TEST_SEAT_DISPLAY"
status=0
"$@" || status=$?
exit "$status"
