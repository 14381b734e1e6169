#!/usr/bin/env bash
# Fails when a C or C++ file differs from what clang-format 14 makes of it
# (.clang-format at the root). Another major version formats some constructs
# differently, so the check needs 14 itself (setup.sh installs it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fmt=${CLANG_FORMAT:-}
if [ -z "$fmt" ]; then
    for c in clang-format-14 clang-format; do
        if command -v "$c" >/dev/null && "$c" --version | grep -q 'version 14\.'; then
            fmt=$c
            break
        fi
    done
fi
if [ -z "$fmt" ]; then
    if apt-cache policy clang-format-14 2>/dev/null | grep -q 'Candidate: [0-9]'; then
        echo "format check: clang-format 14 is not installed (bash scripts/setup.sh installs it)" >&2
        exit 1
    fi
    # Releases after bookworm carry no clang-format 14; CI runs on bookworm.
    echo "format check: skipped, this release has no clang-format 14 to check with"
    exit 0
fi
bad=()
while IFS= read -r -d '' f; do
    "$fmt" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp')
if [ ${#bad[@]} -gt 0 ]; then
    echo "format check: ${#bad[@]} file(s) differ from clang-format's layout:" >&2
    printf '  %s\n' "${bad[@]}" >&2
    echo "fix with: $fmt -i ${bad[*]}" >&2
    exit 1
fi
echo "format check: every C and C++ file is as $fmt lays it out"
