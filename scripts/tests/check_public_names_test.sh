#!/usr/bin/env bash
# The public-names check passes on the tree and fails on each kind of planted fault: a header the docs
# need dropped from the install list, and docs naming what no installed header declares. Every case
# plants its fault in a scratch copy of the sources (never in the tree), runs the check there and puts
# the copy back. Usage: check_public_names_test.sh <source-root> <scratch-dir>
set -uo pipefail

source_root=$1
scratch=$2
check="$source_root/scripts/check-public-names.sh"
# The interpreter itself: a launcher in front of it (a version manager's shim) takes most of a second a
# run, most of this test's time.
PYTHON3=$(python3 -c 'import sys; print(sys.executable)') || exit 1
export PYTHON3

rm -rf "$scratch"
mkdir -p "$scratch"
tar -C "$source_root" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$scratch" -xf - || exit 1

failures=0
fail() {
    echo "FAIL [$1]: $2"
    failures=$((failures + 1))
}

out=$(bash "$check" "$scratch" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "tree" "the unchanged sources are refused (exit $rc): $out"

# Runs the check on the scratch copy with one file changed by `plant` (a command run in the copy), and
# expects `expected` in its output ("pass" for a copy the check must take).
run_case() {
    local name=$1 file=$2 plant=$3 expected=$4
    cp "$scratch/$file" "$scratch/$file.orig"
    (cd "$scratch" && eval "$plant") || {
        fail "$name" "the fault could not be planted"
        mv "$scratch/$file.orig" "$scratch/$file"
        return
    }
    local out rc
    out=$(bash "$check" "$scratch" 2>&1)
    rc=$?
    mv "$scratch/$file.orig" "$scratch/$file"
    if [ "$expected" = pass ]; then
        [ $rc -eq 0 ] || fail "$name" "refused (exit $rc): $out"
    elif [ $rc -eq 0 ]; then
        fail "$name" "passed, but should have said: $expected"
    elif ! grep -qF -- "$expected" <<<"$out"; then
        fail "$name" "refused without saying '$expected': $out"
    fi
}

list=cmake/VendamoInstall.cmake
# name | file | plant (run in the copy) | expected: pass, or what the check must print
run_case "the log header dropped from the install list" "$list" \
    "sed -i '\\|^    platform/core/log.h\$|d' $list" \
    "name \`vplatform::setLogThreshold\` is not in the installed headers"
run_case "the VureDudu driver's settings header dropped" "$list" \
    "sed -i '\\|^    facade/vuredudu_driver_settings.h\$|d' $list" \
    "name \`vendamo::VureDuduDriverSettings\` is not in the installed headers"
run_case "the TCP accessory header dropped" "$list" \
    "sed -i '\\|^    platform/accessory/external_accessory.h\$|d' $list" \
    "header \`platform/accessory/external_accessory.h\` is not in the installed headers"
run_case "a listed header that does not exist" "$list" \
    "sed -i 's|^    platform/core/log.h\$|    platform/core/no_such_header.h|' $list" \
    "lists platform/core/no_such_header.h, which does not exist"
run_case "a setting no installed header declares" docs/settings.md \
    "printf '\\n| setting | default | where to change it |\\n|---|---|---|\\n| planted | none | \`MakerServerSettings::plantedField\` |\\n' >>docs/settings.md" \
    "name \`MakerServerSettings::plantedField\` is not in the installed headers"
run_case "a lone member in a where-to-change cell" docs/settings.md \
    "printf '\\n| setting | default | where to change it |\\n|---|---|---|\\n| planted | none | \`plantedSetter\` |\\n' >>docs/settings.md" \
    "name \`plantedSetter\` is not in the installed headers"
run_case "a record's member in a member table" docs/settings.md \
    "printf '\\n| setting | default | meaning |\\n|---|---|---|\\n| \`plantedMember\` | none | planted |\\n' >>docs/settings.md" \
    "name \`plantedMember\` is not in the installed headers"
run_case "an internal header named in the API" docs/api.md \
    "printf '\\nSee \`facade/global.h\`.\\n' >>docs/api.md" \
    "header \`facade/global.h\` is not in the installed headers"
run_case "an internal call named in the README" README.md \
    "printf '\\nCall \`plantedInternalCall()\` first.\\n' >>README.md" \
    "name \`plantedInternalCall\` is not in the installed headers"
run_case "an emulator's name that no emulator declares" docs/settings.md \
    "printf '\\n| setting | default | where to change it |\\n|---|---|---|\\n| planted | none | \`sim::CastlesReader::plantedOption\` |\\n' >>docs/settings.md" \
    "\`sim::CastlesReader::plantedOption\` is not declared in the emulators (sim/)"
# The headers a settings table's heading names, and the forms its calls are shown in.
run_case "a settings heading naming an installed header that does not declare its names" docs/settings.md \
    "sed -i '/^## Corvanta middleware/s|\`corvanta/uesoap/pavora_gateway_settings.h\`|\`facade/maker_server_settings.h\`|' docs/settings.md" \
    "\`PavoraGatewaySettings::productionHost1\` is not declared in the headers its heading names"
run_case "a settings heading naming the folder of another header" docs/settings.md \
    "sed -i '/^## Draviton server/s|, \`draviton/common/dvt_credentials.h\`||' docs/settings.md" \
    "\`draviton::setBaseUrlV1Production\` is not declared in the headers its heading names"
run_case "a settings heading naming a header that is not installed" docs/settings.md \
    "sed -i '/^## Draviton server/s|draviton/common/dvt_credentials.h|draviton/core/dvt_credentials.h|' docs/settings.md" \
    "header \`draviton/core/dvt_credentials.h\` is not in the installed headers"
run_case "a settings heading naming no header" docs/settings.md \
    "printf '\n## Planted\n\n| setting | default | where to change it |\n|---|---|---|\n| planted | none | \`MakerServerSettings::baseUrl\` |\n' >>docs/settings.md" \
    "names no installed header that declares it"
run_case "a member of a singleton shown as a static call" docs/settings.md \
    "sed -i 's|CorvantaMiddlewareSettings::getInstance()->setCurrentMode|CorvantaMiddlewareSettings::setCurrentMode|' docs/settings.md" \
    "\`CorvantaMiddlewareSettings::setCurrentMode\` is shown as a static call, but it is a member"
run_case "a member accessor shown as a static call" README.md \
    "printf '\nCall \`Composer::recordingHandler()->setAvailable(true)\`.\n' >>README.md" \
    "\`Composer::recordingHandler()\` is shown as a static call, but \`recordingHandler\` is a member"
run_case "a static function shown through the object" docs/api.md \
    "printf '\nCall \`CorvantaMiddlewareSettings::getInstance()->resetForTesting()\`.\n' >>docs/api.md" \
    "\`resetForTesting\` is static in \`CorvantaMiddlewareSettings\`"
run_case "a member reached through its object, and a record's field" README.md \
    "printf '\nCall \`CorvantaMiddlewareSettings::getInstance()->setPinNum(pin)\` after \`MakerServerSettings::baseUrl\`.\n' >>README.md" \
    pass
run_case "a library constant in a fixed cell written as the host's" docs/settings.md \
    "printf '\n| setting | default | where to change it |\n|---|---|---|\n| planted | none | fixed (\`vplatform::kPlantedBound\`) |\n' >>docs/settings.md" \
    "\`vplatform::kPlantedBound\` is written as the host's"
run_case "internal code named in a fixed cell" docs/settings.md \
    "printf '\\n| setting | default | where to change it |\\n|---|---|---|\\n| planted | none | fixed (\`Global::plantedConstant\`) |\\n' >>docs/settings.md" \
    pass
run_case "dictionary keys in the result-key section" docs/api.md \
    "sed -i 's|^## Result keys\$|## Result keys\\n\\n\`plantedKeyName\` is a key.|' docs/api.md" \
    pass

# The facts the docs give: result keys, codes and the quick start's code.
run_case "a result key the driver does not send" docs/api.md \
    "sed -i '/^| Pavora | capture |/s|\`Cardhash\` \"null\"|\`Cardhashes\` \"null\"|' docs/api.md" \
    "the Pavora capture result key \`Cardhashes\` is not a text facade/pavora_driver.cpp sends"
run_case "a value the table fixes that the driver does not send" docs/api.md \
    "sed -i '/^| Draviton | authorisation |/s|\"AUTHORIZATION\"|\"AUTHORISATION\"|' docs/api.md" \
    "the Draviton authorisation value \"AUTHORISATION\" of \`Transtype\` is not a text"
run_case "a status key the driver does not send" docs/api.md \
    "sed -i '/^| VureDudu | void |/s#| \`status\` |#| \`Status\` |#' docs/api.md" \
    "the VureDudu void result key \`Status\` is not a text facade/vuredudu_driver.cpp sends"
run_case "result keys of a gateway with no driver" docs/api.md \
    "sed -i '/^| Pavora | sale |/{p;s#^| Pavora |#| Corvanta |#}' docs/api.md" \
    "result keys of \`Corvanta\`, a gateway with no driver"
run_case "the table of result keys gone" docs/api.md \
    "sed -i 's/^| gateway | operation | status | approved | keys |/| gateway | operation | status | approved | key names |/' docs/api.md" \
    "no table of the result keys of each gateway and operation"
run_case "a code in an error table that no code declares" docs/api.md \
    "printf '\\n| domain | code | when |\\n|---|---|---|\\n| \"NO Amount\" | 8765 | planted |\\n' >>docs/api.md" \
    "the code 8765 is declared nowhere in the code"
run_case "an error the docs write with a domain no code has" README.md \
    "printf '\\nA planted refusal: (\"NO Amounts\", 5007).\\n' >>README.md" \
    "the error domain \"NO Amounts\" is a text nowhere in the code"
run_case "the quick start quoting code the example does not have" README.md \
    "sed -i 's|roots.temporary = std::filesystem::path(\*data) / \"tmp\";|roots.temporary = \"/tmp\";|' README.md" \
    "the quick start quotes code that is not examples/payment_host/main.cpp's as it stands"
run_case "the example changed under the quick start's quote" examples/payment_host/main.cpp \
    "sed -i 's|const long gateway = sdk->mode();|const long gateway = sdk->mode() + 0;|' examples/payment_host/main.cpp" \
    "the quick start quotes code that is not examples/payment_host/main.cpp's as it stands"

rm -rf "$scratch"
if [ $failures -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
echo "all cases passed"
