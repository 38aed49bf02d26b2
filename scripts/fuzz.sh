#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs each from its seed corpus (tests/fuzz/corpus/<target>) for FUZZ_SECONDS (default 60).
# A crash, a sanitizer report, a leak, one input running over 10 s or over 2 GB fails the run;
# the input that did it is left in $BUILD/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
declare -A CORPUS=([fuzz_slip_decoder]=slip [fuzz_response_parser]=response
  [fuzz_backup_info]=backup_info [fuzz_image_inspect]=image [fuzz_nvs_reader]=nvs
  [fuzz_telnet_decoder]=telnet)
TARGETS=(fuzz_slip_decoder fuzz_response_parser fuzz_backup_info fuzz_image_inspect
  fuzz_nvs_reader fuzz_telnet_decoder)

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANTA_BUILD_FUZZERS=ON -DORVANTA_BUILD_BENCH=OFF \
  -DORVANTA_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]}"

# The information-file target writes a file per input: keep it in memory where possible.
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm
mkdir -p "$BUILD/artifacts"
for target in "${TARGETS[@]}"; do
  echo "== $target: ${SECONDS_EACH} s"
  # New inputs go to a scratch corpus; the checked-in seeds are only read.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$BUILD/tests/fuzz/$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$target-" \
      "$scratch" "tests/fuzz/corpus/${CORPUS[$target]}"
  rm -rf "$scratch"
  trap - EXIT
done
