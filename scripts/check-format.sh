#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it with the checked-in
# .clang-format. The style is pinned to clang-format 14 (Debian 12's): another major version
# formats some constructs differently, so with one the check is skipped and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-}
if [ -z "$FORMAT" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1; then FORMAT=$candidate; break; fi
  done
fi
if [ -z "$FORMAT" ]; then
  echo "check-format.sh: no clang-format found; run scripts/install-deps.sh --test" >&2
  exit 1
fi
major=$("$FORMAT" --version | sed -n 's/.*version \([0-9]*\).*/\1/p')
if [ "$major" != 14 ]; then
  echo "== Formatting: skipped ($FORMAT is version $major; the style is checked with version 14)"
  exit 0
fi
echo "== Formatting: clang-format $major"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ! "$FORMAT" --dry-run --Werror "${files[@]}"; then
  echo "Some files are not formatted: run $FORMAT -i on the files named above." >&2
  exit 1
fi
