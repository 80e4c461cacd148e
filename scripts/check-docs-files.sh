#!/usr/bin/env bash
# Holds docs/settings.md's table of the files the SDK keeps in the app data folder to the code that
# writes them, where the code states the fact plainly:
#   - every list file the code names (kFileName of facade/record_outbox.cpp and
#     corvanta/castles/corvanta_capture_outbox.cpp) has its row, and so has each file the lists make
#     beside it (the suffixes platform/store/durable_list.cpp and facade/sale_journal.cpp add);
#   - the record outbox's row names, in backticks and "in the clear", each card summary field a Pavora
#     record carries (PavoraDriver::cardSummary) that the outbox does not cut (trimmedCardSummary's
#     cut() calls), and says how far it cuts the others ("first six", "last four");
#   - the capture outbox's row names each tag the outbox keeps although logs mask it (keptTags), "in the
#     clear";
#   - the rows say the retry pauses (kFirstRetry, kLongestRetry), the update's look-ups (kLookupMisses)
#     and the set-aside names' bound (DurableList::kMostSetAside) as the code has them.
# Usage: check-docs-files.sh [source-root]. Prints every mismatch; exits 1 when there is one.
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}

"${PYTHON3:-python3}" - "$root" <<'CHECK'
import re
import sys
from pathlib import Path

root = Path(sys.argv[1])
problems = []


def read(relative):
    path = root / relative
    if not path.is_file():
        problems.append(f"{relative} is missing")
        return ""
    return path.read_text(encoding="utf-8")


def found(pattern, text, what):
    match = re.search(pattern, text, re.S | re.M)
    if not match:
        problems.append(f"cannot find {what}")
    return match


docs = read("docs/settings.md")
outbox_cpp = read("facade/record_outbox.cpp")
outbox_h = read("facade/record_outbox.h")
captures_cpp = read("corvanta/castles/corvanta_capture_outbox.cpp")
captures_h = read("corvanta/castles/corvanta_capture_outbox.h")
durable_h = read("platform/store/durable_list.h")
durable_cpp = read("platform/store/durable_list.cpp")
journal_cpp = read("facade/sale_journal.cpp")
pavora_cpp = read("facade/pavora_driver.cpp")

# The rows of the table, by the names in their first cell.
rows = {}
section = found(r"^## Files the SDK keeps in the app data folder(.*?)(?=^## |\Z)", docs,
                "the section of the files the SDK keeps in docs/settings.md")
if section:
    table = [line for line in section.group(1).splitlines() if line.startswith("|")]
    for line in table[2:]:
        cells = line.strip().strip("|").split("|")
        for name in re.findall(r"`([^`]+)`", cells[0]):
            rows[name] = line


def row(name):
    if name not in rows:
        problems.append(f"docs/settings.md: no row names `{name}`")
    return rows.get(name, "")


def seconds_text(seconds):
    return f"{seconds // 60} min" if seconds >= 60 and seconds % 60 == 0 else f"{seconds} s"


ORDINALS = {1: "first", 2: "second", 3: "third", 4: "fourth", 5: "fifth", 6: "sixth"}
COUNTS = {4: "four", 6: "six", 10: "ten"}

# The list files and what the lists make beside them.
record_file = found(r'kFileName = "([^"]+)"', outbox_cpp, "the record outbox's file name")
capture_file = found(r'kFileName = "([^"]+)"', captures_cpp, "the capture outbox's file name")
lists = [m.group(1) for m in (record_file, capture_file) if m]
beside = sorted(set(re.findall(r'beside\([^,]+, "(\.[a-z]+)"\)', durable_cpp)))
if not beside:
    problems.append("cannot find the files platform/store/durable_list.cpp makes beside a list")
aside = found(r'beside\(file, "(\.unreadable-)" \+', durable_cpp, "the name of a set-aside list file")
owners = found(r'path \+= "(\.[a-z]+)";', journal_cpp, "the journal's owners file")
for name in lists:
    row(name)
    for suffix in beside:
        row(name + suffix)
    row(f".{name}.<16 hex digits>.tmp")
    if aside:
        row(name + aside.group(1) + "<n>")
if record_file and owners:
    row(record_file.group(1) + owners.group(1))

# The card summary of a Pavora record, and what the outbox cuts of it.
if record_file:
    text = row(record_file.group(1))
    summary = found(r"std::string PavoraDriver::cardSummary\(.*?const Value summary\{(.*?)\};", pavora_cpp,
                    "the fields of PavoraDriver::cardSummary")
    cuts = re.findall(r'cut\("(\w+)", (\d+), (true|false)\)', outbox_cpp)
    if not cuts:
        problems.append("cannot find what trimmedCardSummary cuts of a card summary")
    cut = {field: (int(keep), leading == "true") for field, keep, leading in cuts}
    if summary:
        for field in re.findall(r'\{"(\w+)",', summary.group(1)):
            if field in cut:
                keep, leading = cut[field]
                words = f"{'first' if leading else 'last'} {COUNTS.get(keep, str(keep))}"
                if words not in text:
                    problems.append(f"docs/settings.md: the `{record_file.group(1)}` row does not say "
                                    f"`{field}` is cut to its {words} digits")
            elif field != "Type" and f"`{field}`" not in text:
                problems.append(f"docs/settings.md: the `{record_file.group(1)}` row does not name `{field}`, "
                                "which a Pavora record keeps in the clear")
        if "in the clear" not in text:
            problems.append(f"docs/settings.md: the `{record_file.group(1)}` row does not say what it keeps "
                            "in the clear")
    misses = found(r"kLookupMisses = (\d+);", outbox_h, "kLookupMisses")
    if misses and f"{ORDINALS.get(int(misses.group(1)), misses.group(1))} look-up" not in text:
        problems.append(f"docs/settings.md: the `{record_file.group(1)}` row does not say an update goes "
                        f"after its {ORDINALS.get(int(misses.group(1)))} look-up")

# The tags the capture outbox keeps although a log masks them.
if capture_file:
    text = row(capture_file.group(1))
    kept = found(r"std::string keptTags\(.*?\n\}", captures_cpp, "keptTags")
    for tag in re.findall(r'entry\.tag == "([0-9A-F]+)"', kept.group(0) if kept else ""):
        if tag not in text or "in the clear" not in text:
            problems.append(f"docs/settings.md: the `{capture_file.group(1)}` row does not say it keeps the "
                            f"tag {tag} in the clear")

# The pauses between tries of each list.
for name, header in ((record_file, outbox_h), (capture_file, captures_h)):
    if not name:
        continue
    first = found(r"kFirstRetry\{(\d+)\}", header, f"the first retry of {name.group(1)}")
    longest = found(r"kLongestRetry\{(\d+)\}", header, f"the longest retry of {name.group(1)}")
    if first and longest:
        words = f"({seconds_text(int(first.group(1)))}, doubling up to {seconds_text(int(longest.group(1)))})"
        if words not in row(name.group(1)):
            problems.append(f"docs/settings.md: the `{name.group(1)}` row does not give its pauses as {words}")

# How many names a file set aside may take.
most = found(r"kMostSetAside = (\d+);", durable_h, "DurableList::kMostSetAside")
if most and aside and lists:
    text = row(lists[0] + aside.group(1) + "<n>")
    if f"up to {most.group(1)} " not in text:
        problems.append(f"docs/settings.md: the set-aside files' row does not give their bound, "
                        f"up to {most.group(1)}")

for problem in dict.fromkeys(problems):
    print(f"docs files: {problem}")
if problems:
    sys.exit(1)
print("docs files: docs/settings.md's kept files agree with the code")
CHECK
