#!/usr/bin/env bash
# Sets everything up, builds kbpush and kbsink, starts kbsink on a free
# loopback port, uploads this repository into it with the local platform,
# shows what the bucket holds and where to browse it. From a terminal it
# offers to keep kbsink serving until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build_dir=${KBPUSH_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target kbpush kbsink

export KBSINK_TOKEN="demo-$RANDOM$RANDOM"
log=$(mktemp)
"$build_dir/kbsink" --listen 127.0.0.1:0 >"$log" 2>&1 &
sink_pid=$!
trap 'kill "$sink_pid" 2>/dev/null; wait "$sink_pid" 2>/dev/null; rm -f "$log"' EXIT

url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^kbsink listening on \(http:[^ ]*\).*/\1/p' "$log" | head -n 1)
  [ -n "$url" ] && break
  kill -0 "$sink_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "kbsink did not start" >&2; exit 1; }

VELMORA_TOKEN="$KBSINK_TOKEN" "$build_dir/kbpush" --platform local --repository-path . \
  --knowledge-api-url "$url" --clean

listing=$(curl -fsS -H "Authorization: Bearer $KBSINK_TOKEN" "$url/api/v2/documents")
count=$(printf '%s' "$listing" | grep -o '"sourceUri":' | wc -l)
echo
echo "The knowledge bucket at $url now holds $count documents, among them:"
printf '%s' "$listing" | grep -o '"title":"[^"]*"' | head -n 8 | sed 's/^"title":"\(.*\)"$/  \1/'

echo
echo "Browse the bucket at $url/"
echo "and sign in there with the token $KBSINK_TOKEN"
# Without a terminal (CI, a pipe) nobody could answer or press Ctrl-C.
if [ -t 0 ]; then
  read -r -p "Keep kbsink serving until Ctrl-C? [y/N] " answer || answer=""
  case "$answer" in
    [yY] | [yY][eE][sS])
      echo "kbsink serves at $url/ until Ctrl-C."
      # Ctrl-C ends the wait; the exit trap then stops kbsink.
      trap 'exit 0' INT
      wait "$sink_pid" || true
      ;;
  esac
fi
