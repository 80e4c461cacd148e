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
# or "internal" names the libraries' own code for their maintainers; only a name it writes in the
# host's namespaces (`vplatform::`, `vendamo::`, `draviton::`) must be installed.
# "Declared" means the name appears in the code of a listed header (comments left out).
# Then, from the listed headers' classes and their members (static or not):
#   - each docs/settings.md heading names the installed headers (`facade/maker_server_settings.h`) that
#     declare the names its tables give a host, and those names are declared there (a class's member
#     in that class);
#   - calls are shown in the form a host writes them: `X::f` only for a static `f`; a member of a
#     class reached through a static accessor (`getInstance()`, `shared()`, ...) as
#     `X::getInstance()->f`, the accessor static and `f` a member of what it gives.
# Then the facts the docs give a host, held to the code:
#   - the table of result keys in docs/api.md ("| gateway | operation | status | approved | keys |"):
#     every key, and every value it fixes, is a text the gateway's driver (facade/<driver>.cpp and .h)
#     sends; the table must be there;
#   - every number in a "code" or "codes" column of the README's and docs/api.md's tables, and every
#     ("domain", code) they write, is declared in the code (facade/, tillora/config/tillora_errors.h,
#     draviton/common/), the domain as a text;
#   - each ```cpp block of the README's quick start is a run of examples/payment_host/main.cpp's lines as
#     they stand (indentation aside).
# Usage: check-public-names.sh [source-root]. Prints every name not found; exits 1 when there is one.
# PYTHON3 names the interpreter of the second part (python3 by default).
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

"${PYTHON3:-python3}" - "$scratch/headers" "${docs[@]}" <<'FORMS' || status=1
import re
import sys

# argv: the list of installed headers, then the docs. Reads the headers' code (comments, literals and
# preprocessor lines left out) into classes and their members, then checks the docs' call forms and
# the headers each settings table's heading names.
headers_list, docs = sys.argv[1], sys.argv[2:]
with open(headers_list) as f:
    installed = [line.strip() for line in f if line.strip()]

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


# Comments, string and character literals (not a digit separator, as in 65'000) and preprocessor
# lines with their continuations.
NOT_CODE = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|(?<![0-9A-Za-z_])'(?:\\.|[^'\\\n]){1,8}'"
                      r"|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.S | re.M)


def code_of(text):
    """The text with comments, literals and preprocessor lines blanked."""
    return NOT_CODE.sub(lambda m: '""' if m.group().startswith('"') else " ", text)


CLOSES = {}  # bracket index: index just past its closing bracket, in the header being read


def bracket_pairs(code):
    pairs, stack = {}, []
    for m in re.finditer(r"[{}()\[\]]", code):
        if m.group() in "{([":
            stack.append(m.start())
        elif stack:
            pairs[stack.pop()] = m.start() + 1
    return pairs


def matching(code, at):
    """Index just past the bracket that closes the one at `at`."""
    return CLOSES.get(at, len(code))


class Scope:
    def __init__(self, name, header):
        self.name = name
        self.header = header
        self.members = {}  # name: {"static": bool, "function": bool, "returns": text}


classes = {}  # class name: [Scope, ...] (one per definition)
words_of_header = {}

TYPE_START = re.compile(r"^(?:template\s*<.*>\s*)?(class|struct|union|enum(?:\s+class|\s+struct)?)\b")
ACCESS = re.compile(r"\b(public|private|protected)\s*:(?!:)")
NOISE = re.compile(r"\[\[.*?\]\]|\b[A-Z][A-Z0-9_]*_EXPORT\b|\balignas\s*\(.*?\)")


