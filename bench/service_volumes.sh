#!/usr/bin/env bash
# quilmemd with 32 live volumes: the round trip of CMD_LIST against an unknown command (answered at
# once, goal: LIST at most 3 times as long), and the service's resident size (goal: at most 8 MiB)
# next to a do-nothing process (sleep) measured in the same run. Runs the service and the module
# stand-in in a private mount namespace with fresh /run, /dev, /mnt, /var/lib and /etc/modprobe.d, so
# the machine is not touched.
#
# Usage (as root): bench/service_volumes.sh [build folder] [rounds]   (default: build, 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
rounds=${2:-2000}
if [ "$(id -u)" -ne 0 ]; then
    echo "service_volumes.sh: run as root" >&2
    exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target quilmemd quilmem-module volume_bench >/dev/null

exec unshare --mount --propagation private env BIN="$build/bin" ROUNDS="$rounds" bash -euo pipefail -c '
for dir in /run /mnt /var/lib /etc/modprobe.d /dev; do mount -t tmpfs -o mode=0755 bench "$dir"; done
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/fuse c 10 229
mkdir -p /var/lib/quilmemd /var/lib/quil-bench
echo "install quilmem $BIN/quilmem-module load" >/etc/modprobe.d/quilmem.conf
# A stand-in left running would keep the memory of its volumes in a namespace nobody can reach.
trap "[ -s /run/quilmem-module/pid ] && kill -KILL \$(cat /run/quilmem-module/pid) 2>/dev/null; true" EXIT

conf=/run/bench-quilmem.conf
printf "[global]\nadmin_only = no\n" >"$conf"
for i in $(seq -w 0 31); do
    printf "\n[/mnt/quil/bench%s]\nsize = 64m\ncompress = fast\nfolders = docs,cache/tmp\nimage = /var/lib/quil-bench/bench%s.qli\nautosave = 300\nmountable = no\n" "$i" "$i" >>"$conf"
done

"$BIN/quilmemd" -c "$conf" >/run/bench-quilmemd.log 2>&1 &
service=$!
for _ in $(seq 300); do grep -q "ready" /run/bench-quilmemd.log && break; sleep 0.1; done
grep -q "ready" /run/bench-quilmemd.log || { cat /run/bench-quilmemd.log >&2; exit 1; }

status=0
"$BIN/volume_bench" 32 "$ROUNDS" || status=$?
live=$(grep -c " - tmpfs quilmem " /proc/self/mountinfo || true)
sleep 0.5
rss_kib() { awk "/^VmRSS:/ { print \$2 }" "/proc/$1/status"; }
service_kib=$(rss_kib "$service")
sleep 30 & peer=$!
sleep 0.3
peer_kib=$(rss_kib "$peer")
kill "$peer"

kill -TERM "$service"; wait "$service" || true
[ -s /run/quilmem-module/pid ] && kill -KILL "$(cat /run/quilmem-module/pid)" 2>/dev/null || true

awk -v s="$service_kib" -v p="$peer_kib" -v n="$live" -v b="$status" "BEGIN {
    printf \"quilmemd resident with %d live volumes: %d KiB (%.2f MiB, goal <= 8 MiB)\n\", n, s, s / 1024
    printf \"sleep (do-nothing peer): %d KiB; ratio quilmemd / sleep: %.2f\n\", p, s / p
    exit (s <= 8192 && b == 0 ? 0 : 1)
}"
'
