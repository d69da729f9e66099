#!/usr/bin/env bash
# Installs what is missing, builds, installs and starts quilmem on this machine. Run as root.
set -euo pipefail
cd "$(dirname "$0")"

if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: run as root (sudo ./run.sh)" >&2
    exit 1
fi

scripts/install-deps.sh

prefix=${QUIL_PREFIX:-/usr/local}
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build -j "$(nproc)" | grep -Ev '^\[[0-9]+/[0-9]+\] ' || true
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "run.sh: build failed" >&2; exit 1; }
cmake --install build >/dev/null
echo "run.sh: built into build/bin and installed below $prefix"

# The kernel module is stood in for by quilmem-module: the modprobe hook installed above makes the
# service's own "modprobe quilmem" start it. Check that modprobe sees the hook.
if ! /sbin/modprobe --showconfig 2>/dev/null | grep -q '^install quilmem '; then
    echo "run.sh: modprobe does not see the quilmem hook (/etc/modprobe.d/quilmem.conf)" >&2
    exit 1
fi

echo "run.sh: the service and the desktop program are not part of this build yet; nothing was started"
