#!/usr/bin/env bash
# Measures kbsink under load: peak memory storing one large document, the
# latency of a request while 100 clients are slow or idle, the time to stop
# on SIGTERM with them connected, and the time to store a small document
# over a kept-alive connection.
#   bench/kbsink_load.sh [LARGE_MIB]
# Not part of the test suite: numbers depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${KBPUSH_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target kbsink >/dev/null
c++ -std=c++20 -O2 -Wall -Wextra -pthread bench/kbsink_load.cpp -o "$build_dir/kbsink_load"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build_dir/kbsink_load" "$build_dir/kbsink" "$work" "${1:-200}"
