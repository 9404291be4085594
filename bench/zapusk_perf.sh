#!/bin/sh
# Start-up cost of the short commands as `perf stat` counts it (the mean over 100 runs of the time from
# the process's start to its exit, and its processor time), beside `true` (the floor of starting any
# program on this machine) and `curl --version`. Complements bench/zapusk_skorost.py, whose figures also
# hold the cost of starting each program from Python.
#
#     sh bench/zapusk_perf.sh PROGRAM [PROGRAM ...]
set -eu
[ $# -gt 0 ] || { sed -n '2,7p' "$0"; exit 2; }
# perf is a measuring tool, not one the client or its tests need: the set-up script does not bring it.
command -v perf >/dev/null || { echo "нужен perf (Debian: apt-get install linux-perf)" >&2; exit 2; }
pusto=$(mktemp -d)
trap 'rm -rf "$pusto"' EXIT
zamer() {
    printf '%-60s' "$*"
    perf stat -r 100 -x, -e task-clock "$@" 2>&1 >/dev/null </dev/null | awk -F, '/task-clock/ { printf " процессор %6.2f мс", $1 }'
    perf stat -r 100 "$@" 2>&1 >/dev/null </dev/null | awk '/elapsed/ { printf "   время %6.2f мс\n", $1 * 1000 }'
}
zamer true
command -v curl >/dev/null && zamer curl --version
for p in "$@"; do
    zamer "$p" --version
    zamer "$p" toggle --home "$pusto"
done
