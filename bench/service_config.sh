#!/usr/bin/env bash
# quilmemd's re-read of its configuration after every connection: the round trip of an unknown
# command (answered at once) with a configuration of 32 recipes against one with none (goal: at most
# 1.5 times as long), and with 128 sections, of which the service takes 32. The file is replaced
# between blocks and measured both within 2 s of the change and later (see bench/config_bench.cpp).
# Runs the service and the module stand-in in a private mount namespace with fresh /run, /dev, /mnt,
# /var/lib and /etc/modprobe.d, so the machine is not touched.
#
# Usage (as root): bench/service_config.sh [build folder] [rounds] [blocks]   (default: build, 2000, 5)
# QUILMEMD=<program> measures another quilmemd (an older build, say) with the same load.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
rounds=${2:-2000}
blocks=${3:-5}
if [ "$(id -u)" -ne 0 ]; then
    echo "service_config.sh: run as root" >&2
    exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target quilmemd quilmem-module config_bench >/dev/null
quilmemd=$(realpath "${QUILMEMD:-$build/bin/quilmemd}")

exec unshare --mount --propagation private env BIN="$build/bin" QUILMEMD="$quilmemd" ROUNDS="$rounds" BLOCKS="$blocks" bash -euo pipefail -c '
for dir in /run /mnt /var/lib /etc/modprobe.d /dev; do mount -t tmpfs -o mode=0755 bench "$dir"; done
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/fuse c 10 229
mkdir -p /var/lib/quilmemd /var/lib/quil-bench
echo "install quilmem $BIN/quilmem-module load" >/etc/modprobe.d/quilmem.conf
conf=/run/bench-quilmem.conf
printf "[global]\nadmin_only = no\n" >"$conf"

"$QUILMEMD" -c "$conf" >/run/bench-quilmemd.log 2>&1 &
service=$!
# Neither the service nor the stand-in it loaded outlives the bench.
stop() {
    kill -TERM "$service" 2>/dev/null && wait "$service" || true
    [ -s /run/quilmem-module/pid ] && kill -KILL "$(cat /run/quilmem-module/pid)" 2>/dev/null || true
}
trap stop EXIT
for _ in $(seq 300); do grep -q "ready" /run/bench-quilmemd.log && break; sleep 0.1; done
grep -q "ready" /run/bench-quilmemd.log || { cat /run/bench-quilmemd.log >&2; exit 1; }

status=0
"$BIN/config_bench" "$conf" "$ROUNDS" "$BLOCKS" || status=$?
exit "$status"
'
