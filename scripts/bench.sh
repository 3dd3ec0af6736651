#!/usr/bin/env bash
# Every benchmark in bench/, one after the other, with the environment that
# bootstrap.sh made; arguments go to each (--quick: the short run CI makes).
# A benchmark's output is shown when it fails, which ends the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${OXBEL_VENV:-$here/.venv}/bin/python
# A log of this run's own: runs side by side must not write into one another's.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
benches=("$here"/bench/bench_*.py "$here"/bench/soak_*.py)
for bench in "${benches[@]}"; do
    if ! "$python" "$bench" "$@" >"$log" 2>&1; then
        cat "$log"
        echo "benchmark failed: ${bench#"$here"/}"
        exit 1
    fi
done
echo "benchmarks: ${#benches[@]} ran and checked their results"
