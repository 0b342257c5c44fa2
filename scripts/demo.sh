#!/usr/bin/env bash
# Installs what building and running needs, builds kbpush and kbsink, starts
# kbsink on a free loopback port, uploads this repository into it with the
# local platform, and shows what the bucket holds and where to browse it.
# kbsink keeps the bucket in memory and stops with the demo.
#
#   scripts/demo.sh          from a terminal, offers to keep kbsink serving
#   scripts/demo.sh --serve  keeps kbsink serving until Ctrl-C, without asking
set -euo pipefail
cd "$(dirname "$0")/.."

serve=ask
case "${1:-}" in
  "") ;;
  --serve) serve=yes ;;
  *)
    echo "usage: scripts/demo.sh [--serve]" >&2
    exit 2
    ;;
esac

source scripts/build_settings.sh
source scripts/demo_steps.sh

bash scripts/setup.sh
build_dir=${KBPUSH_BUILD_DIR:-build}
configure_demo_build "$build_dir"
cmake --build "$build_dir" --target kbpush kbsink

export KBSINK_TOKEN="demo-$RANDOM$RANDOM"
log=$(mktemp)
sink_pid=""
trap '[ -z "$sink_pid" ] || { kill "$sink_pid" 2>/dev/null; wait "$sink_pid" 2>/dev/null; }; rm -f "$log"' EXIT
start_kbsink "$build_dir/kbsink" "$log"

VELMORA_TOKEN="$KBSINK_TOKEN" "$build_dir/kbpush" --platform local --repository-path . \
  --knowledge-api-url "$sink_url" --clean

echo
show_listing "$sink_url" "$KBSINK_TOKEN"
echo

# Without a terminal (CI, a pipe) nobody could answer or press Ctrl-C.
if [ "$serve" = ask ] && [ -t 0 ]; then
  read -r -p "Keep kbsink serving until Ctrl-C? [y/N] " answer || answer=""
  case "$answer" in
    [yY] | [yY][eE][sS]) serve=yes ;;
  esac
fi
if [ "$serve" = yes ]; then
  echo "Browse the bucket at $sink_url/"
  echo "and sign in there with the token $KBSINK_TOKEN"
  echo "kbsink serves there until Ctrl-C."
  # Ctrl-C ends the wait; the exit trap then stops kbsink.
  trap 'exit 0' INT TERM
  wait "$sink_pid" || true
else
  echo "kbsink has stopped with the demo, and the bucket it kept in memory is gone."
  echo "To browse the bucket, run scripts/demo.sh --serve (or answer y when the demo"
  echo "runs in a terminal): kbsink then keeps serving until Ctrl-C."
fi
