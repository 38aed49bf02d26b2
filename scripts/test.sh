#!/usr/bin/env bash
# Installs what is missing (the run dependencies plus the test, sanitizer and fuzzing tools),
# checks the formatting and the bootloader client's include layers, builds everything with
# warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}

bash scripts/install-deps.sh --test
bash scripts/check-format.sh
# The client's layers: no cycle, no include pointing up, chains of at most 7 units, and the rest
# of the program reaching it only through its public face.
python3 scripts/include-depth.py --max 7
# Warnings fail the test builds: the code is kept free of them.
cmake -S . -B "$BUILD" -G Ninja -DORVANTA_WERROR=ON >/dev/null
cmake --build "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j2
# The same suite under the sanitizers, then each fuzz target for a minute. QUICK=1 stops after
# the plain suite, for a fast local check.
if [ "${QUICK:-0}" != 1 ]; then
  bash scripts/sanitize.sh
  bash scripts/fuzz.sh
fi
