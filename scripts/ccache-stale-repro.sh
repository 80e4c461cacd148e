#!/usr/bin/env bash
# Whether the compiler cache can serve an object built against other headers than the tree's, shown on
# the AddressSanitizer tree. Every step clones REV afresh into one folder, as CI clones each run, and
# builds TARGET through the clone's own Makefile settings (the configure and build lines of
# `make test-sanitize`) on a private cache, never the shared one:
#   cold     an empty cache: every compile misses;
#   warm     the same tree again: every compile hits;
#   changed  a class in sim/devices/byte_stream_device.h grows: exactly the compiles whose dependency
#            files name that header miss;
#   race     the header gets a new comment, and while the emulator library's compile runs (after the
#            cache has looked at the header, before the compiler reads it) the class grows;
#   after    a fresh clone with the header as the race step began with: every object that names the
#            header must equal the one a forced miss makes of the clone, and the ByteStreamDevice
#            tests must pass under AddressSanitizer.
# Usage: scripts/ccache-stale-repro.sh [REV]   (REV: a commit of this repository, HEAD by default)
# Environment: WORK (default /tmp/vendamo-ccache-repro), TARGET (default vsim_devices_tests), JOBS (4).
# Prints one line per step and a summary; exits 1 when an object was stale or a step missed its mark.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
rev=$(git -C "$repo" rev-parse "${1:-HEAD}") || exit 1
work=${WORK:-/tmp/vendamo-ccache-repro}
target=${TARGET:-vsim_devices_tests}
jobs=${JOBS:-4}
clone=$work/clone
header=sim/devices/byte_stream_device.h

for var in $(compgen -e | grep '^CCACHE_'); do unset "$var"; done
export CCACHE_DIR=$work/cache
rm -rf "$work"
mkdir -p "$work"

# The configure and build lines of `make test-sanitize`, for one target and without running tests.
cat >"$work/probe.mk" <<'EOF'
probe-build:
	cmake -S . -B build-sanitize $(SANITIZE_TREE_FLAGS) -DVENDAMO_SANITIZE=ON \
		-DCMAKE_C_COMPILER=$(SANITIZE_CC) -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX)
	cmake --build build-sanitize -j $(JOBS) --target $(PROBE_TARGET)
EOF

grow() { sed -i 's|^\(    std::optional<std::uint64_t> replying_;\)|    std::uint64_t grown_[128] = {};\n\1|' "$1"; }
comment() { sed -i 's|^\(    std::optional<std::uint64_t> replying_;\)|    // a comment: new text, the same class\n\1|' "$1"; }

