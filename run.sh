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

# The desktop program: installed with its application menu entry, which must pass the validator.
entry="$prefix/share/applications/orvelline-quil.desktop"
if ! desktop-file-validate "$entry"; then
    echo "run.sh: the desktop entry $entry does not validate" >&2
    exit 1
fi

# The kernel module is stood in for by quilmem-module: the modprobe hook installed above makes the
# service's own "modprobe quilmem" start it. Check that modprobe sees the hook.
if ! /sbin/modprobe --showconfig 2>/dev/null | grep -q '^install quilmem '; then
    echo "run.sh: modprobe does not see the quilmem hook (/etc/modprobe.d/quilmem.conf)" >&2
    exit 1
fi

# The service: through systemd where it runs as PID 1, otherwise started directly in the background.
if [ -d /run/systemd/system ]; then
    systemctl daemon-reload
    systemctl enable quilmemd.service >/dev/null 2>&1 || true
    systemctl restart quilmemd.service
    echo "run.sh: quilmemd started through systemd"
else
    old=$(cat /run/quilmemd.lock 2>/dev/null || true)
    if [ -n "$old" ] && [ "$(cat "/proc/$old/comm" 2>/dev/null)" = quilmemd ]; then
        kill -TERM "$old"
        for _ in $(seq 300); do [ -d "/proc/$old" ] || break; sleep 0.1; done
    fi
    nohup "$prefix/sbin/quilmemd" >>/var/log/quilmemd.log 2>&1 </dev/null &
    echo "run.sh: quilmemd started in the background (log: /var/log/quilmemd.log)"
fi

# Does it answer? One CMD_STATS request on its socket (loading the module may take up to 20 s).
stats_check() {
    perl -MIO::Socket::UNIX -e '
        my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => "/run/quilmemd.sock") or exit 2;
        syswrite($s, pack("VVlV", 0x516C4D43, 5, 7, 0)) == 16 or exit 2;
        my $buf = "";
        while (1) {
            my $n = sysread($s, $buf, 65536, length $buf);
            last unless $n;
        }
        length($buf) >= 16 or exit 3;
        my ($magic, $version, $status, $len) = unpack("VVlV", $buf);
        $magic == 0x516C4D52 or exit 3;
        if ($status != 0) { print "status $status\n"; exit 4; }
        my ($module) = unpack("Z16", substr($buf, 16 + 24, 16));
        print "module $module\n";
        exit 0;'
}
answer=""
for _ in $(seq 60); do
    if answer=$(stats_check 2>/dev/null); then break; fi
    answer=""
    sleep 0.5
done
if [ -n "$answer" ]; then
    echo "run.sh: quilmemd answers on /run/quilmemd.sock ($answer)"
else
    echo "run.sh: quilmemd does not answer on /run/quilmemd.sock" >&2
    exit 1
fi

echo "run.sh: quil-manager installed as $prefix/bin/quil-manager, menu entry \"Orvelline Quillory\" ($entry)"
echo "run.sh: start it as your desktop user: quil-manager   (or quil-manager --tray to start in the notification area)"
