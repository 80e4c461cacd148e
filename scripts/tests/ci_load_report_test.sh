#!/usr/bin/env bash
# The load report (scripts/ci-load-report.py) puts each test's duration against its time-out, the
# tightest first, reads a suite's slowest case against the time-out of one case, and names the tests
# with less than three times their duration in hand. A scratch tree holds a CTest listing and a
# recorded run written here, as CTest and the test main write them.
# Usage: ci_load_report_test.sh <source-root> <scratch-dir>
set -uo pipefail

source_root=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/tree/Testing/Temporary" "$scratch/times"
tree=$scratch/tree

failures=0
fail() {
    echo "FAIL [$1]: $2"
    failures=$((failures + 1))
}

# A test executable with two suites, a script test and one with no time-out of its own.
printf '#!/bin/sh\n' >"$tree/unit_tests"
chmod +x "$tree/unit_tests"
cat >"$tree/CTestTestfile.cmake" <<EOF
add_test([==[unit_tests:Quick]==] "$tree/unit_tests" "--gtest_filter=Quick.*" "--case_timeout=20")
set_tests_properties([==[unit_tests:Quick]==] PROPERTIES TIMEOUT 80)
add_test([==[unit_tests:Radios/Slow]==] "$tree/unit_tests" "--gtest_filter=Radios/Slow.*" "--case_timeout=20")
set_tests_properties([==[unit_tests:Radios/Slow]==] PROPERTIES TIMEOUT 200)
add_test(tool_check "$tree/unit_tests")
set_tests_properties(tool_check PROPERTIES TIMEOUT 60)
add_test(unbounded "$tree/unit_tests")
EOF

# record <n> <name> <seconds> <outcome line>
record() {
    cat <<EOF
$1/4 Testing: $2
$1/4 Test: $2
Command: "$tree/unit_tests"
Output:
----------------------------------------------------------
Test time = 9.99 sec is what a test printed, not CTest
<end of output>
Test time =   $3 sec
----------------------------------------------------------
$4
"$2" end time: Dec 16 00:37 UTC
----------------------------------------------------------

EOF
}
{
    echo "Start testing: Dec 16 00:37 UTC"
    echo "----------------------------------------------------------"
    record 1 "unit_tests:Quick" 4.00 "Test Passed."
    record 2 "unit_tests:Radios/Slow" 12.00 "Test Passed."
    record 3 tool_check 30.00 "Test Failed."
    record 4 unbounded 1.00 "Test Pass Reason:
Required regular expression found. Regex=[^ok]"
} >"$tree/Testing/Temporary/LastTest.log"
# The Quick suite's slowest case takes 9 of its 20 s; the slow suite's cases are all well inside.
printf '%s\tQuick.One\t1.5\t20\n%s\tQuick.Two\t9\t20\n' "$tree/unit_tests" "$tree/unit_tests" \
    >"$scratch/times/unit_tests-1.tsv"
printf '%s\tRadios/Slow.Dip/0\t2\t20\n%s\tRadios/Slow.Dip/1\t3\t20\n' "$tree/unit_tests" "$tree/unit_tests" \
    >"$scratch/times/unit_tests-2.tsv"

report=$(python3 "$source_root/scripts/ci-load-report.py" --case-times "$scratch/times" --full "$scratch/full.tsv" \
    "$tree" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "report" "exit $rc: $report"

rows=$(sed -n '/^== /,/^tightest/p' <<<"$report" | grep '^  ')
# Ratios: unbounded inf; Quick max(4/80, 9/20) = 0.45; tool_check 0.5; Radios/Slow max(0.06, 0.15).
order=$(awk '{for (i = 1; i <= NF; ++i) if ($i ~ /^(unit_tests:|tool_check|unbounded)/) { print $i; break }}' <<<"$rows" |
    tr '\n' ' ')
[ "$order" = "unbounded tool_check unit_tests:Quick unit_tests:Radios/Slow " ] ||
    fail "order" "tightest first expected, got: $order"
grep -q '0.450 .*unit_tests:Quick .*slowest case Quick.Two: 9.00 s of 20 s' <<<"$report" ||
    fail "slowest case" "the Quick suite's row does not name Quick.Two against 20 s: $report"
grep -q 'unit_tests:Radios/Slow .*slowest case Radios/Slow.Dip/1: 3.00 s' <<<"$report" ||
    fail "parameterised suite" "the suite with a slash in its name lost its cases: $report"
grep -q 'tool_check.*FAILED' <<<"$report" || fail "outcome" "the failed test is not marked: $report"
grep -q '1.00 s of    none  unbounded' <<<"$report" || fail "no time-out" "the unbounded test is not shown as such: $report"
grep -q '^== .*4 tests, 1 failed, 47 s of test time' <<<"$report" || fail "summary" "$report"
tight=$(sed -n '/less than 3 times/,$p' <<<"$report")
for name in unbounded tool_check unit_tests:Quick; do
    grep -q " $name" <<<"$tight" || fail "room" "$name is not listed among the tight tests: $report"
done
grep -q 'Radios/Slow' <<<"$tight" && fail "room" "a test with room to spare is listed as tight: $report"
[ "$(wc -l <"$scratch/full.tsv")" -eq 5 ] || fail "full table" "a header and four rows expected: $(cat "$scratch/full.tsv")"

if [ $failures -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "the load report orders the tests by their room and names the tight ones"
