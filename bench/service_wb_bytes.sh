#!/usr/bin/env bash
# The bytes quilmemd writes for the write-back of a folder-backed volume whose folder lies on an ext4
# disk, against rsync and against writing the same changes in place, all in the same run. The disk is
# an ext4 file system in an image file, on a loop device with direct I/O; it holds the folder (20,000
# files of uneven sizes by default), rsync's copy of it, the twin that takes the changes in place, and
# /var/lib, where the service keeps its write-back journal and its lifetime counters.
#
# Each round gives one file in a hundred new content in the volume (`rewritten`: the whole file, with
# new bytes of the same size; `replaced`: the same bytes written into a new file renamed over it, as an
# editor saves; `edited`: 100 new bytes somewhere in it; `unchanged`: nothing), then measures
#   write-back: quilmemd across a CMD_SAVE;
#   rsync:      `rsync -aHAX --delete` from the volume onto its copy, and `sync -f`;
#   in place:   writing the same changes into the twin (an edit as an edit, the others as a rewrite of
#               the file), and `sync -f`;
# each twice: the write_bytes of the process (/proc/PID/io: what it sent towards the disk as the kernel
# counts it, the pages it made dirty, whoever writes them out later), and the bytes the disk wrote
# (the loop device's count between two freezes of the file system, which put its journal's blocks in
# place: the file system's own journal and metadata included). Printed per round, then the sums and
# the ratios of the write-back against in place (goal: at most 1.25) and against rsync (goal: at most
# 1.00). Figures and method: bench/writeback_bytes.md.
# Runs the service and the module stand-in in private mount and PID namespaces with fresh /run, /dev,
# /mnt, /etc/modprobe.d, and /var/lib on the disk, so the machine is not touched (service_ns.sh).
#
# Usage (as root): bench/service_wb_bytes.sh [build folder] [image folder] [files] [rounds]
#                  (default: build, /var/tmp, 20000, 3)
# WORKLOADS picks the rounds (default "rewritten replaced edited unchanged"); MKFS_OPTS goes to
# mkfs.ext4 ("-O ^has_journal": an ext4 without a journal, where a process's write_bytes count the
# metadata it changes too).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
. bench/service_ns.sh

