#!/usr/bin/env bash
# Checks that what README.md, docs/api.md and docs/settings.md name for a host app is in the installed
# package: every name the docs give in backticks is declared in a header of the install list
# (VENDAMO_PUBLIC_HEADERS in cmake/VendamoInstall.cmake), and every header they name is on that list.
#   - header paths (`facade/vendamo.h`, or `vendamo.h` for one listed under its folder);
#   - qualified names (`MakerServerSettings::baseUrl`, `vplatform::setLogSink`): each part;
#   - calls (`connectTcpAccessory(info, host, port)`): the function;
#   - a lone lowerCamel name (`processSaleWithError`), in the README, in docs/api.md outside the
#     request- and result-key sections (dictionary keys, not code), and in the columns of
#     docs/settings.md that say where a setting is changed or list a record's members;
#   - in those columns also any other lone name in mixed case (`MakerServerSettings`); a record's
#     members only where the cell is nothing but names (`liveTmsUrl`, `testTmsUrl`).
# Names of the emulators (`sim::...`, and lone names in a cell that names one) must be declared under
# sim/ instead: they ship in vendamo-cli, not in the package. A settings cell that begins with "fixed"
# or "internal" names the libraries' own code for their maintainers and is not checked.
# "Declared" means the name appears in the code of a listed header (comments left out).
# Usage: check-public-names.sh [source-root]. Prints every name not found; exits 1 when there is one.
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

install_list=cmake/VendamoInstall.cmake
docs=(README.md docs/api.md docs/settings.md)
for f in "$install_list" "${docs[@]}"; do
    if [ ! -f "$f" ]; then
        echo "public names: $f is missing" >&2
        exit 2
    fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The install list: the lines between "set(VENDAMO_PUBLIC_HEADERS" and the ")" that closes it.
awk '/^set\(VENDAMO_PUBLIC_HEADERS/ { inside = 1; next }
     inside && /^\)/ { exit }
     inside { sub(/#.*/, ""); gsub(/[ \t]/, ""); if ($0 != "") print }' "$install_list" >"$scratch/headers"
if [ ! -s "$scratch/headers" ]; then
    echo "public names: no header list in $install_list" >&2
    exit 2
fi
missing_headers=0
while read -r header; do
    if [ ! -f "$header" ]; then
        echo "public names: $install_list lists $header, which does not exist"
        missing_headers=1
    fi
done <"$scratch/headers"

# The words of the listed headers' code, and of the emulators' headers.
words_of() { sed -e 's://.*$::' "$@" | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u; }
mapfile -t listed <"$scratch/headers"
words_of "${listed[@]}" >"$scratch/installed"
mapfile -t emulators < <(find sim -name '*.h' -not -path '*/tests/*' | sort)
words_of "${emulators[@]}" >"$scratch/emulated"

status=0
awk -v headers="$scratch/headers" -v installed="$scratch/installed" -v emulated="$scratch/emulated" '
BEGIN {
    while ((getline w < installed) > 0) inst[w] = 1
    while ((getline w < emulated) > 0) emu[w] = 1
    while ((getline h < headers) > 0) { listed[h] = 1; n = split(h, parts, "/"); base[parts[n]] = 1 }
    bad = 0
}
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
function report(what, name) { printf "%s:%d: %s `%s` is not in the installed headers\n", FILENAME, FNR, what, name; bad = 1 }
function reportEmulated(name) { printf "%s:%d: `%s` is not declared in the emulators (sim/)\n", FILENAME, FNR, name; bad = 1 }
# A qualified name: each part declared (after "sim", in the emulators).
function checkQualified(name,   parts, n, i) {
    n = split(name, parts, "::")
    if (parts[1] == "sim") {
        for (i = 2; i <= n; i++) if (!(parts[i] in emu)) { reportEmulated(name); return }
        return
    }
    for (i = 1; i <= n; i++) if (!(parts[i] in inst)) { report("name", name); return }
}
function checkLone(name, emulatorCell) {
    if (name in inst) return
    if (emulatorCell && (name in emu)) return
    report("name", name)
}
# One backticked span of a cell (or of a prose line).
function checkSpan(span, lone, emulatorCell,   rest, name, before) {
    if (span ~ /^[A-Za-z0-9_.\/-]+\.h$/) {
        if (span ~ /^sim\//) return
        if ((span in listed) || (span !~ /\// && (span in base))) return
        report("header", span)
        return
    }
    rest = span
    while (match(rest, /[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)+/)) {
        checkQualified(substr(rest, RSTART, RLENGTH))
        rest = substr(rest, RSTART + RLENGTH)
    }
    rest = span
    while (match(rest, /[A-Za-z_][A-Za-z0-9_]*\(/)) {
        name = substr(rest, RSTART, RLENGTH - 1)
        before = RSTART > 1 ? substr(rest, RSTART - 1, 1) : ""
        if (before != ":" && before != "." && before != "-") checkLone(name, emulatorCell)
        rest = substr(rest, RSTART + RLENGTH)
    }
    if (span ~ /^[A-Za-z_][A-Za-z0-9_]*(\(\))?$/) {
        name = span
        sub(/\(\)$/, "", name)
        if (name ~ /^[a-z][A-Za-z0-9_]*[A-Z]/) { if (lone) checkLone(name, emulatorCell) }
        else if (lone == 2 && name ~ /[a-z]/ && name ~ /[A-Z_]/) checkLone(name, emulatorCell)
    }
}
# Every span of a text; `lone`: 0 no lone names, 1 lowerCamel ones, 2 any in mixed case or with "_".
function checkText(text, lone,   emulatorCell, rest, span) {
    emulatorCell = text ~ /`sim::/
    rest = text
    while (match(rest, /`[^`]+`/)) {
        span = substr(rest, RSTART + 1, RLENGTH - 2)
        rest = substr(rest, RSTART + RLENGTH)  # before checkSpan, whose matches move RSTART
        checkSpan(span, lone, emulatorCell)
    }
}
FNR == 1 { inTable = 0; keySection = 0; isSettings = FILENAME ~ /settings\.md$/; isApi = FILENAME ~ /api\.md$/ }
/^#/ { keySection = isApi && ($0 ~ /^## (Request|Result) keys/) }
/^\|/ {
    line = $0
    sub(/^\|/, "", line); sub(/\|[ \t]*$/, "", line)
    ncells = split(line, cells, "|")
    if (!inTable) {
        inTable = 1; changeColumn = 0; memberTable = 0
        for (i = 1; i <= ncells; i++) {
            c = trim(cells[i])
            if (c == "where to change it" || c == "how to change") changeColumn = i
        }
        memberTable = trim(cells[1]) == "setting" && ncells >= 3 && trim(cells[3]) == "meaning"
        next
    }
    if ($0 ~ /^\|[-: |]+\|?[ \t]*$/) next
    for (i = 1; i <= ncells; i++) {
        c = trim(cells[i])
        if (isSettings && c ~ /^(fixed|internal)/) continue
        lone = 0
        if (isSettings && (i == changeColumn || (memberTable && i == 1 && c ~ /^`[^`]+`(, `[^`]+`)*$/))) lone = 2
        else if (!isSettings && !keySection) lone = 1
        checkText(c, lone)
    }
    next
}
{ inTable = 0; checkText($0, (isSettings || keySection) ? 0 : 1) }
END { exit bad }
' "${docs[@]}" || status=1

if [ $missing_headers -ne 0 ] || [ $status -ne 0 ]; then
    echo "public names: the docs name what the installed package does not declare (see above)"
    exit 1
fi
echo "public names: every name the README and docs give is declared in an installed header"
