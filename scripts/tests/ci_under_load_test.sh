#!/usr/bin/env bash
# The CI-under-load script (scripts/ci-under-load.sh) runs .ci/run in a fresh clone of the committed
# HEAD, pinned, with the compiler cache off when asked and the case-time folder set, reports the trees
# the run tested, stops at the first failed run and keeps only that run's clone. A scratch repository
# holds the script, the report and a stand-in .ci/run that writes one tree's CTest record and fails
# when its commit says so.
# Usage: ci_under_load_test.sh <source-root> <scratch-dir>
set -uo pipefail

source_root=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/repo/scripts" "$scratch/repo/.ci"
repo=$scratch/repo

failures=0
fail() {
    echo "FAIL [$1]: $2"
    failures=$((failures + 1))
}

cp "$source_root/scripts/ci-under-load.sh" "$source_root/scripts/ci-load-report.py" "$repo/scripts/"
cat >"$repo/.ci/run" <<'EOF'
#!/usr/bin/env bash
# Stand-in for CI: one tree with one test, as CTest leaves it.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "cache disabled: ${CCACHE_DISABLE:-no}; case times: ${VENDAMO_CASE_TIMES:-none}"
echo "pinned to: $(taskset -pc $$ | sed 's/.*: //')"
mkdir -p build/Testing/Temporary
printf '#!/bin/sh\n' >build/probe
chmod +x build/probe
echo "add_test(probe \"$PWD/build/probe\")" >build/CTestTestfile.cmake
echo 'set_tests_properties(probe PROPERTIES TIMEOUT 30)' >>build/CTestTestfile.cmake
printf '1/1 Testing: probe\nTest time =   3.00 sec\n----\nTest Passed.\n' >build/Testing/Temporary/LastTest.log
[ ! -e fail-here ] || { echo "the stand-in CI fails"; exit 3; }
EOF
chmod +x "$repo/.ci/run"
git -C "$repo" init -q
git -C "$repo" -c user.name=t -c user.email=t@t add -A
git -C "$repo" -c user.name=t -c user.email=t@t commit -qm "passing CI"

cores=$(taskset -pc $$ | sed 's/.*: //')
# Run from outside a cold run of its own: the cache's setting comes from the options alone.
run() { env -u CCACHE_DISABLE bash "$repo/scripts/ci-under-load.sh" --cores "$cores" --busy 1 --out "$scratch/$1" "${@:2}"; }

out=$(run passing --fresh --cold --runs 2 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "passing runs" "exit $rc: $out"
[ "$(grep -c '^run [12]: .ci/run passed' <<<"$out")" -eq 2 ] || fail "passing runs" "two passed runs expected: $out"
grep -q '0.100      3.00 s of    30 s  probe' <<<"$out" || fail "report" "the probe's row is missing: $out"
grep -q 'cache disabled: 1; case times: .*/passing/case-times-1' "$scratch/passing/run-1.log" ||
    fail "environment" "$(cat "$scratch/passing/run-1.log")"
grep -q "pinned to: $cores" "$scratch/passing/run-1.log" || fail "pinning" "$(cat "$scratch/passing/run-1.log")"
[ ! -e "$scratch/passing/clone-1" ] && [ ! -e "$scratch/passing/clone-2" ] ||
    fail "clones" "a passed run's clone was kept"

# An uncommitted file stays out of the clone; the committed one fails the run.
touch "$repo/fail-here"
git -C "$repo" add fail-here
git -C "$repo" -c user.name=t -c user.email=t@t commit -qm "failing CI"
echo "# an uncommitted edit" >>"$repo/.ci/run"
out=$(run failing --fresh --runs 3 2>&1)
rc=$?
[ $rc -eq 3 ] || fail "failing run" "CI's exit status 3 expected, got $rc: $out"
grep -q 'uncommitted changes stay out of the fresh clone' <<<"$out" || fail "warning" "$out"
grep -q '^run 1: .ci/run FAILED (exit 3)' <<<"$out" || fail "failing run" "$out"
grep -q '^run 2:' <<<"$out" && fail "failing run" "a run after the failed one: $out"
grep -q 'the stand-in CI fails' <<<"$out" || fail "failing run" "the end of the log is not shown: $out"
[ -d "$scratch/failing/clone-1" ] || fail "clones" "the failed run's clone is gone"
grep -q 'cache disabled: no' "$scratch/failing/run-1.log" || fail "environment" "the cache was turned off unasked"
grep -q 'an uncommitted edit' "$scratch/failing/clone-1/.ci/run" && fail "clone" "the clone holds an uncommitted edit"

if [ $failures -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "the script runs CI in fresh clones, reports, and stops at the first failure"
