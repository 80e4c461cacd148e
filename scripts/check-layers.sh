#!/usr/bin/env bash
# Checks that each layer includes only what lies below it:
#   - platform/ includes nothing above it (its tests may reach the emulators);
#   - the reader framework (kespa/, lumeko/, magreader/, draviton/) never includes the payment
#     framework (facade/, tillora/, corvanta/), so that libdraviton builds without libvendamo;
#   - inside it, kespa/ lies below draviton/ (whose reader drivers stand on the Kespa controller) and
#     never includes it;
#   - sim/ is included only by tests, apps/ and bench/ (and by sim/ itself): no emulator code
#     reaches a shipped library;
#   - inside a library, the folders keep the order declared in scripts/layer-order.conf: a folder
#     includes only its own level's folder and those below, so the folders form no cycle. A folder
#     declared there with sub-folders of its own ("kespa/controller") is judged the same way inside. The includes
#     listed there as known upward ones are counted, not refused, and each must still exist;
#   - the build follows the same order: a module (vendamo_module, vplatform_area) links only modules
#     of its own folder and of folders below it.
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

# The declared order: each folder's level, by "library/folder".
order_file=scripts/layer-order.conf
if [ ! -f "$order_file" ]; then
    echo "layering: $order_file is missing" >&2
    exit 2
fi
declare -A folder_order=()
known_upward=()
# shellcheck source=layer-order.conf
source "$order_file"
declare -A folder_level=()
for lib in "${!folder_order[@]}"; do
    level=0
    for word in ${folder_order[$lib]}; do
        if [ "$word" = '<' ]; then
            level=$((level + 1))
        else
            folder_level[$lib/$word]=$level
        fi
    done
done
declare -A known_left=()
for entry in "${known_upward[@]}"; do
    known_left[$entry]=1
done
declare -A known_kept=()

