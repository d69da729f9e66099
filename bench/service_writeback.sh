#!/usr/bin/env bash
# quilmemd's answers while it writes a folder-backed volume back: 4 clients send CMD_STATS back to
# back, first with the service idle (the peer run), then while its periodic write-back copies a
# freshly rewritten file of the volume (512 MiB by default) into the guard. The service serves one
# thing at a time, so a request that arrives during a write-back waits for its end; printed are the
# answers per second and the round trips of both runs, the write-backs and their length.
# Runs the service and the module stand-in in a private mount namespace with fresh /run, /dev, /mnt,
# /var/lib, /etc/modprobe.d and a tmpfs for the folder, so the machine is not touched.
#
# Usage (as root): bench/service_writeback.sh [build folder] [MiB rewritten]   (default: build, 512)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
mib=${2:-512}
. bench/service_ns.sh
bench_build service_writeback.sh "$build" quilmemd quilmem-module stall_bench

exec unshare --mount --pid --kill-child --mount-proc --propagation private env BIN="$build/bin" MIB="$mib" bash -euo pipefail -c '
. bench/service_ns.sh
bench_namespace
mkdir -p /mnt/bench
mount -t tmpfs -o size=$((MIB * 3 + 512))m bench /mnt/bench

# The folder: 20 folders of 500 small files, and the file that will be rewritten.
f=/mnt/bench/folder
mkdir "$f"
for d in $(seq 0 19); do
    mkdir "$f/d$d"
    for i in $(seq 0 499); do printf "file %d of folder %d\n" "$i" "$d" >"$f/d$d/f$i"; done
done
head -c "${MIB}M" /dev/zero | tr "\0" "a" >"$f/big"
head -c "${MIB}M" /dev/urandom >/mnt/bench/fresh
conf=/run/bench-quilmem.conf
printf "[global]\nadmin_only = no\n\n[%s]\nsource = %s\nowner = 0\nautosave = 1\n" "$f" "$f" >"$conf"

bench_start_service "$BIN/quilmemd" "$conf" 600
grep -q "created folder-backed volume at $f" /run/bench-quilmemd.log || { cat /run/bench-quilmemd.log >&2; exit 1; }
sleep 2  # the first periodic write-back of the fresh volume

"$BIN/stall_bench" 4 1 plain "$service" >/dev/null  # warm-up
"$BIN/stall_bench" 4 5 plain "$service" | tail -1 | sed "s/^RESULT plain/RESULT idle/" | tee /run/bench-results
before=$(grep -c "foldsync: writeback \[$f\]" /run/bench-quilmemd.log || true)
cp /mnt/bench/fresh "$f/big"
"$BIN/stall_bench" 4 8 plain "$service" | tail -1 | sed "s/^RESULT plain/RESULT writeback/" | tee -a /run/bench-results
echo "write-backs during the second run:"
grep "foldsync: writeback \[$f\]" /run/bench-quilmemd.log | tail -n +"$((before + 1))"
bench_stop

awk "
/^RESULT idle / { rate = \$3; p50 = \$4; p99 = \$5; max = \$6 }
/^RESULT writeback / { wrate = \$3; wp50 = \$4; wp99 = \$5; wmax = \$6 }
END {
    printf \"idle:            %.0f answers/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n\", rate, p50, p99, max
    printf \"with write-back: %.0f answers/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms (the longest wait: one write-back)\n\", wrate, wp50, wp99, wmax
}" /run/bench-results
'
