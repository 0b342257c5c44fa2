#!/usr/bin/env bash
# Fails when a tracked C++ file is not formatted as .clang-format says; the
# files it names are fixed with "clang-format -i FILE".
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
if [ "${#files[@]}" -eq 0 ]; then
  exit 0
fi
clang-format --dry-run --Werror -- "${files[@]}"