def declared_name(decl):
    """(name, is_function, text before the name) of one member declaration, or None."""
    decl = NOISE.sub(" ", ACCESS.sub(" ", decl)).strip()
    if not decl or re.match(r"^(friend|using|typedef|static_assert)\b", decl) or "operator" in decl:
        return None
    angle = paren = 0
    for i, c in enumerate(decl):
        if c == "<" and paren == 0:
            angle += 1
        elif c == ">" and paren == 0 and angle > 0:
            angle -= 1
        elif c == "(" and angle == 0:
            names = list(IDENT.finditer(decl[:i]))
            if not names:
                return None
            last = names[-1]
            if decl[:i].rstrip().endswith(last.group()) and last.group() not in ("decltype", "alignof"):
                return last.group(), True, decl[: last.start()]
            return None
        elif c in "={[:" and angle == 0 and paren == 0:
            if c == ":" and (decl[i : i + 2] == "::" or decl[i - 1 : i + 1] == "::"):
                continue
            decl = decl[:i]
            break
    names = list(IDENT.finditer(decl))
    if not names:
        return None
    return names[-1].group(), False, decl[: names[-1].start()]


def parse_scope(code, start, end, scope, header):
    """Members of the class body code[start:end] into `scope`; nested types are classes too."""
    i = start
    decl_start = start
    while i < end:
        c = code[i]
        if c in "([":
            i = matching(code, i)
            continue
        if c == "{":
            head = code[decl_start:i]
            clean = NOISE.sub(" ", ACCESS.sub(" ", head)).strip()
            nested = TYPE_START.match(clean)
            if nested:
                names = [m.group() for m in IDENT.finditer(clean.split(":")[0] if nested.group(1) != "enum" else clean)
                         if m.group() not in ("class", "struct", "union", "enum", "final", "template", "typename")]
                close = matching(code, i)
                inner_name = names[-1] if names else None
                if nested.group(1).startswith("enum"):
                    for enumerator in re.findall(r"(?:^|,)\s*([A-Za-z_]\w*)", code[i + 1 : close - 1]):
                        if scope is not None:
                            scope.members.setdefault(enumerator, {"static": True, "function": False, "returns": ""})
                        if inner_name:
                            classes.setdefault(inner_name, [])
                if inner_name and not nested.group(1).startswith("enum"):
                    inner = Scope(inner_name, header)
                    classes.setdefault(inner_name, []).append(inner)
                    parse_scope(code, i + 1, close - 1, inner, header)
                if inner_name and scope is not None:
                    scope.members.setdefault(inner_name, {"static": True, "function": False, "returns": ""})
                i = close
                continue
            found = declared_name(head)
            close = matching(code, i)
            if found and found[1]:
                # A function's body ends the declaration.
                record(scope, found, header)
                i = close
                decl_start = i
                continue
            i = close  # a brace initialiser: the declaration goes on
            continue
        if c == ";" or c == "}":
            found = declared_name(code[decl_start:i])
            if found:
                record(scope, found, header)
            decl_start = i + 1
        i += 1


namespace_names = {}  # header: set of names declared at namespace scope


def record(scope, found, header):
    name, function, before = found
    entry = {"static": bool(re.search(r"\bstatic\b", before)), "function": function, "returns": before}
    if scope is None:
        namespace_names.setdefault(header, set()).add(name)
        return
    old = scope.members.get(name)
    if old:
        # Overloads: static when any of them is.
        old["static"] = old["static"] or entry["static"]
        old["function"] = old["function"] or function
        return
    scope.members[name] = entry


def parse_namespace(code, start, end, header):
    i = start
    decl_start = start
    while i < end:
        c = code[i]
        if c in "([":
            i = matching(code, i)
            continue
        if c == "{":
            head = code[decl_start:i]
            clean = NOISE.sub(" ", head).strip()
            if re.match(r"^(inline\s+)?namespace\b", clean) or re.match(r'^extern\s*""', clean):
                close = matching(code, i)
                parse_namespace(code, i + 1, close - 1, header)
                i = close
                decl_start = i
                continue
            nested = TYPE_START.match(clean)
            if nested:
                parse_scope(code, decl_start, matching(code, i), None, header)
                i = matching(code, i)
                continue
            found = declared_name(head)
            close = matching(code, i)
            if found and found[1]:
                record(None, found, header)
                i = close
                decl_start = i
                continue
            i = close
            continue
        if c == ";":
            found = declared_name(code[decl_start:i])
            if found:
                record(None, found, header)
            decl_start = i + 1
        i += 1


