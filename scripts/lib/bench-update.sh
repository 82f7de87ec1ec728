#!/usr/bin/env bash
# The update download benchmark: makes a 60 MB package signed with a throw-away minisign key in
# both signature forms, a throw-away certificate authority for 127.0.0.1, serves the package
# with nginx (sendfile) on a loopback port, and runs bench_update_download against it.
#
#   bench-update.sh BENCH_PROGRAM WORK_FOLDER [bench_update_download arguments]
set -euo pipefail
program=$1 work=$2
shift 2

"$(dirname "${BASH_SOURCE[0]}")/install-nginx.sh"

rm -rf "$work"
mkdir -p "$work/www" "$work/tmp"
cd "$work"
package=tovan-0.1.13-linux-x86_64.tar.gz
head -c 60000000 /dev/urandom > "www/$package"
minisign -G -W -f -p release.pub -s release.key >/dev/null
comment=$(printf 'timestamp:%s\tfile:%s\tversion:0.1.13' "$(date +%s)" "$package")
minisign -S -s release.key -m "www/$package" -x prehashed.minisig -t "$comment" >/dev/null
minisign -S -l -s release.key -m "www/$package" -x legacy.minisig -t "$comment" >/dev/null

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj "/CN=Tovan bench CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj /CN=127.0.0.1 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > nginx.conf <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true' EXIT
url="https://127.0.0.1:$port/$package"
for _ in $(seq 50); do
  curl -sS --cacert ca.pem -o /dev/null --max-time 5 -r 0-0 "$url" 2>/dev/null && break
  sleep 0.1
done

"$program" --url "$url" --ca ca.pem --pubkey release.pub --version 0.1.13 \
  --signature prehashed=prehashed.minisig --signature legacy=legacy.minisig --curl-out "$work/curl.out" "$@"