# The measurement itself, in the private namespace (see the end).
inside() {
    bench_namespace
    mknod -m 600 /dev/disk b 7 "${LOOP#/dev/loop}"
    mkdir /mnt/ext
    mount -t ext4 /dev/disk /mnt/ext
    mkdir /mnt/ext/varlib
    mount --bind /mnt/ext/varlib /var/lib
    mkdir -p /var/lib/quilmemd

    local f=/mnt/ext/folder
    "$BIN/writeback_bytes" tree "$f" "$FILES"
    cp -a "$f" /mnt/ext/copy
    cp -a "$f" /mnt/ext/twin
    sync -f /mnt/ext
    local conf=/run/bench-quilmem.conf
    printf "[global]\nadmin_only = no\n\n[%s]\nsource = %s\nowner = 0\n" "$f" "$f" >"$conf"
    bench_start_service "$BIN/quilmemd" "$conf" 600
    grep -q "created folder-backed volume at $f" /run/bench-quilmemd.log || { cat /run/bench-quilmemd.log >&2; exit 1; }
    "$BIN/writeback_bytes" save "$f" >/dev/null  # the first write-back after the copy-in
    sync -f /mnt/ext

    echo "ext4 on $LOOP (direct I/O), $FILES files; per round, write_bytes and bytes the disk wrote:"
    local how round seed change peer changed status bytes io0 d0 wb wbd rs rsd ip ipd
    for how in ${WORKLOADS:-rewritten replaced edited unchanged}; do
        local sum_wb=0 sum_rs=0 sum_ip=0 sum_wbd=0 sum_rsd=0 sum_ipd=0 sum_ch=0
        for round in $(seq "$ROUNDS"); do
            case $how in
                rewritten) seed=$((100 + round)); change=""; peer="" ;;
                replaced) seed=$((150 + round)); change=replace; peer="" ;;
                edited) seed=$((200 + round)); change=edit; peer=edit ;;
                *) seed=0 ;;  # unchanged
            esac
            changed=0
            [ "$seed" = 0 ] || changed=$("$BIN/writeback_bytes" change "$f" "$FILES" "$seed" $change)
            d0=$(disk_bytes)
            io0=$("$BIN/writeback_bytes" io "$service")
            status=$("$BIN/writeback_bytes" save "$f" || true)
            wb=$(( $("$BIN/writeback_bytes" io "$service") - io0 ))
            wbd=$(( $(disk_bytes) - d0 ))
            bytes=${status#* }
            status=${status%% *}
            [ "$status" = 0 ] || { echo "CMD_SAVE answered $status" >&2; exit 1; }
            d0=$(disk_bytes)
            rs=$(own_bytes rsync -aHAX --delete "$f/" /mnt/ext/copy/)
            rsd=$(( $(disk_bytes) - d0 ))
            d0=$(disk_bytes)
            ip=0
            [ "$seed" = 0 ] || ip=$(own_bytes "$BIN/writeback_bytes" change /mnt/ext/twin "$FILES" "$seed" $peer)
            ipd=$(( $(disk_bytes) - d0 ))
            echo "  $how, round $round: $changed bytes changed; write-back $wb / $wbd ($bytes bytes copied), rsync $rs / $rsd, in place $ip / $ipd"
            sum_wb=$((sum_wb + wb)); sum_rs=$((sum_rs + rs)); sum_ip=$((sum_ip + ip)); sum_ch=$((sum_ch + changed))
            sum_wbd=$((sum_wbd + wbd)); sum_rsd=$((sum_rsd + rsd)); sum_ipd=$((sum_ipd + ipd))
        done
        awk -v how="$how" -v wb="$sum_wb" -v rs="$sum_rs" -v ip="$sum_ip" -v wbd="$sum_wbd" -v rsd="$sum_rsd" \
            -v ipd="$sum_ipd" -v ch="$sum_ch" 'BEGIN {
            if (ip == 0) {
                printf "%s: write_bytes: write-back %.0f, rsync %.0f; disk writes: write-back %.0f, rsync %.0f\n", how, wb, rs, wbd, rsd
                exit
            }
            printf "1%% %s, %.0f bytes changed:\n", how, ch
            printf "  write_bytes: write-back %.0f, rsync %.0f, in place %.0f; write-back / in place %.3f (goal <= 1.25), write-back / rsync %.3f (goal <= 1.00)\n", wb, rs, ip, wb / ip, wb / rs
            printf "  disk writes: write-back %.0f, rsync %.0f, in place %.0f; write-back / in place %.3f, write-back / rsync %.3f\n", wbd, rsd, ipd, wbd / ipd, wbd / rsd
        }'
    done
    bench_stop
}

# What the disk has written so far, in bytes, once everything the file system holds in memory and in
# its journal is in place: a freeze writes it all out.
disk_bytes() {
    sync -f /mnt/ext
    fsfreeze -f /mnt/ext
    fsfreeze -u /mnt/ext
    awk '{ printf "%.0f\n", $7 * 512 }' "/sys/block/${LOOP#/dev/}/stat"
}

# The write_bytes of a command and its children (reaped by the shell that runs it), its files synced.
own_bytes() {
    bash -c '"$@" >/dev/null && sync -f /mnt/ext && awk "/^write_bytes:/ { print \$2 }" /proc/$$/io' own_bytes "$@"
}

if [ "${1:-}" = --inside ]; then
    inside
    exit
fi
[ "${1:-}" != --inside ] || exit 1  # an error that abandoned the block above

build=$(realpath "${1:-build}")
imgdir=$(realpath "${2:-/var/tmp}")
bench_build service_wb_bytes.sh "$build" quilmemd quilmem-module writeback_bytes
image=$(mktemp "$imgdir/wb-bytes-XXXXXX.img")
truncate -s 4G "$image"
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 ${MKFS_OPTS:-} "$image"
loop=$(losetup --direct-io=on --find --show "$image")
# The image is needed no longer by name: the loop device holds it until it is detached.
rm -f "$image"
trap 'losetup -d "$loop"' EXIT
echo 1 >"/sys/block/${loop#/dev/}/queue/iostats"  # loop devices count nothing by default
unshare --mount --pid --kill-child --mount-proc --propagation private env BIN="$build/bin" LOOP="$loop" FILES="${3:-20000}" ROUNDS="${4:-3}" \
    bash "$self" --inside
