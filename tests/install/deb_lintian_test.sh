#!/usr/bin/env bash
# Builds the Debian package of a build and has lintian judge it as Debian's
# archive would: no error and no warning. Tags of lower levels are shown, and
# each one that stays is explained in docs/building.md. Exits 77 (a skip)
# only when lintian is not installed.
source "$(dirname "$0")/lib.sh"

if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed (scripts/setup.sh --test installs it)"
  exit 77
fi
cpack -G DEB -B "$scratch" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$scratch/cpack.log")"
debs=("$scratch"/kbpush_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no kbpush_*.deb"

status=0
report=$(lintian --fail-on error,warning --info --pedantic --tag-display-limit 0 "${debs[0]}" 2>&1) ||
  status=$?
echo "$report"
[ "$status" -eq 0 ] || fail "lintian found errors or warnings (status $status)"
echo "lintian: no error, no warning"
