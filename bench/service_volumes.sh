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
. bench/service_ns.sh
bench_build service_volumes.sh "$build" quilmemd quilmem-module volume_bench

exec unshare --mount --pid --kill-child --mount-proc --propagation private env BIN="$build/bin" ROUNDS="$rounds" bash -euo pipefail -c '
. bench/service_ns.sh
bench_namespace
mkdir -p /var/lib/quil-bench

conf=/run/bench-quilmem.conf
printf "[global]\nadmin_only = no\n" >"$conf"
for i in $(seq -w 0 31); do
    printf "\n[/mnt/quil/bench%s]\nsize = 64m\ncompress = fast\nfolders = docs,cache/tmp\nimage = /var/lib/quil-bench/bench%s.qli\nautosave = 300\nmountable = no\n" "$i" "$i" >>"$conf"
done

bench_start_service "$BIN/quilmemd" "$conf"

status=0
"$BIN/volume_bench" 32 "$ROUNDS" || status=$?
live=$(grep -c " - tmpfs quilmem " /proc/self/mountinfo || true)
sleep 0.5
service_kib=$(bench_rss_kib "$service")
peer_kib=$(bench_peer_rss_kib)

bench_stop

awk -v s="$service_kib" -v p="$peer_kib" -v n="$live" -v b="$status" "BEGIN {
    printf \"quilmemd resident with %d live volumes: %d KiB (%.2f MiB, goal <= 8 MiB)\n\", n, s, s / 1024
    printf \"sleep (do-nothing peer): %d KiB; ratio quilmemd / sleep: %.2f\n\", p, s / p
    exit (s <= 8192 && b == 0 ? 0 : 1)
}"
'
