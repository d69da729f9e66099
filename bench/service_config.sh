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
. bench/service_ns.sh
bench_build service_config.sh "$build" quilmemd quilmem-module config_bench
quilmemd=$(realpath "${QUILMEMD:-$build/bin/quilmemd}")

exec unshare --mount --pid --kill-child --mount-proc --propagation private env BIN="$build/bin" QUILMEMD="$quilmemd" ROUNDS="$rounds" BLOCKS="$blocks" bash -euo pipefail -c '
. bench/service_ns.sh
bench_namespace
mkdir -p /var/lib/quil-bench
conf=/run/bench-quilmem.conf
printf "[global]\nadmin_only = no\n" >"$conf"

bench_start_service "$QUILMEMD" "$conf"

status=0
"$BIN/config_bench" "$conf" "$ROUNDS" "$BLOCKS" || status=$?
exit "$status"
'
