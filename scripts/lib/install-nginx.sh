#!/usr/bin/env bash
# nginx serves only the download benchmarks, so it is installed by them rather than with the
# build's packages, and without starting Debian's own nginx service.
set -euo pipefail
command -v nginx >/dev/null && exit 0
sudo_cmd=()
[ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
made_policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
  made_policy=1
fi
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nginx-light
[ -z "$made_policy" ] || "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d
