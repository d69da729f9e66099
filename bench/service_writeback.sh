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
if [ "$(id -u)" -ne 0 ]; then
    echo "service_writeback.sh: run as root" >&2
    exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target quilmemd quilmem-module stall_bench >/dev/null

exec unshare --mount --propagation private env BIN="$build/bin" MIB="$mib" bash -euo pipefail -c '
for dir in /run /mnt /var/lib /etc/modprobe.d /dev; do mount -t tmpfs -o mode=0755 bench "$dir"; done
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/fuse c 10 229
mkdir -p /var/lib/quilmemd /mnt/bench
mount -t tmpfs -o size=$((MIB * 3 + 512))m bench /mnt/bench
echo "install quilmem $BIN/quilmem-module load" >/etc/modprobe.d/quilmem.conf
# A stand-in left running would keep the memory of its volumes in a namespace nobody can reach.
trap "[ -s /run/quilmem-module/pid ] && kill -KILL \$(cat /run/quilmem-module/pid) 2>/dev/null; true" EXIT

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

"$BIN/quilmemd" -c "$conf" >/run/bench-quilmemd.log 2>&1 &
service=$!
for _ in $(seq 600); do grep -q "ready" /run/bench-quilmemd.log && break; sleep 0.1; done
grep -q "ready" /run/bench-quilmemd.log || { cat /run/bench-quilmemd.log >&2; exit 1; }
grep -q "created folder-backed volume at $f" /run/bench-quilmemd.log || { cat /run/bench-quilmemd.log >&2; exit 1; }
sleep 2  # the first periodic write-back of the fresh volume

"$BIN/stall_bench" 4 1 plain "$service" >/dev/null  # warm-up
"$BIN/stall_bench" 4 5 plain "$service" | tail -1 | sed "s/^RESULT plain/RESULT idle/" | tee /run/bench-results
before=$(grep -c "foldsync: writeback \[$f\]" /run/bench-quilmemd.log || true)
cp /mnt/bench/fresh "$f/big"
"$BIN/stall_bench" 4 8 plain "$service" | tail -1 | sed "s/^RESULT plain/RESULT writeback/" | tee -a /run/bench-results
echo "write-backs during the second run:"
grep "foldsync: writeback \[$f\]" /run/bench-quilmemd.log | tail -n +"$((before + 1))"
kill -TERM "$service"; wait "$service" || true
[ -s /run/quilmem-module/pid ] && kill -KILL "$(cat /run/quilmem-module/pid)" 2>/dev/null || true

awk "
/^RESULT idle / { rate = \$3; p50 = \$4; p99 = \$5; max = \$6 }
/^RESULT writeback / { wrate = \$3; wp50 = \$4; wp99 = \$5; wmax = \$6 }
END {
    printf \"idle:            %.0f answers/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n\", rate, p50, p99, max
    printf \"with write-back: %.0f answers/s, p50 %.3f ms, p99 %.3f ms, max %.3f ms (the longest wait: one write-back)\n\", wrate, wp50, wp99, wmax
}" /run/bench-results
'
