#!/usr/bin/env bash
# Runs CI as .ci/run does (make check, make test, make test-sanitize, make test-tsan) pinned to two
# cores, beside busy processes on the same cores, and reports each test's duration against its
# time-out, the tightest first (scripts/ci-load-report.py). Run it before a change lands: CI is a busy
# two-core machine, and a test's time-out must leave three times its duration there.
#
# usage: scripts/ci-under-load.sh [options]
#   --cores LIST   cores to pin the run and the load to, as taskset takes them (default: the last two)
#   --busy N       busy processes on those cores beside the run (default 2)
#   --fresh        each run in a fresh clone of the committed HEAD, in a new folder
#   --cold         compiler cache off (CCACHE_DISABLE=1)
#   --runs N       run N times in a row, stopping at the first failure (default 1)
#   --top N        rows per tree in the report (default 20)
#   --out DIR      where logs and reports go (default: a new folder under ${TMPDIR:-/tmp})
#   --keep         keep the fresh clones (a failed run's clone is always kept)
# The acceptance run: scripts/ci-under-load.sh --cores 6,7 --busy 2 --fresh --cold --runs 3
set -euo pipefail

source_tree=$(cd "$(dirname "$0")/.." && pwd)
last=$(($(nproc --all) - 1))
cores="$((last > 0 ? last - 1 : 0)),$last"
busy=2
fresh=false
cold=false
runs=1
top=20
out=
keep=false

while [ $# -gt 0 ]; do
    case "$1" in
        --cores) cores=$2; shift 2 ;;
        --busy) busy=$2; shift 2 ;;
        --fresh) fresh=true; shift ;;
        --cold) cold=true; shift ;;
        --runs) runs=$2; shift 2 ;;
        --top) top=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --keep) keep=true; shift ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "ci-under-load: unknown option $1 (--help lists them)" >&2; exit 2 ;;
    esac
done
[[ "$busy" =~ ^[0-9]+$ && "$runs" =~ ^[1-9][0-9]*$ && "$top" =~ ^[0-9]+$ ]] ||
    { echo "ci-under-load: --busy, --runs and --top take whole numbers" >&2; exit 2; }
taskset -c "$cores" true 2>/dev/null || { echo "ci-under-load: cannot pin to cores \"$cores\"" >&2; exit 2; }
command -v python3 >/dev/null || { echo "ci-under-load: the report needs python3" >&2; exit 2; }

[ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/ci-under-load.XXXXXX")
mkdir -p "$out"
out=$(cd "$out" && pwd)

if $fresh; then
    commit=$(git -C "$source_tree" rev-parse HEAD)
    if [ -n "$(git -C "$source_tree" status --porcelain --untracked-files=no)" ]; then
        echo "ci-under-load: uncommitted changes stay out of the fresh clone (it runs $commit)"
    fi
fi

busy_pids=()
stop_load() {
    for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy_pids=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM

how="$runs run(s) on cores $cores beside $busy busy process(es)"
$fresh && how+=", fresh clones"
$cold && how+=", compiler cache off"
echo "ci-under-load: $how; logs and reports in $out"
for i in $(seq 1 "$busy"); do
    taskset -c "$cores" bash -c 'while :; do :; done' &
    busy_pids+=($!)
done

status=0
for run in $(seq 1 "$runs"); do
    tree=$source_tree
    if $fresh; then
        tree=$out/clone-$run
        rm -rf "$tree"
        repository=$(git -C "$source_tree" rev-parse --path-format=absolute --git-common-dir)
        git clone --quiet --no-checkout "$repository" "$tree"
        git -C "$tree" checkout --quiet --detach "$commit"
    fi
    times=$out/case-times-$run
    rm -rf "$times"
    mkdir -p "$times"
    log=$out/run-$run.log
    echo "run $run: .ci/run in $tree (log: $log)"
    started=$(date +%s)
    set +e
    (
        cd "$tree"
        export VENDAMO_CASE_TIMES=$times
        $cold && export CCACHE_DISABLE=1
        exec taskset -c "$cores" .ci/run
    ) >"$log" 2>&1
    status=$?
    set -e
    seconds=$(($(date +%s) - started))
    verdict=passed
    [ $status -eq 0 ] || verdict="FAILED (exit $status)"
    echo "run $run: .ci/run $verdict in $((seconds / 60)) min $((seconds % 60)) s"

    trees=()
    for t in build build-sanitize build-tsan; do
        # Only trees this run tested: their log is newer than the run's start.
        if [ -f "$tree/$t/Testing/Temporary/LastTest.log" ] &&
            [ "$(stat -c %Y "$tree/$t/Testing/Temporary/LastTest.log")" -ge "$started" ]; then
            trees+=("$tree/$t")
        fi
    done
    if [ ${#trees[@]} -gt 0 ]; then
        python3 "$tree/scripts/ci-load-report.py" --top "$top" --case-times "$times" \
            --full "$out/durations-$run.tsv" "${trees[@]}" | tee "$out/report-$run.txt"
    fi
    # A passed run's clone goes at once (each is several gigabytes); a failed one stays for a look.
    if $fresh && ! $keep && [ $status -eq 0 ]; then
        rm -rf "$tree"
    fi
    if [ $status -ne 0 ]; then
        echo "run $run: the end of its log:"
        tail -n 40 "$log"
        break
    fi
done
exit $status