# The folder of a library a path lies in, left in $folder ("" when the path lies directly in the
# library or in its own tests/ or fuzz/ folder).
folder_of() {
    local rest=${1#*/}
    folder=${rest%%/*}
    case $folder in "$rest" | tests | fuzz) folder= ;; esac
}

# The sub-folder of folder $2 (as "library/folder") a path lies in, left in $subfolder, by the same
# rules one level down.
subfolder_of() {
    local rest=${1#"$2"/}
    subfolder=${rest%%/*}
    case $subfolder in "$rest" | tests | fuzz) subfolder= ;; esac
}

# Judges an include from folder $2 to folder $3, both declared under $1 (a library, or a folder whose
# sub-folders are declared): the target must lie on a lower level.
judge_levels() {
    local scope=$1 from_folder=$2 to_folder=$3
    local from_level=${folder_level[$scope/$from_folder]:-}
    local to_level=${folder_level[$scope/$to_folder]:-}
    if [ -z "$from_level" ]; then
        report "$file" "$line_no" "$scope/$from_folder/ is not in the declared folder order" "$inc"
    elif [ -z "$to_level" ]; then
        report "$file" "$line_no" "$scope/$to_folder/ is not in the declared folder order" "$inc"
    elif [ "$to_level" -ge "$from_level" ]; then
        if [ -n "${known_left["$file -> $target"]:-}" ]; then
            unset 'known_left["$file -> $target"]'
            known_kept[$from]=$((${known_kept[$from]:-0} + 1))
        elif [ "$to_level" -eq "$from_level" ]; then
            report "$file" "$line_no" "$scope/$from_folder/ includes $scope/$to_folder/ on its own level" "$inc"
        else
            report "$file" "$line_no" "$scope/$from_folder/ includes $scope/$to_folder/ above it" "$inc"
        fi
    fi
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
    if [ "$to" = "$from" ] && [ -n "${folder_order[$from]:-}" ]; then
        folder_of "$file"
        from_folder=$folder
        folder_of "$target"
        to_folder=$folder
        if [ -n "$from_folder" ] && [ -n "$to_folder" ] && [ "$from_folder" != "$to_folder" ]; then
            judge_levels "$from" "$from_folder" "$to_folder"
        elif [ -n "$from_folder" ] && [ "$from_folder" = "$to_folder" ] &&
            [ -n "${folder_order[$from/$from_folder]:-}" ]; then
            # A folder with declared sub-folders: its sub-folders keep their order the same way.
            scope=$from/$from_folder
            subfolder_of "$file" "$scope"
            from_sub=$subfolder
            subfolder_of "$target" "$scope"
            to_sub=$subfolder
            if [ -n "$from_sub" ] && [ -n "$to_sub" ] && [ "$from_sub" != "$to_sub" ]; then
                judge_levels "$scope" "$from_sub" "$to_sub"
            fi
        fi
    fi
    if [ "$to" = sim ]; then
        case $from in
            sim | apps | bench) ;;
            *) is_test "$file" || report "$file" "$line_no" "sim/ included outside tests, apps and bench" "$inc" ;;
        esac
    fi
done < <([ ${#sources[@]} -eq 0 ] || grep -HnE '^[[:space:]]*#[[:space:]]*include' -- "${sources[@]}")

# The modules of each folder, from the CMakeLists.txt in it: awk prints "file line module" for a
# module and "file line module dependency" for each module or target it links (LIBS).
module_re='^[[:space:]]*(vendamo_module|vplatform_area)[[:space:]]*[(]'
declare -A module_folder=()
module_links=()
cmake_files=()
while IFS= read -r -d '' file; do
    cmake_files+=("$file")
done < <(find . \( -name '.?*' -o -name 'build*' \) -prune -o -type f -name CMakeLists.txt -printf '%P\0' | sort -z)
while read -r file line module dependency; do
    if [ -z "$dependency" ]; then
        folder_of "$file"
        module_folder[$module]="${file%%/*}/$folder"
    else
        module_links+=("$file $line $module $dependency")
    fi
done < <([ ${#cmake_files[@]} -eq 0 ] || awk -v start_re="$module_re" '
    FNR == 1 { open = 0 }
    {
        text = $0
        sub(/#.*/, "", text)
        if (!open) {
            if (!match(text, start_re)) next
            area = text ~ /vplatform_area/
            open = 1; depth = 1; at = FNR; body = ""
            text = substr(text, RSTART + RLENGTH)
        }
        for (i = 1; i <= length(text); i++) {
            c = substr(text, i, 1)
            if (c == "(") depth++
            if (c == ")" && --depth == 0) { emit(body); open = 0; next }
            body = body c
        }
        body = body " "
    }
    function emit(body,    n, words, i, name, section) {
        n = split(body, words, /[[:space:]]+/)
        name = ""; section = ""
        for (i = 1; i <= n; i++) {
            if (words[i] == "") continue
            if (name == "") {
                name = area ? "vplatform_" words[i] : words[i]
                print FILENAME, at, name
            } else if (words[i] ~ /^(SOURCES|LIBRARY|LIBS)$/) {
                section = words[i]
            } else if (section == "LIBS") {
                print FILENAME, at, name, words[i]
            }
        }
    }' "${cmake_files[@]}")
for link in "${module_links[@]}"; do
    read -r file line module dependency <<<"$link"
    from=${module_folder[$module]:-}
    to=${module_folder[$dependency]:-}
    [ -n "$from" ] && [ -n "$to" ] || continue
    lib=${from%%/*}
    [ "$lib" = "${to%%/*}" ] && [ -n "${folder_order[$lib]:-}" ] || continue
    from_folder=${from#*/}
    to_folder=${to#*/}
    [ -n "$from_folder" ] && [ -n "$to_folder" ] && [ "$from_folder" != "$to_folder" ] || continue
    from_level=${folder_level[$lib/$from_folder]:-}
    to_level=${folder_level[$lib/$to_folder]:-}
    [ -n "$from_level" ] && [ -n "$to_level" ] || continue
    if [ "$to_level" -eq "$from_level" ]; then
        echo "$file:$line: module $module of $from/ links $dependency of $to/ on its own level"
        violations=$((violations + 1))
    elif [ "$to_level" -gt "$from_level" ]; then
        echo "$file:$line: module $module of $from/ links $dependency of $to/ above it"
        violations=$((violations + 1))
    fi
done

# A known upward include that is gone leaves the list with it, so that the list only shrinks.
for entry in "${!known_left[@]}"; do
    echo "$order_file: known upward include \"$entry\" is gone: remove it from the list"
    violations=$((violations + 1))
done
for lib in $(printf '%s\n' "${!known_kept[@]}" | sort); do
    echo "layering: $lib keeps ${known_kept[$lib]} known upward include(s) (listed in $order_file)"
done

if [ "$violations" -gt 0 ]; then
    echo "layering: $violations offending include(s) and module link(s) in $files files, ${#module_folder[@]} modules"
    exit 1
fi
echo "layering: $files files, ${#module_folder[@]} modules, no offending include or module link"
