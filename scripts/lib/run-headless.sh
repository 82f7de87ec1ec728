#!/usr/bin/env bash
# Runs tovan on the virtual display that scripts/run made, waits until the Studio answers on its
# port and the page had time to draw, saves a screenshot of the screen, then asks tovan to quit
# (which stops the Studio).
set -uo pipefail
tovan=$1 shot=$2
shift 2
port=${QMP_DESKTOP_SHELL_PORT:-4317}

"$tovan" "$@" &
pid=$!
for _ in $(seq 1 120); do
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; echo "run: tovan ended early (status $?)"; exit 1; }
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break
  sleep 0.5
done
sleep 3
import -window root "$shot"
echo "run: screenshot saved to $shot"
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
