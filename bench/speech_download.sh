#!/usr/bin/env bash
# The speech download against curl -o from the same loopback HTTPS server (nginx with sendfile,
# a certificate from a test authority), alternating. Rates are whole-process wall times (start to
# exit, connection and TLS included); peak memory is /usr/bin/time's maximum resident size. Usage: speech_download.sh BENCH_PROGRAM [SIZE_MB] [ROUNDS]
set -euo pipefail
"$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/install-nginx.sh"
program=$(realpath "$1")
size_mb=${2:-190}
rounds=${3:-5}

work=$(mktemp -d /tmp/tovan-bench-download-XXXXXX)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir -p www logs tmp out
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=BenchCA -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1' > ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out server.pem 2>/dev/null
head -c "$((size_mb * 1000 * 1000))" /dev/urandom > www/model.bin
size=$(stat -c %s www/model.bin)
digest=$(sha256sum www/model.bin | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > nginx.conf <<CONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" 2>>logs/error.log &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert ca.pem "https://127.0.0.1:$port/model.bin" -r 0-0 && break
  sleep 0.1
done
url="https://127.0.0.1:$port/model.bin"
echo "file: $size bytes from $url (nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*\///'), sendfile on), $rounds alternating rounds"
curl_rates=(); ours_rates=(); ours_growth=(); curl_peak=(); ours_peak=()
# Wall seconds of the command, its peak resident size in kB in $peak, its output in $said.
timed() {
  local start end
  start=$(date +%s%N)
  said=$(/usr/bin/time -o "$work/time.out" -f '%M' "$@")
  end=$(date +%s%N)
  peak=$(tail -n1 "$work/time.out")
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
}
rate_of() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.1f", s / 1e6 / t }'; }
for round in $(seq "$rounds"); do
  rm -f out/*
  timed curl -s --cacert ca.pem -o out/curl.bin "$url"
  curl_rates+=("$(rate_of "$seconds")"); curl_peak+=("$peak")
  rm -f out/*
  timed "$program" "$url" "$digest" "$size" ca.pem out/model.bin
  read -r _ own_rate before_kb hwm_kb <<<"$said"
  ours_rates+=("$(rate_of "$seconds")"); ours_peak+=("$peak"); ours_growth+=("$((hwm_kb - before_kb))")
  echo "round $round: curl ${curl_rates[-1]} MB/s (peak ${curl_peak[-1]} kB); tovan ${ours_rates[-1]} MB/s," \
       "digest checked (peak $peak kB, growth over the download $((hwm_kb - before_kb)) kB; the download alone $own_rate MB/s)"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
c=$(median "${curl_rates[@]}"); o=$(median "${ours_rates[@]}"); g=$(median "${ours_growth[@]}")
echo "median: curl $c MB/s, tovan $o MB/s, ratio $(awk -v o="$o" -v c="$c" 'BEGIN { printf "%.2f", o / c }'), memory growth $g kB"
