#!/usr/bin/env bash
# Sets everything up, builds kbpush, kbsink and the tests in the build
# directory the demo uses, reusing what it built, and runs the whole test
# suite under CTest. KBPUSH_WERROR=ON (as CI sets it) makes warnings errors.
#
#   scripts/test.sh             in build/ (or $KBPUSH_BUILD_DIR)
#   scripts/test.sh --sanitize  in build-asan/ (or $KBPUSH_BUILD_DIR), everything
#                               built with AddressSanitizer and
#                               UndefinedBehaviorSanitizer; any report they make
#                               fails the test that caused it
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
case "${1:-}" in
  "") ;;
  --sanitize) sanitize=ON ;;
  *)
    echo "usage: scripts/test.sh [--sanitize]" >&2
    exit 2
    ;;
esac

source scripts/build_settings.sh

bash scripts/setup.sh --test
if [ "$sanitize" = ON ]; then
  build_dir=${KBPUSH_BUILD_DIR:-build-asan}
  # A report ends the process with a status no test expects, and its text
  # goes to standard error, which the tests of the programs check as well.
  # Leaks count: a run that frees less than it took is a fault here too.
  export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=86
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86
else
  build_dir=${KBPUSH_BUILD_DIR:-build}
fi
configure_test_build "$build_dir" "$sanitize"
cmake --build "$build_dir"
# A suite that found no tests has proved nothing.
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(nproc)"
