#!/usr/bin/env bash
# quil-manager idle: CPU time over 60 s while it polls 32 volumes every 2 s (goal: at most 1% of one
# core) and its resident size (goal: at most 60 MiB), next to an empty toolkit frame (wx_idle_peer)
# measured over the same 60 s. Runs a stand-in service on /run/quilmemd.sock in a private mount
# namespace and a private Xvfb display, so the machine's service and desktop are not touched.
#
# Usage (as root): bench/gui_idle.sh [build folder] [seconds]   (defaults: build, 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${2:-60}
. bench/service_ns.sh
bench_build gui_idle.sh "$build" quil-manager quil_bin_icons bench_service wx_idle_peer

exec unshare --mount --pid --kill-child --mount-proc --propagation private env BIN="$build/bin" SECONDS_RUN="$seconds" bash -euo pipefail -c '
mount -t tmpfs -o mode=0755 bench /run
scratch=$(mktemp -d)
trap "rm -rf \"$scratch\"" EXIT
trap "exit 130" INT TERM HUP
export XDG_CONFIG_HOME=$scratch/config GDK_BACKEND=x11 NO_AT_BRIDGE=1

"$BIN/bench_service" >"$scratch/service.log" 2>&1 &
service=$!
for _ in $(seq 100); do grep -q ready "$scratch/service.log" && break; sleep 0.05; done

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$scratch/display")

"$BIN/quil-manager" >"$scratch/manager.log" 2>&1 &
manager=$!
GDK_GL=disable "$BIN/wx_idle_peer" >/dev/null 2>&1 &  # the toolkit without its OpenGL driver, as quil-manager runs it
peer=$!
sleep 5  # start-up is not idle time

ticks() { awk "{ print \$14 + \$15 }" "/proc/$1/stat"; }
rss_kib() { awk "/^VmRSS:/ { print \$2 }" "/proc/$1/status"; }
anon_kib() { awk "/^RssAnon:/ { print \$2 }" "/proc/$1/status"; }
m0=$(ticks $manager); p0=$(ticks $peer); t0=$(date +%s.%N)
sleep "$SECONDS_RUN"
m1=$(ticks $manager); p1=$(ticks $peer); t1=$(date +%s.%N)
manager_kib=$(rss_kib $manager); peer_kib=$(rss_kib $peer)
manager_anon=$(anon_kib $manager); peer_anon=$(anon_kib $peer)

kill $manager $peer; wait $manager $peer 2>/dev/null || true
kill -TERM $service; wait $service || true
kill $xvfb; wait $xvfb 2>/dev/null || true
lists=$(sed -n "s/^lists served: //p" "$scratch/service.log")

awk -v m=$((m1 - m0)) -v p=$((p1 - p0)) -v t0=$t0 -v t1=$t1 -v hz=$(getconf CLK_TCK) \
    -v mk=$manager_kib -v pk=$peer_kib -v ma=$manager_anon -v pa=$peer_anon -v lists="$lists" "BEGIN {
    wall = t1 - t0
    mc = m / hz / wall * 100; pc = p / hz / wall * 100
    printf \"quil-manager idle over %.0f s, polling 32 volumes (%s lists served in all): CPU %.3f%% of one core (goal <= 1%%), resident %d KiB (%.1f MiB, goal <= 60 MiB)\n\", wall, lists, mc, mk, mk / 1024
    printf \"wx_idle_peer (empty toolkit frame): CPU %.3f%%, resident %d KiB (%.1f MiB)\n\", pc, pk, pk / 1024
    printf \"of which private (RssAnon): quil-manager %d KiB (%.1f MiB), peer %d KiB (%.1f MiB); the rest is mapped files, mostly shared libraries\n\", ma, ma / 1024, pa, pa / 1024
    printf \"ratios quil-manager / peer: CPU %s, resident %.2f\n\", (p > 0 ? sprintf(\"%.2f\", m / p) : \"n/a (peer used no measurable CPU)\"), mk / pk
    exit (mc <= 1 && mk <= 61440 ? 0 : 1)
}"
'
