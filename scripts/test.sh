#!/usr/bin/env bash
# Sets everything up, builds kbpush with warnings as errors and runs the whole
# test suite under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build_dir=${KBPUSH_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DKBPUSH_WERROR=ON >/dev/null
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
