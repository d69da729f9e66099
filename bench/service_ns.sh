# Sourced by the benches from the top of the source tree: each checks for root and builds its programs
# with bench_build. Those that run quilmemd with the module stand-in (service_*.sh) then run their body
# in private mount and PID namespaces (`unshare --mount --pid --kill-child --mount-proc --propagation
# private`, with BIN naming the programs' folder) that begin with bench_namespace, so the machine is not
# touched, and every process the body started (the stand-in detaches itself) ends with it: the kernel
# ends a PID namespace's processes with its first one, and no process id the body uses can name a
# process outside.

# bench_build <script name> <build folder> <target>...: root only; configures the build folder when it
# has no build yet, and builds the targets.
bench_build() {
    local name=$1 build=$2
    shift 2
    if [ "$(id -u)" -ne 0 ]; then
        echo "$name: run as root" >&2
        exit 1
    fi
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}

# Fresh tmpfs over /run, /mnt, /var/lib, /etc/modprobe.d and /dev (with the device nodes the service
# and the stand-in use), and the modprobe hook that loads the stand-in from $BIN. The service stops
# (with its saves) when the shell exits, and the namespace's end takes the stand-in with it.
bench_namespace() {
    local dir
    for dir in /run /mnt /var/lib /etc/modprobe.d /dev; do mount -t tmpfs -o mode=0755 bench "$dir"; done
    mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/urandom c 1 9
    mknod -m 666 /dev/fuse c 10 229
    mkdir -p /var/lib/quilmemd
    echo "install quilmem $BIN/quilmem-module load" >/etc/modprobe.d/quilmem.conf
    trap bench_stop EXIT
    trap 'exit 130' INT TERM HUP
}

# The service's process id once bench_start_service started it.
service=

# bench_start_service <quilmemd program> <configuration> [tenths of a second to wait, 300]: starts the
# service with its log in /run/bench-quilmemd.log and waits until it is ready.
bench_start_service() {
    "$1" -c "$2" >/run/bench-quilmemd.log 2>&1 &
    service=$!
    local _
    for _ in $(seq "${3:-300}"); do grep -q "ready" /run/bench-quilmemd.log && break; sleep 0.1; done
    grep -q "ready" /run/bench-quilmemd.log || { cat /run/bench-quilmemd.log >&2; exit 1; }
}

# Stops the service (SIGTERM, waiting for its saves). The stand-in it loaded ends with the namespace.
bench_stop() {
    if [ -n "$service" ]; then
        kill -TERM "$service" 2>/dev/null && wait "$service" || true
        service=
    fi
}

# Resident size of process $1 in KiB.
bench_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Resident size in KiB of a do-nothing process (sleep), the peer of the resident-size goals.
bench_peer_rss_kib() {
    sleep 30 >/dev/null &
    local peer=$!
    sleep 0.3
    bench_rss_kib "$peer"
    kill "$peer"
}
