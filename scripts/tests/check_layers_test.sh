#!/usr/bin/env bash
# The layering check passes on the tree and fails on each kind of offending include. Every case
# plants one include in a scratch copy of the sources (never in the tree), runs the check there and
# removes the include again. Usage: check_layers_test.sh <source-root> <scratch-dir>
set -uo pipefail

source_root=$1
scratch=$2
check="$source_root/scripts/check-layers.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
tar -C "$source_root" --exclude='./build*' --exclude='./.git' \
    --exclude='*.md' --exclude='*.txt' -cf - . | tar -C "$scratch" -xf - || exit 1

failures=0
fail() {
    echo "FAIL [$1]: $2"
    failures=$((failures + 1))
}

out=$(bash "$check" "$scratch" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "tree" "the unchanged sources are refused (exit $rc): $out"

# name | planted file (relative) | include line | expected: pass, or the reason the check must print
cases=(
    "platform includes the reader framework|platform/core/planted.cpp|#include \"kespa/channel/codec/ch3_hex.h\"|platform/ includes a layer above it"
    "platform header includes the payment framework|platform/net/planted.h|#include \"facade/vendamo.h\"|platform/ includes a layer above it"
    "platform test includes the payment framework|platform/net/tests/planted_test.cpp|#include \"tillora/config/decimal.h\"|platform/ includes a layer above it"
    "platform reaches up through a relative path|platform/core/planted.cpp|#include \"../../draviton/common/dvt_amount.h\"|platform/ includes a layer above it"
    "platform library code includes an emulator|platform/net/planted.cpp|#include \"sim/https/https_server.h\"|sim/ included outside tests, apps and bench"
    "kespa includes the facade|kespa/channel/codec/planted.cpp|#include \"facade/vendamo.h\"|the reader framework includes the payment framework"
    "lumeko includes tillora with angle brackets|lumeko/planted.h|#  include <tillora/config/decimal.h>|the reader framework includes the payment framework"
    "magreader includes corvanta|magreader/planted.cpp|#include \"corvanta/uesoap/planted.h\"|the reader framework includes the payment framework"
    "draviton test includes tillora|draviton/core/tests/planted_test.cpp|#include \"tillora/config/decimal.h\"|the reader framework includes the payment framework"
    "facade library code includes an emulator|facade/planted.cpp|#include \"sim/maker/maker_server.h\"|sim/ included outside tests, apps and bench"
    "tillora header includes an emulator|tillora/config/planted.h|#include \"sim/devices/byte_stream_device.h\"|sim/ included outside tests, apps and bench"
    "facade test may include an emulator|facade/tests/planted_test.cpp|#include \"sim/maker/maker_server.h\"|pass"
    "platform test may include an emulator|platform/net/tests/planted_test.cpp|#include \"sim/https/https_server.h\"|pass"
    "apps may include an emulator|apps/planted.cpp|#include \"sim/kespa/kespa_bt_reader.h\"|pass"
    "bench may include an emulator|bench/kespa_channel/planted.cpp|#include \"sim/kespa/kespa_bt_reader.h\"|pass"
    "emulators may include any layer|sim/kespa/planted.cpp|#include \"facade/vendamo.h\"|pass"
    "facade may include the reader framework|facade/planted.cpp|#include \"kespa/channel/codec/ch3_hex.h\"|pass"
    "kespa includes the Draviton logger|kespa/controller/api/planted.cpp|#include \"draviton/common/dvt_logger.h\"|kespa/ includes draviton/ above it"
    "kespa test includes the Draviton reader|kespa/controller/tests/planted_test.cpp|#include \"draviton/reader/planted.h\"|kespa/ includes draviton/ above it"
    "draviton may include kespa|draviton/reader/planted.cpp|#include \"kespa/controller/api/kespa_controller.h\"|pass"
    "system headers are not layers|platform/core/planted.cpp|#include <openssl/evp.h>|pass"
    "kespa channel closes a cycle with the controller|kespa/channel/codec/planted.h|#include \"kespa/controller/api/kespa_controller.h\"|kespa/channel/ includes kespa/controller/ above it"
    "kespa channel reaches up through a relative path|kespa/channel/codec/planted.cpp|#include \"../../controller/api/kespa_controller.h\"|kespa/channel/ includes kespa/controller/ above it"
    "draviton common test includes the core|draviton/common/tests/planted_test.cpp|#include \"draviton/core/dvt_message.h\"|draviton/common/ includes draviton/core/ above it"
    "tillora config includes the engine, not a known upward include|tillora/config/planted.cpp|#include \"tillora/engine/tillora.h\"|tillora/config/ includes tillora/engine/ above it"
    "platform folders on one level include each other|platform/net/planted.cpp|#include \"platform/store/device_info.h\"|platform/net/ includes platform/store/ on its own level"
    "a folder outside the declared order|tillora/planted-folder/planted.cpp|#include \"tillora/config/decimal.h\"|tillora/planted-folder/ is not in the declared folder order"
    "a folder includes one below it|draviton/core/planted.cpp|#include \"draviton/common/dvt_logger.h\"|pass"
    "the kespa legacy layer includes the channel two levels down|kespa/legacy/planted.cpp|#include \"kespa/channel/codec/ch3_hex.h\"|pass"
)

# Folders a case plants into that the tree may not have yet.
mkdir -p "$scratch/magreader" "$scratch/corvanta/uesoap"
touch "$scratch/corvanta/uesoap/planted.h"

# Every case is planted at once, each in a file of its own (its index goes into the name), and the
# check runs once: each refused include must be named with its reason, and no allowed one named.
planted=()
index=0
for entry in "${cases[@]}"; do
    IFS='|' read -r name file line expected <<<"$entry"
    file="${file%.*}_$index.${file##*.}"
    index=$((index + 1))
    path="$scratch/$file"
    mkdir -p "$(dirname "$path")"
    printf '// planted by the layering test\n%s\n' "$line" >"$path"
    planted+=("$name|$file|$expected")
done
out=$(bash "$check" "$scratch" 2>&1)
rc=$?
[ $rc -eq 1 ] || fail "planted includes" "exit $rc, expected 1: $out"
for entry in "${planted[@]}"; do
    IFS='|' read -r name file expected <<<"$entry"
    rm -f "$scratch/$file"
    if [ "$expected" = pass ]; then
        if grep -qF "$file:" <<<"$out"; then fail "$name" "refused: $(grep -F "$file:" <<<"$out")"; else echo "ok [$name]"; fi
    elif ! grep -qF "$file:2: $expected" <<<"$out"; then
        fail "$name" "does not name '$file:2: $expected': $out"
    else
        echo "ok [$name]"
    fi
done

# An offending include added to an existing file is found as well as one in a new file.
victim="$scratch/draviton/reader/dvt_reader_gatekeeper.cpp"
if [ -f "$victim" ]; then
    cp "$victim" "$victim.orig"
    echo '#include "facade/global.h"' >>"$victim"
    out=$(bash "$check" "$scratch" 2>&1)
    rc=$?
    mv "$victim.orig" "$victim"
    grep -qF "draviton/reader/dvt_reader_gatekeeper.cpp:" <<<"$out" && [ $rc -eq 1 ] ||
        fail "appended include" "not reported (exit $rc): $out"
else
    fail "appended include" "the scratch copy lacks draviton/reader/dvt_reader_gatekeeper.cpp"
fi

# Module links follow the folder order too: each planted CMakeLists.txt declares a module (the scratch
# copy holds none of the tree's), and one links a module of a folder above it, one of a folder on its
# own level, one of a folder below it. A comment, parentheses in it and a generator expression do not
# end a declaration early.
plant_cmake() {
    mkdir -p "$scratch/$1"
    printf '%s\n' "${@:2}" >"$scratch/$1/CMakeLists.txt"
}
plant_cmake tillora/engine/planted_cmake \
    "vendamo_module(planted_top LIBRARY vendamo SOURCES top.cpp LIBS planted_bottom vplatform)"
plant_cmake tillora/config/planted_cmake "# planted by the layering test" \
    "vendamo_module(planted_bottom LIBRARY vendamo" \
    "    SOURCES bottom.cpp  # (a comment)" \
    "    LIBS \$<\$<CONFIG:Debug>:vplatform> planted_top)"
plant_cmake platform/store/planted_cmake "vplatform_area(planted_store SOURCES store.cpp)"
plant_cmake platform/net/planted_cmake "vplatform_area(planted_net SOURCES net.cpp LIBS vplatform_planted_store)"
out=$(bash "$check" "$scratch" 2>&1)
rc=$?
rm -rf "$scratch"/{tillora/engine,tillora/config,platform/store,platform/net}/planted_cmake
[ $rc -eq 1 ] || fail "module links" "exit $rc, expected 1: $out"
for expected in \
    "tillora/config/planted_cmake/CMakeLists.txt:2: module planted_bottom of tillora/config/ links planted_top of tillora/engine/ above it" \
    "platform/net/planted_cmake/CMakeLists.txt:1: module vplatform_planted_net of platform/net/ links vplatform_planted_store of platform/store/ on its own level"; do
    if grep -qF "$expected" <<<"$out"; then echo "ok [module link refused]"; else fail "module link" "does not name '$expected': $out"; fi
done
if grep -qF "module planted_top" <<<"$out"; then
    fail "a module links one below it" "refused: $(grep -F "module planted_top" <<<"$out")"
else
    echo "ok [a module links one below it]"
fi

# The known upward includes: one listed and present is counted, not refused; one listed but gone is
# refused until it leaves the list, so that the list only shrinks.
order="$scratch/scripts/layer-order.conf"
cp "$order" "$order.orig"
listed="tillora/config/planted_known.cpp -> tillora/engine/tillora.h"
gone="tillora/services/planted_gone.cpp -> tillora/engine/tillora.h"
sed -i "s|^known_upward=(|known_upward=(\n    \"$listed\"\n    \"$gone\"|" "$order"
printf '#include "tillora/engine/tillora.h"\n' >"$scratch/tillora/config/planted_known.cpp"
out=$(bash "$check" "$scratch" 2>&1)
rc=$?
mv "$order.orig" "$order"
rm -f "$scratch/tillora/config/planted_known.cpp"
if [ $rc -ne 1 ]; then
    fail "known upward includes" "exit $rc, expected 1: $out"
else
    grep -qF "tillora/config/planted_known.cpp:" <<<"$out" &&
        fail "a listed upward include" "refused: $(grep -F planted_known <<<"$out")"
    grep -qF "known upward include \"$gone\" is gone" <<<"$out" ||
        fail "a listed upward include that is gone" "not refused: $out"
fi

rm -rf "$scratch"
total=$((${#cases[@]} + 6))
echo "$((total - failures)) passed, $failures failed"
[ $failures -eq 0 ]
