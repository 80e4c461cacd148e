#!/usr/bin/env python3
"""Each test's duration against its time-out, from test trees that CTest ran.

usage: ci-load-report.py [--top N] [--full FILE] [--case-times DIR] TREE...

For every tree: CTest's own record of the last run (Testing/Temporary/LastTest.log) gives each test's
duration and outcome, `ctest --show-only=json-v1` its time-out and command. A test executable's cases
each run under a time-out of their own (--case_timeout=N in the command); the case durations the test
main wrote (VENDAMO_CASE_TIMES, testing/test_main.cpp) give each suite's slowest case. A test's ratio
is the larger of duration / time-out and slowest case / case time-out; rows come tightest first. A
ratio above 1/3 leaves less than three times the duration in hand, the room a busy two-core machine
needs.
"""

import argparse
import json
import os
import re
import subprocess
import sys
from collections import defaultdict

ROOM = 3.0


def last_log(tree):
    return os.path.join(tree, "Testing", "Temporary", "LastTest.log")


def read_last_run(tree):
    """{test name: (seconds, outcome)} from CTest's log of the tree's last run."""
    path = last_log(tree)
    runs = {}
    if not os.path.exists(path):
        return runs
    name = None
    seconds = None
    with open(path, errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            started = re.match(r"^\d+/\d+ Testing: (.*)$", line)
            if started:
                name, seconds = started.group(1), None
                continue
            timed = re.match(r"^Test time =\s*([0-9.]+) sec$", line)
            if timed and name is not None:
                seconds = float(timed.group(1))
                continue
            # "Test Passed.", "Test Pass Reason:" (a pass by regular expression), "Test Failed.", ...
            if line.startswith("Test ") and name is not None and seconds is not None:
                runs[name] = (seconds, "passed" if line.startswith("Test Pass") else "FAILED")
                name, seconds = None, None
    return runs


def read_tests(tree):
    """{test name: (time-out or None, case time-out or None, executable, gtest filter suite)}."""
    # Listing the tests rewrites the log of the last run: it is put back as it was.
    log = last_log(tree)
    kept = None
    if os.path.exists(log):
        with open(log, "rb") as f:
            kept = (f.read(), os.stat(log))
    try:
        listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=tree, capture_output=True, text=True)
    finally:
        if kept:
            with open(log, "wb") as f:
                f.write(kept[0])
            os.utime(log, ns=(kept[1].st_atime_ns, kept[1].st_mtime_ns))
    if listing.returncode != 0:
        sys.exit(f"ctest could not list the tests of {tree}:\n{listing.stderr}")
    tests = {}
    for test in json.loads(listing.stdout).get("tests", []):
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        command = test.get("command", [])
        case_timeout = None
        suite = None
        for word in command[1:]:
            if word.startswith("--case_timeout="):
                case_timeout = float(word.split("=", 1)[1]) or None
            if word.startswith("--gtest_filter=") and word.endswith(".*"):
                suite = word[len("--gtest_filter="):-2]
        timeout = properties.get("TIMEOUT")
        tests[test["name"]] = (float(timeout) if timeout else None, case_timeout,
                               os.path.realpath(command[0]) if command else None, suite)
    return tests


def read_case_times(folder):
    """{(executable, suite): [(seconds, case name, case time-out)]} from the test mains' lines."""
    cases = defaultdict(list)
    if not folder or not os.path.isdir(folder):
        return cases
    for entry in os.listdir(folder):
        if not entry.endswith(".tsv"):
            continue
        with open(os.path.join(folder, entry), errors="replace") as lines:
            for line in lines:
                fields = line.rstrip("\n").split("\t")
                if len(fields) != 4:
                    continue
                program, case, seconds, timeout = fields
                suite = case.split(".", 1)[0]
                cases[(os.path.realpath(program), suite)].append((float(seconds), case, float(timeout)))
    return cases


def ratio_of(seconds, limit):
    return seconds / limit if limit else float("inf")


def rows_of(tree, case_times):
    tests = read_tests(tree)
    rows = []
    for name, (seconds, outcome) in read_last_run(tree).items():
        timeout, case_timeout, program, suite = tests.get(name, (None, None, None, None))
        row = {"tree": tree, "test": name, "seconds": seconds, "timeout": timeout, "outcome": outcome,
               "case": None, "case_seconds": None, "case_timeout": case_timeout}
        ratio = ratio_of(seconds, timeout)
        if suite and (program, suite) in case_times:
            case_seconds, case, written_timeout = max(case_times[(program, suite)])
            row["case"], row["case_seconds"] = case, case_seconds
            row["case_timeout"] = case_timeout or written_timeout or None
            ratio = max(ratio, ratio_of(case_seconds, row["case_timeout"]))
        row["ratio"] = ratio
        rows.append(row)
    rows.sort(key=lambda r: (-r["ratio"], -r["seconds"]))
    return rows


def limit_text(limit):
    return f"{limit:.0f} s" if limit else "none"


def describe(row):
    text = (f"{row['ratio']:6.3f}  {row['seconds']:8.2f} s of {limit_text(row['timeout']):>7}  "
            f"{row['test']}")
    if row["case"]:
        text += (f"  [slowest case {row['case']}: {row['case_seconds']:.2f} s of "
                 f"{limit_text(row['case_timeout'])}]")
    if row["outcome"] != "passed":
        text += "  FAILED"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("trees", nargs="+")
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--full", help="write every row, tab-separated, to this file")
    parser.add_argument("--case-times", help="the folder VENDAMO_CASE_TIMES named for the run")
    args = parser.parse_args()

    case_times = read_case_times(args.case_times)
    every = []
    for tree in args.trees:
        rows = rows_of(tree, case_times)
        if not rows:
            print(f"== {tree}: no test run recorded")
            continue
        every += rows
        failed = sum(1 for r in rows if r["outcome"] != "passed")
        total = sum(r["seconds"] for r in rows)
        print(f"== {tree}: {len(rows)} tests, {failed} failed, {total:.0f} s of test time; "
              f"ratio = duration / time-out, tightest first")
        for row in rows[:args.top]:
            print("  " + describe(row))

    if args.full:
        with open(args.full, "w") as out:
            out.write("ratio\ttree\ttest\tseconds\ttimeout\toutcome\tslowest case\tcase seconds\tcase timeout\n")
            for r in sorted(every, key=lambda r: -r["ratio"]):
                out.write("\t".join(str(r[k]) if r[k] is not None else "" for k in
                                    ("ratio", "tree", "test", "seconds", "timeout", "outcome", "case",
                                     "case_seconds", "case_timeout")) + "\n")

    tight = [r for r in every if r["ratio"] > 1 / ROOM]
    if every:
        worst = max(every, key=lambda r: r["ratio"])
        print(f"tightest of all: {worst['tree']}: {describe(worst).strip()}")
    if tight:
        print(f"{len(tight)} test(s) with less than {ROOM:.0f} times their duration in hand:")
        for row in sorted(tight, key=lambda r: -r["ratio"]):
            print(f"  {row['tree']}: {describe(row).strip()}")
    elif every:
        print(f"every test has at least {ROOM:.0f} times its duration in hand")


if __name__ == "__main__":
    main()