# Grows the header once, inside the first compile of the emulator library, before the compiler runs.
cat >"$work/edit-during-compile.sh" <<EOF
#!/usr/bin/env bash
if [[ "\$*" == *vsim_devices.dir/* ]] && mkdir "$work/edited" 2>/dev/null; then
    sed -i 's|^\(    std::optional<std::uint64_t> replying_;\)|    std::uint64_t grown_[128] = {};\n\1|' "$clone/$header"
fi
exec "\$@"
EOF
chmod +x "$work/edit-during-compile.sh"

failures=0
fail() {
    echo "  FAIL: $1"
    failures=$((failures + 1))
}

# step <name> [edit]: a fresh clone, the edit applied, TARGET built. Leaves the compile outcomes in
# $work/<name>.outcomes ("hit|miss <object>") and the objects whose dependency files name the header
# in $work/<name>.affected.
step() {
    local name=$1 edit=${2:-}
    rm -rf "$clone"
    git clone -q "$repo" "$clone" && git -C "$clone" checkout -q "$rev" || exit 1
    [ -z "$edit" ] || $edit "$clone/$header"
    ccache -z >/dev/null
    local start=$SECONDS
    if ! CCACHE_DEBUG=1 make -C "$clone" -f Makefile -f "$work/probe.mk" probe-build JOBS="$jobs" \
        PROBE_TARGET="$target" >"$work/$name.log" 2>&1; then
        fail "$name: the build failed (see $work/$name.log)"
        return
    fi
    local took=$((SECONDS - start))
    (cd "$clone/build-sanitize" && for log in $(find . -name '*.ccache-log' | sort); do
        object=${log%.*.ccache-log}
        if grep -q 'Result: \(direct\|preprocessed\)_cache_hit' "$log"; then echo "hit $object"; else echo "miss $object"; fi
    done) >"$work/$name.outcomes"
    (cd "$clone/build-sanitize" && grep -l "byte_stream_device\.h" $(find . -name '*.o.d') | sed 's/\.d$//' | sort) \
        >"$work/$name.affected"
    local hits misses
    hits=$(grep -c '^hit' "$work/$name.outcomes")
    misses=$(grep -c '^miss' "$work/$name.outcomes")
    printf '%-8s %3d compiles: %3d hits, %3d misses, %4d s\n' "$name" $((hits + misses)) "$hits" "$misses" "$took"
}

# Compiles each object that names the header again, on a miss forced through the same launcher
# (CCACHE_RECACHE: the same command line as any miss), and compares it with the one the build got.
stale_objects() {
    local build=$clone/build-sanitize object stale=0
    while read -r object; do
        mv "$build/$object" "$build/$object.served"
    done <"$work/after.affected"
    CCACHE_RECACHE=1 make -C "$clone" -f Makefile -f "$work/probe.mk" probe-build JOBS="$jobs" \
        PROBE_TARGET="$target" >"$work/recompile.log" 2>&1 || { echo "  the uncached build failed"; return; }
    while read -r object; do
        if ! cmp -s "$build/$object" "$build/$object.served"; then
            echo "  stale: $object"
            stale=$((stale + 1))
        fi
        mv "$build/$object.served" "$build/$object"
    done <"$work/after.affected"
    echo "$stale"
}

echo "REV $rev, target $target, cache $CCACHE_DIR"
step cold
grep -q '^hit' "$work/cold.outcomes" && fail "cold: a compile hit an empty cache"

step warm
grep '^miss' "$work/warm.outcomes" | sed 's/^/  /'
grep -q '^miss' "$work/warm.outcomes" && fail "warm: an unchanged tree missed"

step changed grow
missed=$(grep '^miss' "$work/changed.outcomes" | cut -d' ' -f2 | sort)
echo "  missed:   $(echo $missed)"
echo "  affected: $(cat "$work/changed.affected" | tr '\n' ' ')"
[ "$missed" = "$(cat "$work/changed.affected")" ] || fail "changed: the misses are not the compiles that name the header"

CCACHE_PREFIX=$work/edit-during-compile.sh step race comment
[ -d "$work/edited" ] || fail "race: the edit never ran"

step after comment
tests=$(find "$clone/build-sanitize" -type f -name "$target" -perm -u+x | head -1)
if [ -n "$tests" ] && [ "$target" = vsim_devices_tests ]; then
    if (cd "$(dirname "$tests")" && ASAN_OPTIONS=detect_leaks=0 "$tests" --gtest_filter='ByteStreamDeviceTest.*' \
        >"$work/after.test.log" 2>&1); then
        echo "  ByteStreamDevice tests pass under AddressSanitizer"
    else
        grep -m1 'ERROR: AddressSanitizer' "$work/after.test.log" | sed 's/^/  /'
        fail "after: the ByteStreamDevice tests fail (see $work/after.test.log)"
    fi
fi

stale=$(stale_objects | tee "$work/after.stale" | tail -1)
sed '$d' "$work/after.stale"
echo "  objects naming the header that differ from a forced miss: $stale"
[ "$stale" = 0 ] || fail "after: the cache served $stale object(s) built against another header"
echo "ccache-stale-repro: $failures failure(s)"
[ $failures -eq 0 ]