for header in installed:
    try:
        with open(header, errors="replace") as f:
            code = code_of(f.read())
    except OSError:
        continue
    words_of_header[header] = set(IDENT.findall(code))
    CLOSES = bracket_pairs(code)
    parse_namespace(code, 0, len(code), header)

bad = False


def report(path, line, message):
    global bad
    print(f"{path}:{line}: {message}")
    bad = True


def scopes(name):
    return classes.get(name, [])


def member(cls, name):
    for scope in scopes(cls):
        if name in scope.members:
            return scope.members[name]
    return None


def returned_class(entry, fallback):
    """The class a member function's return type names, else `fallback`."""
    for word in reversed(IDENT.findall(entry["returns"])):
        if word in classes and word != "std":
            return word
    return fallback


CHAIN = re.compile(r"((?:[A-Za-z_]\w*::)+)([A-Za-z_]\w*)(\s*\([^()]*\))?(?:\s*(->|\.)\s*([A-Za-z_]\w*))?")
ACCESSOR = re.compile(r"^(getInstance|shared\w*|share\w*)$")


def accessor_of(cls):
    """The static call that gives a singleton class's object, as a host writes it, or None."""
    for scope in scopes(cls):
        for name, entry in scope.members.items():
            if entry["static"] and entry["function"] and ACCESSOR.match(name) and returned_class(entry, None) == cls:
                return f"{cls}::{name}()" + ("." if "&" in entry["returns"] else "->")
    return None


def check_forms(span, path, line):
    for m in CHAIN.finditer(span):
        qualifiers = [q for q in m.group(1).split("::") if q]
        if qualifiers[0] == "sim":
            continue
        cls, name = qualifiers[-1], m.group(2)
        entry = member(cls, name) if cls in classes else None
        if entry is None or not entry["function"] or name == cls:
            continue
        through = m.group(5)
        if through and m.group(3) is not None:
            # An object a static call gives, then a member of it.
            if not entry["static"]:
                report(path, line, f"`{cls}::{name}()` is shown as a static call, but `{name}` is a member of `{cls}`")
                continue
            target = returned_class(entry, cls)
            reached = member(target, through)
            if reached is None:
                report(path, line, f"`{through}` is not a member of `{target}`, which `{cls}::{name}()` gives")
            elif reached["static"] and reached["function"]:
                report(path, line, f"`{through}` is static in `{target}`: call it as `{target}::{through}`")
            continue
        accessor = None if entry["static"] else accessor_of(cls)
        if accessor:
            report(path, line, f"`{cls}::{name}` is shown as a static call, but it is a member of the object "
                               f"`{accessor[:-2] if accessor.endswith('->') else accessor[:-1]}` gives: "
                               f"write `{accessor}{name}`")


def declared_in(name, headers):
    """Whether a doc name (qualified or lone, a call's parentheses dropped) is declared in `headers`."""
    parts = [p for p in name.split("::") if p]
    for i, part in enumerate(parts):
        defined = [s for s in scopes(part) if s.header in headers]
        if defined:
            rest = parts[i + 1:]
            return not rest or any(rest[0] in s.members for s in defined)
        if scopes(part):
            return False  # a class of another header
    return any(parts[-1] in words_of_header.get(h, ()) for h in headers)


HEADER_SPAN = re.compile(r"`([A-Za-z0-9_./-]+\.h)`")
SPAN = re.compile(r"`([^`]+)`")
QUALIFIED = re.compile(r"(?<![\w:.>])[A-Za-z_]\w*(?:::[A-Za-z_]\w*)+")
CALL = re.compile(r"(?<![\w:.>-])([A-Za-z_]\w*)\(")

