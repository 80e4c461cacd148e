#!/usr/bin/env bash
# A unity build compiles several sources of a target as one translation unit, so their file-local
# names meet (anything in an anonymous namespace, a `static` or a namespace-scope `const`/`constexpr`
# declaration). Two functions of one name then become overloads of each other, and a call can
# silently pick the other file's; a constant or type in one file's scope can hide one of the same name
# that another file declares in an outer scope. Neither is an error to the compiler. This check makes
# them one: within a target, no two sources declare a file-local function of one name, nor another
# file-local name in two files at all. Two constants or types of one name in one scope are refused by
# the compiler, but only when their files share a batch; an alias may be declared again in its scope.
# It reads the whole target, not its batches, so that adding a source, which shifts the batches,
# brings up no clash elsewhere. Overloads within one file are fine, and so are operators and gtest's
# PrintTo, which differ by parameter type by design.
#
# Declarations are read as clang-format leaves them: namespace-scope code starts at column 0.
# Usage: check-unity-names.sh <list-file>, one "<target> <source path>" a line. Prints every clash;
# exits 1 when there is one.
set -euo pipefail

list=$1
[ -s "$list" ] || exit 0

awk '
function ltrim(s) { sub(/^[ \t]+/, "", s); return s }
# The name a column-0 declaration introduces, or "" when the line introduces none.
function declared(line,    s, n, head, i, c, d, name) {
    s = line
    gsub(/\[\[[^]]*\]\][ \t]*/, "", s)
    if (s ~ /^template[ \t]*</) {
        # "template <...> decl" on one line: drop the parameter list.
        d = 0
        for (i = index(s, "<"); i <= length(s); i++) {
            c = substr(s, i, 1)
            if (c == "<") d++
            else if (c == ">" && --d == 0) break
        }
        s = ltrim(substr(s, i + 1))
        if (s == "") return ""
    }
    if (s ~ /^(static_assert|extern|using namespace|namespace|typedef|friend|return|operator)/) return ""
    if (s ~ /^using[ \t]/) {
        s = substr(s, 7)
        # "using ns::name;" brings a name of another namespace into the scope of the file.
        if (match(s, /^[A-Za-z_:0-9]*::[A-Za-z_][A-Za-z0-9_]*[ \t]*;/)) {
            kind = "using"
            target_name = substr(s, 1, RLENGTH - 1)
            sub(/[ \t]+$/, "", target_name)
            match(target_name, /[A-Za-z_][A-Za-z0-9_]*$/)
            return substr(target_name, RSTART, RLENGTH)
        }
        kind = "alias"
        if (match(s, /^[A-Za-z_][A-Za-z0-9_]*[ \t]*=/)) { match(s, /^[A-Za-z_][A-Za-z0-9_]*/); return substr(s, 1, RLENGTH) }
        return ""
    }
    if (match(s, /^(struct|class|union|enum[ \t]+class|enum[ \t]+struct|enum)[ \t]+/)) {
        s = substr(s, RLENGTH + 1)
        kind = "type"
        if (match(s, /^[A-Za-z_][A-Za-z0-9_]*/)) return substr(s, 1, RLENGTH)
        return ""
    }
    # Everything up to the first of ( = { [ ; is "specifiers type name".
    n = match(s, /[(={[;]/)
    if (n == 0) return ""
    head = substr(s, 1, n - 1)
    c = substr(s, n, 1)
    if (head ~ /operator/) return ""
    sub(/[ \t]+$/, "", head)
    if (!match(head, /[A-Za-z_][A-Za-z0-9_]*$/)) return ""
    name = substr(head, RSTART, RLENGTH)
    if (RSTART > 2 && substr(head, RSTART - 2, 2) == "::") return ""   # a member or qualified name
    if (RSTART == 1 && c == "(") return ""                                # a macro call such as TEST(...)
    if (c == "(" && name ~ /^[A-Z][A-Z0-9_]*$/) return ""                # ditto, after a return type
    if (name == "PrintTo" || name ~ /^(const|constexpr|static|inline|auto|void|int|bool|char)$/) return ""
    kind = (c == "(") ? "function" : "variable"
    return name
}
FNR == 1 {
    depth = 0; anon = 0; raw = ""; comment = 0
}
{
    line = $0
    if (raw != "") {                      # inside a raw string literal
        i = index(line, raw)
        if (i == 0) next
        raw = ""
        next
    }
    if (comment) {
        if (index(line, "*/") == 0) next
        comment = 0
        next
    }
    if (match(line, /R"[^(" \t]*\(/)) {   # a raw string opened and not closed on this line
        delim = ")" substr(line, RSTART + 2, RLENGTH - 3) "\""
        if (index(substr(line, RSTART + RLENGTH), delim) == 0) raw = delim
    }
    if (line ~ /^\/\*/ && index(line, "*/") == 0) { comment = 1; next }
    if (line ~ /^namespace[ \t]*\{/) { stack[++depth] = "anon"; anon++; next }
    if (match(line, /^namespace[ \t]+[A-Za-z_:0-9]+[ \t]*\{/)) {
        s = substr(line, 10, RLENGTH - 10); gsub(/[ \t]/, "", s)
        stack[++depth] = s
        next
    }
    if (line ~ /^\}[ \t]*\/\/[ \t]*(anonymous )?namespace/) {
        if (depth > 0) { if (stack[depth] == "anon") anon--; depth-- }
        next
    }
    if (line !~ /^[A-Za-z_[]/) next
    kind = ""
    name = declared(line)
    if (name == "") next
    local = anon > 0 || kind == "using" || line ~ /^(\[\[[^]]*\]\][ \t]*)?static[ \t]/ ||
            (kind == "variable" && line ~ /^(\[\[[^]]*\]\][ \t]*)?(constexpr|const)[ \t]/)
    if (local) note(name, kind)
}
# The namespace a declaration is in, "anon" standing for an anonymous one.
function scope(    i, s) {
    s = ""
    for (i = 1; i <= depth; i++) s = s "::" stack[i]
    return s
}
# Functions of one name clash wherever they are: they silently overload. Constants and types of one
# name clash too: in one scope the compiler refuses them when a batch joins their files, in two scopes
# one hides the other. A name brought in by "using ns::name;" clashes with a file-local one of that
# name as well. Aliases of one name in one scope, and one name brought in from one place, are fine.
function note(name, what,    key, here) {
    if (name == "") return
    key = target SUBSEP name
    here = FILENAME SUBSEP scope() SUBSEP what SUBSEP (what == "using" ? target_name : "")
    if (seen[key SUBSEP FILENAME]++) return
    if (!(key in owner)) {
        owner[key] = here
        return
    }
    split(owner[key], first, SUBSEP)
    if (first[1] != FILENAME && !sameUsing(first, what) && (what != "alias" || first[2] != scope())) {
        printf "%s: file-local %s \"%s\" in both %s and %s\n", target, what, name, first[1], FILENAME
        clashes++
    }
}
# Two files that both bring in one name of another namespace bring in the same entity: no clash.
function sameUsing(first, what) {
    return what == "using" && first[3] == "using" && first[4] == target_name
}
# The list file is read first: it sets the target of each source as the sources are read.
BEGIN {
    while ((getline entry < ARGV[1]) > 0) {
        split(entry, f, " ")
        n++; targets[n] = f[1]; files[n] = f[2]
    }
    close(ARGV[1])
    # awk takes "var=value" operands as assignments; each source is preceded by its target.
    m = 0
    for (i = 1; i <= n; i++) { args[++m] = "target=" targets[i]; args[++m] = files[i] }
    for (i = 1; i <= m; i++) ARGV[i] = args[i]
    ARGC = m + 1
}
END { exit clashes > 0 }
' "$list"
