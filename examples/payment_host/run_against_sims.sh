#!/usr/bin/env bash
# Runs payment_host through each gateway against emulators served by `vendamo-cli sim`, each in a
# process of its own: the HTTPS peers, the Castles reader (Pavora), the Orvik PIN pad (VureDudu) and
# the R620 and the old-firmware OroPad, each behind a Bluetooth service stand-in of its own (Draviton).
# The till's command lines are the README's quick start's own (README, or the README.md two folders up
# from this script), one per gateway, with its folders, ports and bus addresses put in: every program
# given runs each line, the Draviton one with each reader, and takes a sale, a refund of part of it and a
# void; the script fails, showing the run's output, when one is not approved.
#   run_against_sims.sh <vendamo-cli> <work folder> <payment_host program>...
# The work folder is made afresh; it keeps each run's output and the emulators' files.
set -uo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 <vendamo-cli> <work folder> <payment_host program>..." >&2
    exit 2
fi
cli=$1
work=$2
shift 2
programs=("$@")
readme=${README:-"$(cd "$(dirname "$0")/../.." && pwd)/README.md"}

# The quick start's till lines, program dropped: `payment_host --data /tmp/till --peers /tmp/peers ...`.
mapfile -t till_lines < <(awk '/^## / { inside = ($0 ~ /^## Quick start/) } inside && /^    [^ ]*payment_host --/' \
    "$readme" | sed -E 's/^ *[^ ]+ //')
if [ ${#till_lines[@]} -ne 3 ]; then
    echo "$readme: the quick start gives ${#till_lines[@]} payment_host lines, not one per gateway:" >&2
    printf '    %s\n' "${till_lines[@]}" >&2
    exit 1
fi

# How long an emulator may take to say it is ready, and a host to take its three payments.
ready_seconds=60
run_seconds=150

rm -rf "$work"
mkdir -p "$work"

pids=()
stop_emulators() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap stop_emulators EXIT

# Starts `vendamo-cli sim <args>` with its output on a pipe of its own, kept open in fd variable $1.
start_emulator() {
    local fdvar=$1 name=$2
    shift 2
    mkfifo "$work/$name.pipe"
    "$cli" sim "$@" >"$work/$name.pipe" 2>"$work/$name.err" &
    pids+=($!)
    exec {fd}<"$work/$name.pipe"
    printf -v "$fdvar" '%s' "$fd"
}

# Reads the emulator's lines (into its .out file) until one matches the pattern; that line is left in
# $line. Fails when the emulator says nothing more for ready_seconds, or ends.
read_until() {
    local fd=$1 name=$2 pattern=$3
    while IFS= read -r -t "$ready_seconds" -u "$fd" line; do
        printf '%s\n' "$line" >>"$work/$name.out"
        [[ $line =~ $pattern ]] && return 0
    done
    echo "vendamo-cli sim $name did not get ready:" >&2
    cat "$work/$name.out" "$work/$name.err" >&2 2>/dev/null
    return 1
}

start_emulator peers_fd peers peers --dir "$work/peers"
read_until "$peers_fd" peers "^trust the authorities" || exit 1

start_emulator castles_fd castles castles
read_until "$castles_fd" castles "^sim castles listening on 127\.0\.0\.1:([0-9]+)$" || exit 1
castles_port=${BASH_REMATCH[1]}

start_emulator orvik_fd orvik orvik
read_until "$orvik_fd" orvik "^sim orvik listening on 127\.0\.0\.1:([0-9]+)$" || exit 1
orvik_port=${BASH_REMATCH[1]}

start_emulator r620_fd r620 r620
read_until "$r620_fd" r620 "^sim r620 on the Bluetooth service stand-in at (.+)$" || exit 1
r620_bus=${BASH_REMATCH[1]}

start_emulator oropad_fd oropad oropad
read_until "$oropad_fd" oropad "^sim oropad on the Bluetooth service stand-in at (.+)$" || exit 1
oropad_bus=${BASH_REMATCH[1]}

# A README line with this run's folders, port or bus put in: the words of the command line, in $args.
till_args() {
    local line=$1 data=$2 port=$3 bus=$4 word
    args=()
    for word in $line; do
        case $word in
            /tmp/till) args+=("$data") ;;
            /tmp/peers) args+=("$work/peers") ;;
            PORT) args+=("$port") ;;
            ADDRESS) args+=("$bus") ;;
            *) args+=("$word") ;;
        esac
    done
}

failed=0
run=0
for program in "${programs[@]}"; do
    for line in "${till_lines[@]}"; do
        routes=()
        case " $line " in
            *" --bluez-bus "*) routes=("r620 $r620_bus" "oropad $oropad_bus") ;;
            *" --device castles "*) routes=("castles $castles_port") ;;
            *" --device orvik "*) routes=("orvik $orvik_port") ;;
            *)
                echo "no emulator served here for the README's line: $line"
                failed=1
                ;;
        esac
        for route in "${routes[@]}"; do
            run=$((run + 1))
            read -r name address <<<"$route"
            # Each run is a fresh install of the app: a data folder of its own.
            till_args "$line" "$work/run$run/data" "$address" "$address"
            out="$work/run$run.out"
            timeout "$run_seconds" "$program" "${args[@]}" >"$out" 2>&1
            status=$?
            if [ $status -eq 0 ] && grep -q "^approved: sale .* of 1250, refund of 250, void$" "$out"; then
                echo "approved through $name: $program ${args[*]}"
            else
                echo "NOT approved through $name (exit $status): $program ${args[*]}"
                sed 's/^/    /' "$out"
                failed=1
            fi
        done
    done
done
exit $failed
