#!/usr/bin/env bash
# Checks that each layer includes only what lies below it:
#   - platform/ includes nothing above it (its tests may reach the emulators);
#   - the reader framework (kespa/, lumeko/, magreader/, draviton/) never includes the payment
#     framework (facade/, tillora/, corvanta/), so that libdraviton builds without libvendamo;
#   - inside it, kespa/ lies below draviton/ (whose reader drivers stand on the Kespa controller) and
#     never includes it;
#   - sim/ is included only by tests, apps/ and bench/ (and by sim/ itself): no emulator code
#     reaches a shipped library.
# Usage: check-layers.sh [source-root]. Prints every offending include; exits 1 when there is one.
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

# The project's own top-level folders; an include whose first component is not one of them is a
# system or third-party header.
declare -A top_dirs=()
for d in */; do
    d=${d%/}
    case $d in build*) continue ;; esac
    top_dirs[$d]=1
done

# Collapses "a/b/../c" to "a/c" so that relative includes are judged by where they land. The result
# is left in $normalised: a command substitution would fork once per include line.
normalise() {
    local -a parts=() out=()
    local p
    IFS=/ read -r -a parts <<<"$1"
    for p in "${parts[@]}"; do
        case $p in
            '' | .) ;;
            ..) [ ${#out[@]} -gt 0 ] && unset 'out[${#out[@]}-1]' ;;
            *) out+=("$p") ;;
        esac
    done
    local IFS=/
    normalised="${out[*]}"
}

is_test() {
    case "/$1" in */tests/*) return 0 ;; esac
    return 1
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]+)[">]'
violations=0
sources=()
report() {
    echo "$1:$2: $3 (includes \"$4\")"
    violations=$((violations + 1))
}

files=0
while IFS= read -r -d '' file; do
    files=$((files + 1))
    sources+=("$file")
done < <(find . \( -name '.?*' -o -name 'build*' \) -prune -o -type f \
    \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.inc' \) \
    -printf '%P\0' | sort -z)

# grep prints "file:line:text" for every include line; only those lines are judged.
while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line_no=${rest%%:*}
    line=${rest#*:}
    [[ $line =~ $include_re ]] || continue
    form=${BASH_REMATCH[1]}
    inc=${BASH_REMATCH[2]}
    from=${file%%/*}
    [ "$from" = "$file" ] && continue
    target=$inc
    # A quoted include is looked up beside the including file first, as the compiler does.
    if [ "$form" = '"' ] && [ -f "${file%/*}/$inc" ]; then
        normalise "${file%/*}/$inc"
        target=$normalised
    fi
    to=${target%%/*}
    [ "$to" = "$target" ] && continue
    [ -n "${top_dirs[$to]:-}" ] || continue

    case $from in
        platform)
            case $to in
                platform | sim) ;;
                *) report "$file" "$line_no" "platform/ includes a layer above it" "$inc" ;;
            esac
            ;;
        kespa | lumeko | magreader | draviton)
            case $to in
                facade | tillora | corvanta)
                    report "$file" "$line_no" "the reader framework includes the payment framework" "$inc"
                    ;;
                draviton)
                    [ "$from" = kespa ] && report "$file" "$line_no" "kespa/ includes draviton/ above it" "$inc"
                    ;;
            esac
            ;;
    esac
    if [ "$to" = sim ]; then
        case $from in
            sim | apps | bench) ;;
            *) is_test "$file" || report "$file" "$line_no" "sim/ included outside tests, apps and bench" "$inc" ;;
        esac
    fi
done < <([ ${#sources[@]} -eq 0 ] || grep -HnE '^[[:space:]]*#[[:space:]]*include' -- "${sources[@]}")

if [ "$violations" -gt 0 ]; then
    echo "layering: $violations offending include(s) in $files files"
    exit 1
fi
echo "layering: $files files, no offending include"
