#!/usr/bin/env bash
# File I/O inside a stand-in volume against a plain tmpfs in the same run: dd of 1 GiB in and out
# of each (best of five alternating rounds), and the throughput ratio volume / plain. Goal: at least 0.95.
# Needs root, python3 (for the MOUNT request) and awk. Runs in a private mount namespace with its own /run and /dev, so the machine's own
# control device and volumes are untouched.  Usage: bench/standin_io.sh [build folder]
set -euo pipefail
build=${1:-build}
prog=$(realpath "$build/bin/quilmem-module")
[ -x "$prog" ] || { echo "standin_io: $prog not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "standin_io: run as root" >&2; exit 1; }

exec unshare -m --propagation private bash -s "$prog" <<'EOF'
set -euo pipefail
prog=$1
mount -t tmpfs bench-run /run
dev=$(mktemp -d)
mount -t tmpfs bench-dev "$dev"
for node in null:1:3 zero:1:5 urandom:1:9 fuse:10:229; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 0666 "$dev/$name" c "$major" "$minor"
done
mount --bind "$dev" /dev
"$prog" load
trap '[ -s /run/quilmem-module/pid ] && kill -KILL "$(cat /run/quilmem-module/pid)" 2>/dev/null; true' EXIT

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
    t0=$(date +%s.%N); "$@" 2>/dev/null; t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }' 
}
min() { awk -v a="$1" -v b="${2:-1e9}" 'BEGIN { print (a < b ? a : b) }'; }
pw="" pr="" vw="" vr=""
# Five rounds, alternating which side goes first; the best time of each side counts.
for round in 1 2 3 4 5; do
    order="$plain $volume"
    [ $((round % 2)) -eq 0 ] && order="$volume $plain"
    for dir in $order; do
        w=$(seconds dd if=/dev/zero of="$dir/f" bs=1M count=1024 conv=fsync)
        r=$(seconds dd if="$dir/f" of=/dev/null bs=1M)
        rm -f "$dir/f"
        if [ "$dir" = "$plain" ]; then pw=$(min "$w" "$pw"); pr=$(min "$r" "$pr"); else vw=$(min "$w" "$vw"); vr=$(min "$r" "$vr"); fi
    done
done
awk -v pw="$pw" -v vw="$vw" -v pr="$pr" -v vr="$vr" 'BEGIN {
    printf "write 1 GiB: plain tmpfs %.3f s, stand-in volume %.3f s, ratio %.2f\n", pw, vw, pw / vw
    printf "read  1 GiB: plain tmpfs %.3f s, stand-in volume %.3f s, ratio %.2f\n", pr, vr, pr / vr
}' 
umount "$volume" "$plain"
for _ in $(seq 50); do "$prog" unload 2>/dev/null && break; sleep 0.1; done
EOF
