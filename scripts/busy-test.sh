#!/usr/bin/env bash
# Runs ./test.sh while every core of the machine is busy with other work, as on a machine where others
# build and test at the same time: the suite must not need an idle machine.
#
#   scripts/busy-test.sh [-n RUNS] [-l LOAD] [ctest arguments...]
#
# LOAD processes (default: one per core, `nproc`) spin at normal priority for as long as the runs last;
# ./test.sh then runs RUNS times in a row (default 3), stopping at the first run that fails. Exit status
# 0 only when every run passed. Arguments after the options go to ./test.sh (and so to ctest), e.g.
# `scripts/busy-test.sh -n 5 -R Folder` to run a subset five times.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
load=$(nproc)
# The first option that is not -n or -l begins the ctest arguments (so `-R Folder` needs no `--`).
while getopts ":n:l:" opt; do
    case $opt in
        n) runs=$OPTARG ;;
        l) load=$OPTARG ;;
        \?) OPTIND=$((OPTIND - 1)); break ;;
        *) echo "usage: $0 [-n RUNS] [-l LOAD] [ctest arguments...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

# The spinners are this script's own children; they end with it, however it ends.
spinners=()
stop_spinners() {
    for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap stop_spinners EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < load; i++)); do
    bash -c 'while :; do :; done' &
    spinners+=($!)
done
echo "busy-test: $load busy processes on $(nproc) cores; $runs runs of ./test.sh"

for ((run = 1; run <= runs; run++)); do
    start=$(date +%s)
    if ./test.sh "$@"; then
        echo "busy-test: run $run of $runs passed ($(( $(date +%s) - start )) s)"
    else
        echo "busy-test: run $run of $runs FAILED ($(( $(date +%s) - start )) s)" >&2
        exit 1
    fi
done
echo "busy-test: all $runs runs passed"
