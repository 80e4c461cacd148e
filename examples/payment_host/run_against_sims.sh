#!/usr/bin/env bash
# Runs payment_host through each gateway against emulators served by `vendamo-cli sim`, each in a
# process of its own: the HTTPS peers, the Castles reader (Pavora), the Orvik PIN pad (VureDudu) and
# the R620 and the old-firmware OroPad, each behind a Bluetooth service stand-in of its own (Draviton).
# Every program given takes a sale, a refund of part of it and a void through all three, under Draviton
# with each reader; the script fails, showing the run's output, when one is not approved.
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

failed=0
run=0
for program in "${programs[@]}"; do
    for route in pavora vuredudu draviton draviton-oropad; do
        run=$((run + 1))
        gateway=${route%%-*}
        case $route in
            pavora) args=(--token demo-pavora-merchant --device castles --port "$castles_port") ;;
            vuredudu) args=(--token demo-vuredudu --device orvik --port "$orvik_port") ;;
            draviton) args=(--token demo-draviton-merchant --bluez-bus "$r620_bus") ;;
            draviton-oropad) args=(--token demo-draviton-merchant --bluez-bus "$oropad_bus") ;;
        esac
        # Each run is a fresh install of the app: data and temporary folders of its own.
        mkdir -p "$work/run$run/data" "$work/run$run/tmp"
        out="$work/run$run.out"
        XDG_DATA_HOME="$work/run$run/data" TMPDIR="$work/run$run/tmp" \
            timeout "$run_seconds" "$program" --peers "$work/peers" --gateway "$gateway" "${args[@]}" --amount 1250 \
            >"$out" 2>&1
        status=$?
        if [ $status -eq 0 ] && grep -q "^approved: sale .* of 1250, refund of 250, void$" "$out"; then
            echo "approved through $route: $program"
        else
            echo "NOT approved through $route (exit $status): $program"
            sed 's/^/    /' "$out"
            failed=1
        fi
    done
done
exit $failed
