#!/usr/bin/env bash
# The README's two commands share one build directory: scripts/demo.sh
# configures it and builds the programs, then scripts/test.sh configures it
# again for the tests. Every command that builds kbpush and kbsink must stay
# as the demo left it, or ninja compiles the whole program a second time.
#   build_reuse_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
source scripts/build_settings.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

configure_demo_build "$scratch"
demo=$(ninja -C "$scratch" -t commands kbpush kbsink)
configure_test_build "$scratch" OFF
test=$(ninja -C "$scratch" -t commands kbpush kbsink)
if [ "$demo" != "$test" ]; then
  echo "FAIL: the test command builds kbpush and kbsink differently from the demo:" >&2
  diff <(echo "$demo") <(echo "$test") >&2 || true
  exit 1
fi
echo "the test command's build of kbpush and kbsink is the demo's: $(wc -l <<<"$demo") commands"