for path in docs:
    settings = path.endswith("settings.md")
    api = path.endswith("api.md")
    with open(path) as f:
        lines = f.read().split("\n")
    section_headers = []
    section_line = 0
    key_section = False
    in_table = False
    change_column = None
    member_table = False
    for number, text in enumerate(lines, 1):
        if text.startswith("#"):
            key_section = api and re.match(r"^## (Request|Result) keys", text) is not None
            if text.startswith("## "):
                section_headers = HEADER_SPAN.findall(text)
                section_line = number
        if not text.startswith("|"):
            in_table = False
            if not key_section:
                for span in SPAN.findall(text):
                    check_forms(span, path, number)
            continue
        cells = [c.strip() for c in text.strip().strip("|").split("|")]
        if not in_table:
            in_table = True
            change_column = next((i for i, c in enumerate(cells) if c in ("where to change it", "how to change")), None)
            member_table = len(cells) >= 3 and cells[0] == "setting" and cells[2] == "meaning"
            continue
        if re.match(r"^\|[-: |]+\|?\s*$", text):
            continue
        for i, cell in enumerate(cells):
            if settings and re.match(r"^(fixed|internal)", cell):
                # The libraries' own names, for their maintainers: never in the host's namespaces.
                for span in SPAN.findall(cell):
                    for q in re.findall(r"\b(?:vplatform|vendamo|draviton)::[\w:]+", span):
                        if not any(q.split("::")[-1] in w for w in words_of_header.values()):
                            report(path, number, f"`{q}` is written as the host's, but no installed header declares it")
                continue
            if key_section:
                continue
            for span in SPAN.findall(cell):
                check_forms(span, path, number)
            host_cell = settings and (i == change_column or (member_table and i == 0 and re.match(r"^`[^`]+`(, `[^`]+`)*$", cell)))
            if not host_cell or "`sim::" in cell:
                continue
            for span in SPAN.findall(cell):
                if span.endswith(".h") or span.startswith("sim::"):
                    continue
                names = [q for q in QUALIFIED.findall(span)]
                names += [c for c in CALL.findall(span)]
                whole = re.match(r"^([A-Za-z_]\w*)(\(\))?$", span)
                if whole and re.search(r"[a-z]", whole.group(1)) and re.search(r"[A-Z_]", whole.group(1)):
                    names.append(whole.group(1))
                for name in names:
                    if not section_headers:
                        report(path, number, f"`{name}`: the heading (line {section_line}) names no installed "
                                             f"header that declares it")
                    elif not declared_in(name, section_headers):
                        report(path, number, f"`{name}` is not declared in the headers its heading names "
                                             f"({', '.join(section_headers)})")

sys.exit(1 if bad else 0)
FORMS

"${PYTHON3:-python3}" - <<'FACTS' || status=1
import glob
import re
import sys

# The facts the docs give a host, held to the code: the result keys of each gateway and operation (and
# the values the table fixes) are texts its driver sends, every error code and domain the docs name is
# in the code, and the code the README's quick start quotes is the example's own.
DRIVERS = {
    "Draviton": "facade/draviton_v4_driver.cpp",
    "Pavora": "facade/pavora_driver.cpp",
    "VureDudu": "facade/vuredudu_driver.cpp",
}
EXAMPLE = "examples/payment_host/main.cpp"
bad = False


def report(path, line, message):
    global bad
    print(f"{path}:{line}: {message}")
    bad = True


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return None


def literals(text):
    return set(re.findall(r'"((?:\\.|[^"\\\n])*)"', text))


def numbers(text):
    return set(re.findall(r"(?<![\w.'])-?\d+(?![\w.'])", re.sub(r"//[^\n]*", "", text)))


api = read("docs/api.md").split("\n")

