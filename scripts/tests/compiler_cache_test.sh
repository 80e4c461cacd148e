#!/usr/bin/env bash
# The compiler cache, as this tree's compiles call it, never serves an object built against other
# headers than the ones in the tree. A small source includes one header and states the header's class
# size in a symbol name; it is compiled through the tree's launcher on a private cache (never the
# shared one), once with a precompiled header in the form CMake gives the tree's compiler (as library
# modules and tests compile) and once without (as the emulators do):
#   - an unchanged tree hits, and a changed header misses;
#   - a header edited while its compile runs (after the cache looked at it, before the compiler read
#     it) leaves nothing that a tree holding the header as it was can be served;
#   - nor does such a compile through the settings the tree used before (ccache's default mode),
#     whose objects a shared cache still holds, even once a tree on those settings looked them up.
# Usage: compiler_cache_test.sh <scratch-dir> <compiler id> <compiler> <launcher...>
set -uo pipefail

scratch=$1
compiler_id=$2
cxx=$3
shift 3
launcher=("$@")

# Settings of the caller's own (a disabled cache, another cache folder) must not decide the outcome.
for var in $(compgen -e | grep '^CCACHE_'); do unset "$var"; done
export CCACHE_DIR=$scratch/cache

rm -rf "$scratch"
mkdir -p "$scratch/src"
src=$scratch/src

failures=0
fail() {
    echo "FAIL [$1]: $2"
    failures=$((failures + 1))
}

if [ ${#launcher[@]} -eq 0 ]; then
    echo "FAIL: the tree has no compiler launcher; ccache is missing (scripts/install-deps.sh installs it)"
    exit 1
fi
ccache=
for word in "${launcher[@]}"; do
    [ "$(basename "$word")" = ccache ] && ccache=$word
done
if [ -z "$ccache" ]; then
    echo "FAIL: the launcher (${launcher[*]}) does not run ccache"
    exit 1
fi

header() { printf '#pragma once\nstruct Device {\n    long a;\n%s};\n' "$1" >"$src/device.h"; }
printf '#include <string>\n#include <vector>\n' >"$src/pch.h"
printf '#include "device.h"\ntemplate <unsigned N>\nvoid sizeIs() {}\ntemplate void sizeIs<sizeof(Device)>();\n' \
    >"$src/probe.cpp"

if [ "$compiler_id" = Clang ]; then
    "$cxx" -std=c++20 -x c++-header "$src/pch.h" -Xclang -fno-pch-timestamp -o "$src/pch.h.pch" || exit 1
    with_pch=(-Winvalid-pch -Xclang -include-pch -Xclang "$src/pch.h.pch" -Xclang -include -Xclang "$src/pch.h")
else
    "$cxx" -std=c++20 -x c++-header "$src/pch.h" -o "$src/pch.h.gch" || exit 1
    with_pch=(-Winvalid-pch -include "$src/pch.h")
fi

cat >"$src/edit-during-compile.sh" <<EOF
#!/usr/bin/env bash
printf '#pragma once\nstruct Device {\n    long a;\n    long edited[7];\n};\n' >"$src/device.h"
exec "\$@"
EOF
chmod +x "$src/edit-during-compile.sh"

# The Makefile's environment before: the same base folder as the tree's launcher, no depend mode.
earlier=(env)
for word in "${launcher[@]}"; do
    [[ "$word" == CCACHE_BASEDIR=* ]] && earlier+=("$word")
done
earlier+=(CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros "$ccache")

# compile <label> [launcher...]: compiles the probe with `flags` through the tree's launcher (or the one
# given); sets `outcome` (hit or miss) and `size` (the header's class size in the object). The outcome
# is read from the counters ccache logs for this one compile: zeroing and reading the cache's own
# counters instead walks the whole cache folder twice a compile, most of a minute on a busy disk.
compile() {
    local label="$kind: $1"
    shift
    local through=("$@")
    [ ${#through[@]} -gt 0 ] || through=("${launcher[@]}")
    rm -f "$src/probe.o" "$src/stats.log"
    if ! (cd "$src" && CCACHE_STATSLOG=$src/stats.log "${through[@]}" "$cxx" -std=c++20 "${flags[@]}" -MD \
        -MT probe.o -MF probe.o.d -c "$src/probe.cpp" -o probe.o); then
        fail "$label" "the probe did not compile"
        outcome=none size=none
        return
    fi
    outcome=miss
    if grep -Eqx '(direct|preprocessed)_cache_hit' "$src/stats.log" 2>/dev/null; then
        outcome=hit
    fi
    size=$(nm -C "$src/probe.o" | sed -n 's/.*sizeIs<\([0-9]*\)u*>().*/\1/p')
}

# expect <label> <outcome> <size>
expect() {
    [ "$outcome" = "$2" ] || fail "$kind: $1" "a cache $outcome where a $2 was due"
    [ "$size" = "$3" ] || fail "$kind: $1" "the object holds a Device of $size bytes; the tree's header makes $3"
}

# cases <kind> <flags...>: the whole sequence. Every header text is new (the preprocessor drops
# comments, so a text differs in code), and the class's size depends only on its data members.
texts=0
cases() {
    kind=$1
    shift
    flags=("$@")
    header "    static constexpr int text = $((++texts));
"
    compile "first compile"
    expect "first compile" miss 8

    compile "unchanged tree"
    expect "unchanged tree" hit 8

    header "    long grown[3];
    static constexpr int text = $((++texts));
"
    compile "changed header"
    expect "changed header" miss 32

    # The header as a tree holds it (never compiled yet, so its compile misses), and an edit of it
    # that lands after the cache has looked at the header, just before the compiler reads it.
    header "    static constexpr int text = $((++texts));
"
    cp "$src/device.h" "$src/device.h.before"
    CCACHE_PREFIX=$src/edit-during-compile.sh compile "compile during an edit"
    expect "compile during an edit" miss 64
    cp "$src/device.h.before" "$src/device.h"
    compile "the header as it was before the edit"
    expect "the header as it was before the edit" miss 8

    header "    static constexpr int text = $((++texts));
"
    cp "$src/device.h" "$src/device.h.before"
    CCACHE_PREFIX=$src/edit-during-compile.sh compile "an edit during a compile with the earlier settings" \
        "${earlier[@]}"
    cp "$src/device.h.before" "$src/device.h"
    # A tree still on the earlier settings looks it up too, and files what it was served under the
    # header's present text.
    compile "the header as it was, with the earlier settings" "${earlier[@]}"
    compile "the header as it was before that edit"
    expect "the header as it was before that edit" miss 8
}

# As the library modules and tests compile, and as the emulators do.
cases "with the precompiled header" "${with_pch[@]}"
cases "without a precompiled header" -Wall

if [ $failures -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "the compiler cache served no object built against other headers"
