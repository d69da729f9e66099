#!/usr/bin/env bash
# quilmemd under clients that never finish their request: 64 clients send CMD_STATS back to back, first
# alone (the peer run), then beside a client that connects and sends nothing and one that sends half a
# frame (each connecting again as soon as it is dropped), then beside 5 users holding 40 connections
# each, every one with all but the last byte of a 64 KiB payload sent. Prints answers per second and round trips of each run, the
# ratios of the stalled runs to the peer run (goal: p99 under 100 ms with the stallers), and the
# service's resident size while the holders hold (goal: the 8 MiB of service_volumes.sh).
# Runs the service and the module stand-in in a private mount namespace with fresh /run, /dev, /mnt,
# /var/lib and /etc/modprobe.d, so the machine is not touched.
#
# Usage (as root): bench/service_stall.sh [build folder] [seconds per run]   (default: build, 5)
# QUILMEMD=<program> measures another quilmemd (an older build, say) with the same load.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${2:-5}
. bench/service_ns.sh
bench_build service_stall.sh "$build" quilmemd quilmem-module stall_bench
quilmemd=$(realpath "${QUILMEMD:-$build/bin/quilmemd}")

exec unshare --mount --pid --kill-child --mount-proc --propagation private env BIN="$build/bin" QUILMEMD="$quilmemd" SECONDS_PER_RUN="$seconds" bash -euo pipefail -c '
. bench/service_ns.sh
bench_namespace
conf=/run/bench-quilmem.conf
printf "[global]\nadmin_only = no\n" >"$conf"

bench_start_service "$QUILMEMD" "$conf"

"$BIN/stall_bench" 64 1 plain "$service" >/dev/null  # warm-up
for mode in plain stallers holders; do
    "$BIN/stall_bench" 64 "$SECONDS_PER_RUN" "$mode" "$service" | tee -a /run/bench-results
done
sleep 1
after_kib=$(bench_rss_kib "$service")
peer_kib=$(bench_peer_rss_kib)
bench_stop

awk -v peer="$peer_kib" -v after="$after_kib" "
/^RESULT plain / { rate = \$3; p99 = \$5 }
/^RESULT stallers / { srate = \$3; sp99 = \$5; sfailed = \$7 }
/^RESULT holders / { hrate = \$3; hp99 = \$5; hfailed = \$7; held = \$8 }
END {
    printf \"with the stallers: %.2f times the answers per second of the peer run, p99 %.2f times (%.2f ms, goal < 100 ms)\n\", srate / rate, sp99 / p99, sp99
    printf \"with the holders: %.2f times the answers per second, p99 %.2f times (%.2f ms)\n\", hrate / rate, hp99 / p99, hp99
    printf \"quilmemd resident while the holders hold: %d KiB (%.2f MiB), once they left: %d KiB; sleep (do-nothing peer): %d KiB\n\", held, held / 1024, after, peer
    exit (sp99 < 100 && sfailed == 0 && hfailed == 0 ? 0 : 1)
}" /run/bench-results
'
