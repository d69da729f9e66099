#!/usr/bin/env bash
# Resident size of quilmemd after start-up with 32 recipes (goal: below 8 MiB), next to a do-nothing
# process (sleep) measured in the same run. Runs the service and the module stand-in in a private mount
# namespace with fresh /run, /dev, /mnt, /var/lib and /etc/modprobe.d, so the machine is not touched.
#
# Usage (as root): bench/service_rss.sh [build folder]   (default: build, as run.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
if [ "$(id -u)" -ne 0 ]; then
    echo "service_rss.sh: run as root" >&2
    exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j3 --target quilmemd quilmem-module >/dev/null

exec unshare --mount --propagation private env BIN="$build/bin" bash -euo pipefail -c '
for dir in /run /mnt /var/lib /etc/modprobe.d /dev; do mount -t tmpfs -o mode=0755 bench "$dir"; done
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/fuse c 10 229
mkdir -p /var/lib/quilmemd /var/lib/quil-bench
echo "install quilmem $BIN/quilmem-module load" >/etc/modprobe.d/quilmem.conf
# A stand-in left running would keep the memory of its volumes in a namespace nobody can reach.
trap "[ -s /run/quilmem-module/pid ] && kill -KILL \$(cat /run/quilmem-module/pid) 2>/dev/null; true" EXIT

conf=/run/bench-quilmem.conf
printf "[global]\nadmin_only = no\n" >"$conf"
for i in $(seq -w 1 32); do
    printf "\n[/mnt/quil/vol%s]\nsize = 64m\ncompress = fast\nfolders = docs,cache/tmp\nimage = /var/lib/quil-bench/vol%s.qli\nautosave = 300\nmountable = no\n" "$i" "$i" >>"$conf"
done

"$BIN/quilmemd" -c "$conf" >/run/bench-quilmemd.log 2>&1 &
service=$!
for _ in $(seq 300); do grep -q "ready" /run/bench-quilmemd.log && break; sleep 0.1; done
grep -q "ready" /run/bench-quilmemd.log || { cat /run/bench-quilmemd.log >&2; exit 1; }
sleep 1
rss_kib() { awk "/^VmRSS:/ { print \$2 }" "/proc/$1/status"; }
service_kib=$(rss_kib "$service")
sleep 30 & peer=$!
sleep 0.3
peer_kib=$(rss_kib "$peer")
kill "$peer"

kill -TERM "$service"; wait "$service" || true
[ -s /run/quilmem-module/pid ] && kill -KILL "$(cat /run/quilmem-module/pid)" 2>/dev/null || true

awk -v s="$service_kib" -v p="$peer_kib" "BEGIN {
    printf \"quilmemd resident after start-up with 32 recipes: %d KiB (%.2f MiB, goal < 8 MiB)\n\", s, s / 1024
    printf \"sleep (do-nothing peer): %d KiB; ratio quilmemd / sleep: %.2f\n\", p, s / p
    exit (s < 8192 ? 0 : 1)
}"
'