# 1. The result keys table: | gateway | operation | status | approved | keys |.
# A driver's texts: its source and its header.
sent = {gateway: literals((read(path) or "") + (read(path[:-4] + ".h") or "")) for gateway, path in DRIVERS.items()}
head = None
rows = 0
for number, text in enumerate(api, 1):
    if text.startswith("| gateway | operation | status | approved | keys |"):
        head = number
        continue
    if head is None or not text.startswith("|"):
        if head is not None and rows:
            break
        continue
    if re.match(r"^\|[-: |]+\|?\s*$", text):
        continue
    cells = [c.strip() for c in text.strip().strip("|").split("|")]
    if len(cells) != 5:
        report("docs/api.md", number, "a row of the result keys table without its five cells")
        continue
    rows += 1
    gateway, operation, status, approved, keys = cells
    if gateway not in DRIVERS:
        report("docs/api.md", number, f"result keys of `{gateway}`, a gateway with no driver")
        continue
    where = DRIVERS[gateway]
    items = re.findall(r'`([^`]+)`(?: "([^"]*)")?', status + ", " + keys)
    if not items:
        report("docs/api.md", number, f"the {gateway} {operation} row names no key")
    for key, value in items:
        if key not in sent[gateway]:
            report("docs/api.md", number, f"the {gateway} {operation} result key `{key}` is not a text {where} sends")
        if value and value not in sent[gateway]:
            report("docs/api.md", number, f'the {gateway} {operation} value "{value}" of `{key}` is not a text {where} sends')
if head is None or rows == 0:
    report("docs/api.md", 0, "no table of the result keys of each gateway and operation")

# 2. Error codes: the code columns of every table and each ("domain", code) the docs name.
sources = ""
for path in sorted(glob.glob("facade/*.h") + glob.glob("facade/*.cpp") + glob.glob("draviton/common/*.h")
                   + ["tillora/config/tillora_errors.h"]):
    sources += read(path) or ""
declared = numbers(sources)
domains = literals(sources)
for path in ("README.md", "docs/api.md"):
    columns = None
    for number, text in enumerate(read(path).split("\n"), 1):
        for domain, code in re.findall(r'\("([^"]+)", (-?\d+)[,)]', text):
            if code not in declared:
                report(path, number, f"the code {code} is declared nowhere in the code")
            if domain not in domains:
                report(path, number, f'the error domain "{domain}" is a text nowhere in the code')
        if not text.startswith("|"):
            columns = None
            continue
        cells = [c.strip() for c in text.strip().strip("|").split("|")]
        if columns is None:
            columns = [i for i, c in enumerate(cells) if c in ("code", "codes")]
            continue
        if re.match(r"^\|[-: |]+\|?\s*$", text):
            continue
        for i in columns:
            if i < len(cells):
                for code in re.findall(r"(?<![\w`])-?\d+", cells[i]):
                    if code.lstrip("-") and code not in declared and code.lstrip("-") not in declared:
                        report(path, number, f"the code {code} is declared nowhere in the code")

# 3. The quick start's code: each block is a run of the example's own lines.
example = [line.strip() for line in (read(EXAMPLE) or "").split("\n") if line.strip()]
readme = read("README.md").split("\n")
inside = False
block = None
for number, text in enumerate(readme, 1):
    if text.startswith("## "):
        inside = text.startswith("## Quick start")
        continue
    if not inside:
        continue
    fence = text.strip()
    if block is None and fence == "```cpp":
        block = (number, [])
        continue
    if block is not None and fence == "```":
        start, lines = block
        block = None
        if not lines:
            continue
        found = any(example[i : i + len(lines)] == lines for i in range(len(example) - len(lines) + 1))
        if not found:
            report("README.md", start, f"the quick start quotes code that is not {EXAMPLE}'s as it stands")
        continue
    if block is not None and fence:
        block[1].append(fence)

sys.exit(1 if bad else 0)
FACTS

if [ $missing_headers -ne 0 ] || [ $status -ne 0 ]; then
    echo "public names: the docs name what the installed package does not declare (see above)"
    exit 1
fi
echo "public names: every name the README and docs give is declared in an installed header"
