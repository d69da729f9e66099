#!/usr/bin/env bash
# Resident size of quilmemd after start-up with 32 recipes (goal: below 8 MiB), next to a do-nothing
# process (sleep) measured in the same run. Runs the service and the module stand-in in a private mount
# namespace with fresh /run, /dev, /mnt, /var/lib and /etc/modprobe.d, so the machine is not touched.
#
# Usage (as root): bench/service_rss.sh [build folder]   (default: build, as run.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
. bench/service_ns.sh
bench_build service_rss.sh "$build" quilmemd quilmem-module

exec unshare --mount --pid --kill-child --mount-proc --propagation private env BIN="$build/bin" bash -euo pipefail -c '
. bench/service_ns.sh
bench_namespace
mkdir -p /var/lib/quil-bench

conf=/run/bench-quilmem.conf
printf "[global]\nadmin_only = no\n" >"$conf"
for i in $(seq -w 1 32); do
    printf "\n[/mnt/quil/vol%s]\nsize = 64m\ncompress = fast\nfolders = docs,cache/tmp\nimage = /var/lib/quil-bench/vol%s.qli\nautosave = 300\nmountable = no\n" "$i" "$i" >>"$conf"
done

bench_start_service "$BIN/quilmemd" "$conf"
sleep 1
service_kib=$(bench_rss_kib "$service")
peer_kib=$(bench_peer_rss_kib)

bench_stop

awk -v s="$service_kib" -v p="$peer_kib" "BEGIN {
    printf \"quilmemd resident after start-up with 32 recipes: %d KiB (%.2f MiB, goal < 8 MiB)\n\", s, s / 1024
    printf \"sleep (do-nothing peer): %d KiB; ratio quilmemd / sleep: %.2f\n\", p, s / p
    exit (s < 8192 ? 0 : 1)
}"
'
