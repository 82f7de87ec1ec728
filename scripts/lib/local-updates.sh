#!/usr/bin/env bash
# Lets a person try the whole update road against a local server: installs the debug build (the
# only kind whose updater the test variables can redirect) with the prefix FOLDER/opt/tovan (the
# application in its lib/tovan, which an update replaces), makes the next
# release from a copy of it whose program names the next patch version, signs it with a
# throw-away key, serves it over HTTPS on 127.0.0.1 with a throw-away certificate authority, and
# starts the installed program pointed at that server. The Studio page's update controls then
# check, download and install; the program restarts into the new version.
#
#   local-updates.sh BUILD_FOLDER FOLDER NODE [tovan arguments]
#
# The server stops when the program ends. Running it again starts afresh from the old version.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$1 work=$2 node=$3
shift 3

grep -q '^TOVAN_UPDATE_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" ||
  { echo "local-updates: $build was configured without TOVAN_UPDATE_TEST_HOOKS" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/served"
cmake --install "$build" --prefix "$work/opt/tovan" >/dev/null
cmake --install "$build" --prefix "$work/staged" >/dev/null
version=$(sed -n 's/^project(tovan VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
next=$(python3 - "$work/staged/lib/tovan/bin/tovan" "$version" <<'PY'
import sys
path, version = sys.argv[1], sys.argv[2]
major, minor, patch = version.split('.')
newer = f'{major}.{minor}.{int(patch) + 1}'
if len(newer) != len(version):
    sys.exit(f'local-updates: {newer} is longer than {version}; pick the next version by hand')
data = open(path, 'rb').read()
old, new = b'\0' + version.encode() + b'\0', b'\0' + newer.encode() + b'\0'
# The program holds its version text exactly once; the copy names the next version in its place.
if data.count(old) != 1 or new in data:
    sys.exit(f'local-updates: {path} does not hold its version text exactly once')
open(path, 'wb').write(data.replace(old, new))
print(newer)
PY
)

cd "$work"
minisign -G -W -f -p release.pub -s release.key >/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj "/CN=Tovan local update CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj /CN=127.0.0.1 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null

"$node" "$root/tests/framework/linux_updater/https_test_server.mjs" server.pem server.key "$work/served" "$work/port" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "local-updates: the update server did not start" >&2; exit 1; }
port=$(cat "$work/port")
package=tovan-$next-linux-x86_64.tar.gz
"$root/scripts/release" --tree "$work/staged" --version "$next" --key release.key \
  --url "https://127.0.0.1:$port/files/$package" --out "$work/served" >/dev/null
echo "local-updates: $work/opt/tovan runs $version; https://127.0.0.1:$port/files/latest.json offers $next"

export TOVAN_TEST_UPDATE_ENDPOINT="https://127.0.0.1:$port/files/latest.json"
TOVAN_TEST_UPDATE_PUBLIC_KEY=$(base64 -w0 release.pub)
export TOVAN_TEST_UPDATE_PUBLIC_KEY
export TOVAN_TEST_UPDATE_CA_FILE="$work/ca.pem"
status=0
"$work/opt/tovan/bin/tovan" "$@" || status=$?
exit "$status"
