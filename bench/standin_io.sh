#!/usr/bin/env bash
# Work inside a stand-in volume against a plain tmpfs in the same run: 100k files created, stat'ed and
# deleted; 4 KiB write + fsync loops; dd bs=4k oflag=dsync; 1 GiB written and read back with dd.
# Seven rounds alternate which side goes first; the median of each side counts, and the ratio is
# volume time / plain time (goal: every one at most 1.05).
# Needs root, python3 (for the MOUNT request) and awk. Runs in private mount and PID namespaces with its
# own /run and /dev, so the machine's own control device and volumes are untouched.
#
# Usage: bench/standin_io.sh [build folder] [rounds]   (build folder as run.sh makes it; default build)
set -euo pipefail
build=${1:-build}
rounds=${2:-7}
prog=$(realpath "$build/bin/quilmem-module")
ops=$(realpath "$build/bin/fs_ops")
[ -x "$prog" ] && [ -x "$ops" ] || { echo "standin_io: build quilmem-module and fs_ops in $build first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "standin_io: run as root" >&2; exit 1; }

exec unshare --mount --pid --kill-child --mount-proc --propagation private bash -s "$prog" "$ops" "$rounds" <<'EOF_NS'
set -euo pipefail
prog=$1 ops=$2 rounds=$3
mount -t tmpfs bench-run /run
dev=$(mktemp -d)
mount -t tmpfs bench-dev "$dev"
for node in null:1:3 zero:1:5 urandom:1:9 fuse:10:229; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 0666 "$dev/$name" c "$major" "$minor"
done
mount --bind "$dev" /dev
# The daemon ends with this PID namespace, however the shell (its first process) ends.
trap 'exit 130' INT TERM HUP
"$prog" load

plain=$(mktemp -d)
volume=$(mktemp -d)
mount -t tmpfs -o size=2G bench-plain "$plain"
# A volume as the service mounts it: the stand-in's MOUNT request on the control device.
python3 - "$volume" <<'PY'
import fcntl, os, struct, sys
MOUNT = 0x41c85120            # _IOW('Q', 0x20, 456 bytes)
MS_NOSUID, MS_NODEV = 2, 4
record = sys.argv[1].encode().ljust(256, b"\0") + struct.pack("<Q", MS_NOSUID | MS_NODEV) + \
         b"zeroelide,size=2147483648".ljust(192, b"\0")
fd = os.open("/dev/quilmem_ctl", os.O_RDWR)
fcntl.ioctl(fd, MOUNT, record)
PY
grep -q " $volume .* - tmpfs quilmem " /proc/self/mountinfo || { echo "standin_io: volume not mounted" >&2; exit 1; }

seconds() {  # seconds a command takes
    local t0 t1
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
# One round of every workload in folder $1; prints "name seconds" lines.
workloads() {
    local dir=$1
    echo "meta $("$ops" meta "$dir" 100000)"
    echo "fsync $("$ops" fsync "$dir" 100000)"
    echo "dsync $(seconds dd if=/dev/zero of="$dir/d" bs=4k count=100000 oflag=dsync)"
    rm -f "$dir/d"
    echo "write $(seconds dd if=/dev/zero of="$dir/f" bs=1M count=1024 conv=fsync)"
    echo "read $(seconds dd if="$dir/f" of=/dev/null bs=1M)"
    rm -f "$dir/f"
}
results=$(mktemp)
for round in $(seq "$rounds"); do
    order="$plain $volume"
    [ $((round % 2)) -eq 0 ] && order="$volume $plain"
    for dir in $order; do
        side=plain
        [ "$dir" = "$volume" ] && side=volume
        workloads "$dir" | sed "s/^/$side /" >>"$results"
    done
done
awk '
    { k = $1 " " $2; t[k, ++n[k]] = $3 }
    function median(key,   i, j, k, m, a) {
        m = n[key]; for (i = 1; i <= m; ++i) a[i] = t[key, i]
        for (i = 2; i <= m; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { k = a[j]; a[j] = a[j - 1]; a[j - 1] = k }
        return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    END {
        split("meta fsync dsync write read", names, " ")
        label["meta"] = "100k files created, stat'"'"'ed, deleted"
        label["fsync"] = "100k x (4 KiB write + fsync)"
        label["dsync"] = "dd bs=4k count=100k oflag=dsync"
        label["write"] = "dd 1 GiB write, conv=fsync"
        label["read"] = "dd 1 GiB read"
        printf "%-34s %10s %10s %8s\n", "median of " n["plain meta"] " rounds", "tmpfs s", "volume s", "ratio"
        for (i = 1; i <= 5; ++i) {
            p = median("plain " names[i]); v = median("volume " names[i])
            printf "%-34s %10.3f %10.3f %7.2fx%s\n", label[names[i]], p, v, v / p, v / p <= 1.05 ? "" : "  (goal <= 1.05x)"
        }
    }' "$results"
umount "$volume" "$plain"
for _ in $(seq 50); do "$prog" unload 2>/dev/null && break; sleep 0.1; done
EOF_NS
