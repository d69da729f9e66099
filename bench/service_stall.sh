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
if [ "$(id -u)" -ne 0 ]; then
    echo "service_stall.sh: run as root" >&2
    exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target quilmemd quilmem-module stall_bench >/dev/null
quilmemd=$(realpath "${QUILMEMD:-$build/bin/quilmemd}")

exec unshare --mount --propagation private env BIN="$build/bin" QUILMEMD="$quilmemd" SECONDS_PER_RUN="$seconds" bash -euo pipefail -c '
for dir in /run /mnt /var/lib /etc/modprobe.d /dev; do mount -t tmpfs -o mode=0755 bench "$dir"; done
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/fuse c 10 229
mkdir -p /var/lib/quilmemd
echo "install quilmem $BIN/quilmem-module load" >/etc/modprobe.d/quilmem.conf
# A stand-in left running would keep the memory of its volumes in a namespace nobody can reach.
trap "[ -s /run/quilmem-module/pid ] && kill -KILL \$(cat /run/quilmem-module/pid) 2>/dev/null; true" EXIT
conf=/run/bench-quilmem.conf
printf "[global]\nadmin_only = no\n" >"$conf"

"$QUILMEMD" -c "$conf" >/run/bench-quilmemd.log 2>&1 &
service=$!
for _ in $(seq 300); do grep -q "ready" /run/bench-quilmemd.log && break; sleep 0.1; done
grep -q "ready" /run/bench-quilmemd.log || { cat /run/bench-quilmemd.log >&2; exit 1; }

"$BIN/stall_bench" 64 1 plain "$service" >/dev/null  # warm-up
for mode in plain stallers holders; do
    "$BIN/stall_bench" 64 "$SECONDS_PER_RUN" "$mode" "$service" | tee -a /run/bench-results
done
sleep 1
after_kib=$(awk "/^VmRSS:/ { print \$2 }" "/proc/$service/status")
sleep 30 & peer=$!
sleep 0.3
peer_kib=$(awk "/^VmRSS:/ { print \$2 }" "/proc/$peer/status")
kill "$peer"
kill -TERM "$service"; wait "$service" || true
[ -s /run/quilmem-module/pid ] && kill -KILL "$(cat /run/quilmem-module/pid)" 2>/dev/null || true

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
