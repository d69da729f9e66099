#!/bin/bash
# A real systemd as PID 1 of private namespaces, for tests of the service's unit on machines whose own
# PID 1 is not systemd. Every write inside lands in memory (an overlay of / with a tmpfs upper layer),
# except in the shared folder, which is the caller's own folder bound in at the same path.
#
#   systemd_ns.sh boot TREE SHARE   -> prints "PID CGROUP LOG"; TREE is copied onto / inside
#   systemd_ns.sh ctl PID cmd...    (runs a command inside the namespaces)
#   systemd_ns.sh down PID CGROUP   (the namespace's poweroff; SIGKILL after 15 s; removes the cgroup)
#
# A poweroff inside a child PID namespace only ends that namespace's init: the kernel then kills every
# process left in it, and the machine keeps running. PID is signalled only while it is one of the
# cgroup's processes: once the namespace has ended, its number may be anyone's. The cgroup's name is
# made unique by mktemp: callers run in PID namespaces of their own, where $$ repeats.
set -euo pipefail
case $1 in
boot) TREE=$(realpath "$2"); SHARE=$(realpath "$3"); CGROOT=/sys/fs/cgroup/unified
  [ -d "$CGROOT" ] || CGROOT=/sys/fs/cgroup
  CG=$(mktemp -d "$CGROOT/qtXXXXXXXX"); ID=${CG##*/}; LOG=/tmp/$ID.console.log
  setsid bash -c 'echo $$ > "$0/cgroup.procs"; exec script -qfec "unshare --mount --pid --fork --uts --ipc --cgroup --propagation private $1 __inner $2 $4" "$3"' \
    "$CG" "$(realpath "$0")" "$TREE" "$LOG" "$SHARE" </dev/null >/dev/null 2>&1 &
  for i in $(seq 200); do sleep 0.05
    P=$(set +o pipefail; grep -l "^0::/$ID" /proc/[0-9]*/cgroup 2>/dev/null | cut -d/ -f3 | while read p; do
          grep -qP '^NSpid:\t\d+\t1$' /proc/$p/status 2>/dev/null && echo $p; done | head -1)
    [ -n "$P" ] && [ "$(cat /proc/$P/comm 2>/dev/null)" = systemd ] && break; P=; done
  [ -n "$P" ] || { echo "boot failed, see $LOG" >&2; cat "$LOG" >&2 || true; rmdir "$CG"; exit 1; }
  for i in $(seq 400); do s=$(nsenter -t $P -a systemctl is-system-running 2>/dev/null || true)
    case $s in running|degraded) break;; esac; sleep 0.05; done
  echo "$P $CG $LOG";;
ctl) P=$2; shift 2; exec nsenter -t "$P" -a "$@";;
down) P=$2 CG=$3
  ours() { grep -qsx "$P" $(find "$CG" -name cgroup.procs 2>/dev/null) /dev/null; }   # P still in the cgroup
  ! ours || kill -s RTMIN+4 "$P" 2>/dev/null || true                 # = poweroff.target
  for i in $(seq 300); do ours || break; sleep 0.05; done
  ! grep -qsx 'populated 1' "$CG/cgroup.events" || echo 1 > "$CG/cgroup.kill" || true   # what is left, by no number
  for i in $(seq 50); do grep -qx 'populated 0' "$CG/cgroup.events" 2>/dev/null && break; sleep 0.1; done
  find "$CG" -depth -type d -exec rmdir {} \; ;;
__inner) TREE=$2 SHARE=$3  # PID 1 of the new namespaces; nothing below is visible to the caller
  mount -t tmpfs -o mode=755 qt /run; S=/run/qt; R=$S/root; mkdir -p $S/upper $S/work $R
  mount -t overlay -o lowerdir=/,upperdir=$S/upper,workdir=$S/work qt-root $R
  mount -t proc -o nosuid,nodev,noexec proc $R/proc
  for p in sys sysrq-trigger; do [ -e $R/proc/$p ] || continue; mount --bind $R/proc/$p $R/proc/$p; mount -o remount,bind,ro $R/proc/$p; done
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs $R/sys
  mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 $R/sys/fs/cgroup
  mount -t tmpfs -o mode=755,nosuid dev $R/dev
  for n in null zero full random urandom tty fuse; do [ -e /dev/$n ] || continue; touch $R/dev/$n; mount --bind /dev/$n $R/dev/$n; done
  mkdir $R/dev/pts $R/dev/shm; mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts $R/dev/pts
  mount -t tmpfs -o mode=1777,nosuid,nodev shm $R/dev/shm
  ln -s pts/ptmx $R/dev/ptmx; ln -s /proc/self/fd $R/dev/fd
  for i in 0:stdin 1:stdout 2:stderr; do ln -s /proc/self/fd/${i%%:*} $R/dev/${i#*:}; done
  con=$(readlink $R/proc/1/fd/1 || true); case $con in /dev/pts/*) ;; *) con=/dev/null;; esac
  touch $R/dev/console; mount --bind "$con" $R/dev/console          # pty of script(1) -> LOG
  mount -t tmpfs -o mode=755,nosuid,nodev run $R/run; mount -t tmpfs -o mode=1777,nosuid,nodev tmp $R/tmp
  mkdir -p $R$SHARE; mount --bind $SHARE $R$SHARE
  mkdir -p $R/etc/systemd/system $R/etc/systemd/journald.conf.d
  printf '[Unit]\nDescription=quiltest\nRequires=sysinit.target\nWants=sockets.target\nAfter=sysinit.target sockets.target\nAllowIsolate=yes\n' \
    > $R/etc/systemd/system/quiltest.target
  printf '[Journal]\nForwardToConsole=yes\nMaxLevelConsole=info\n' > $R/etc/systemd/journald.conf.d/qt-console.conf
  [ -d "$TREE" ] && cp -a "$TREE"/. $R/
  mkdir $R/run/oldroot; cd $R; pivot_root . run/oldroot; umount -l /run/oldroot; rmdir /run/oldroot
  exec setpriv --bounding-set -sys_module,-sys_rawio,-sys_time,-wake_alarm,-block_suspend,-syslog,-audit_read,-sys_pacct \
    env -i container=quiltest TERM=vt220 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /lib/systemd/systemd --system --unit=quiltest.target --show-status=yes;;
esac
