#!/usr/bin/env bash
# The test suite under the sanitizers, each in its own build tree:
#   asan  every test, built with AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer;
#   tsan  the tests that run threads (the simulator's, the window's workers, the device reader),
#         built with ThreadSanitizer.
# Usage: scripts/sanitize.sh [asan|tsan|all]   (default all). Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
STAGE=${1:-all}
ASAN_BUILD=${ASAN_BUILD:-build-asan}
TSAN_BUILD=${TSAN_BUILD:-build-tsan}
SUPP="$PWD/tests"

# The tests that start threads; each is also the name of its target, whose runs may be split
# into tests named <target>:<part>.
THREADED_TESTS=(test_esp32_sim test_bootloader_session_sim test_core_device_manager
  test_core_on_sim test_core_link_on_sim test_core_flash_compare test_cli test_cli_commands
  tst_window_device tst_window_transfer tst_window_signals test_fault_matrix test_device_facts
  test_disk_faults test_bootloader_session_contract tst_worker_pool test_bootloader_system_ports
  test_bootloader_chip_setups_sim test_core_chip_setups test_bootloader_rfc2217_link
  test_core_remote_port test_cli_fleet)

configure() { # build dir, sanitizers
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_SANITIZE="$2" \
    -DORVANTA_BUILD_BENCH=OFF -DORVANTA_WERROR=ON >/dev/null
}

if [[ $STAGE == asan || $STAGE == all ]]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test"
  configure "$ASAN_BUILD" address,undefined
  cmake --build "$ASAN_BUILD"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$ASAN_BUILD" --output-on-failure -j2
fi

if [[ $STAGE == tsan || $STAGE == all ]]; then
  echo "== ThreadSanitizer: the threaded tests"
  configure "$TSAN_BUILD" thread
  cmake --build "$TSAN_BUILD" --target "${THREADED_TESTS[@]}"
  regex="^($(IFS='|'; echo "${THREADED_TESTS[*]}"))(:.*)?\$"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp" \
    ctest --test-dir "$TSAN_BUILD" --output-on-failure -j2 -R "$regex"
fi
