#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes of it (the repository's
# .clang-format). Usage: check-format.sh [--fix]; --fix rewrites the files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
    echo "check-format: $clang_format not found (scripts/install-deps.sh installs it)" >&2
    exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp')
if [ ${#files[@]} -eq 0 ]; then
    echo "check-format: no tracked source found" >&2
    exit 2
fi

if [ "${1:-}" = --fix ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$clang_format" -i
    exit 0
fi

# --dry-run -Werror prints each offending spot and exits non-zero.
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$clang_format" --dry-run -Werror; then
    echo "check-format: the files above are not clang-format clean (scripts/check-format.sh --fix)" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files clean"
