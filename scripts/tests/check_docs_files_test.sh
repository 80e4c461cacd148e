#!/usr/bin/env bash
# The check of docs/settings.md's kept files passes on the tree and fails on each kind of planted fault,
# in the docs or in the code it holds them to. Every case plants its fault in a scratch copy of the files
# the check reads (never in the tree), runs the check there and puts the copy back.
# Usage: check_docs_files_test.sh <source-root> <scratch-dir>
set -uo pipefail

source_root=$1
scratch=$2
check="$source_root/scripts/check-docs-files.sh"
PYTHON3=$(python3 -c 'import sys; print(sys.executable)') || exit 1
export PYTHON3

files=(docs/settings.md facade/record_outbox.cpp facade/record_outbox.h facade/sale_journal.cpp
       facade/pavora_driver.cpp corvanta/castles/corvanta_capture_outbox.cpp
       corvanta/castles/corvanta_capture_outbox.h platform/store/durable_list.h platform/store/durable_list.cpp)
rm -rf "$scratch"
mkdir -p "$scratch"
for f in "${files[@]}"; do
    mkdir -p "$scratch/$(dirname "$f")"
    cp "$source_root/$f" "$scratch/$f" || exit 1
done

failures=0
fail() {
    echo "FAIL [$1]: $2"
    failures=$((failures + 1))
}

out=$(bash "$check" "$scratch" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "tree" "the unchanged files are refused (exit $rc): $out"

# Runs the check on the scratch copy with one file changed by `plant` (a command run in the copy), and
# expects `expected` in its output.
run_case() {
    local name=$1 file=$2 plant=$3 expected=$4
    cp "$scratch/$file" "$scratch/$file.orig"
    (cd "$scratch" && eval "$plant") && ! cmp -s "$scratch/$file" "$scratch/$file.orig" || {
        fail "$name" "the fault could not be planted"
        mv "$scratch/$file.orig" "$scratch/$file"
        return
    }
    local out rc
    out=$(bash "$check" "$scratch" 2>&1)
    rc=$?
    mv "$scratch/$file.orig" "$scratch/$file"
    if [ $rc -eq 0 ]; then
        fail "$name" "passed, but should have said: $expected"
    elif ! grep -qF -- "$expected" <<<"$out"; then
        fail "$name" "refused without saying '$expected': $out"
    fi
}

docs=docs/settings.md
# name | file | plant (run in the copy) | what the check must print
run_case "the cardholder name left out of the record outbox's row" "$docs" \
    "sed -i 's/ and cardholder name (\`Name\`)//' $docs" \
    "does not name \`Name\`, which a Pavora record keeps in the clear"
run_case "the record outbox's row says it keeps nothing in the clear" "$docs" \
    "sed -i '/^| \`maker-record-outbox.json\` |/s/in the clear/unmasked/g' $docs" \
    "row does not say what it keeps in the clear"
run_case "a new field in a Pavora record's card summary" facade/pavora_driver.cpp \
    "sed -i 's/{\"Name\", r.cardHolderName.value_or(\"\")}/&, {\"Holder\", \"\"}/' facade/pavora_driver.cpp" \
    "does not name \`Holder\`"
run_case "the outbox no longer cuts the last four digits" facade/record_outbox.cpp \
    "sed -i '/cut(\"Last4\", 4, false);/d' facade/record_outbox.cpp" \
    "does not name \`Last4\`"
run_case "the outbox cuts to the first eight digits" facade/record_outbox.cpp \
    "sed -i 's/cut(\"First6\", 6, true)/cut(\"First6\", 8, true)/' facade/record_outbox.cpp" \
    "does not say \`First6\` is cut to its first 8 digits"
run_case "the capture outbox keeps the cardholder name too" corvanta/castles/corvanta_capture_outbox.cpp \
    "sed -i 's/|| entry.tag == \"5F24\"/& || entry.tag == \"5F20\"/' corvanta/castles/corvanta_capture_outbox.cpp" \
    "does not say it keeps the tag 5F20 in the clear"
run_case "more names for a file set aside" platform/store/durable_list.h \
    "sed -i 's/kMostSetAside = 1000;/kMostSetAside = 2000;/' platform/store/durable_list.h" \
    "does not give their bound, up to 2000"
run_case "a record's first pause longer" facade/record_outbox.h \
    "sed -i 's/kFirstRetry{30}/kFirstRetry{60}/' facade/record_outbox.h" \
    "does not give its pauses as (1 min, doubling up to 10 min)"
run_case "a capture's longest pause shorter" corvanta/castles/corvanta_capture_outbox.h \
    "sed -i 's/kLongestRetry{600}/kLongestRetry{300}/' corvanta/castles/corvanta_capture_outbox.h" \
    "does not give its pauses as (30 s, doubling up to 5 min)"
run_case "an update tried once more" facade/record_outbox.h \
    "sed -i 's/kLookupMisses = 3;/kLookupMisses = 4;/' facade/record_outbox.h" \
    "after its fourth look-up"
run_case "the senders' locks left out" "$docs" \
    "sed -i '/^| \`maker-record-outbox.json.sender\`/d' $docs" \
    "no row names \`maker-record-outbox.json.sender\`"
run_case "a new file beside each list" platform/store/durable_list.cpp \
    "sed -i 's/beside(file, \".lock\")/beside(file, \".guard\")/' platform/store/durable_list.cpp" \
    "no row names \`pavora-capture-outbox.json.guard\`"

if [ $failures -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
echo "docs files check: every planted fault refused"
