#!/usr/bin/env bash
# Times a local upload of a generated repository into kbsink.
#   bench/upload_bench.sh [FILES] [BYTES_PER_FILE]
# Not part of the test suite: numbers depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-1000}
bytes=${2:-4096}
build_dir=${KBPUSH_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target kbpush kbsink >/dev/null

work=$(mktemp -d)
trap 'kill "${sink_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
git -C "$work" init -q
for i in $(seq 1 "$files"); do
  head -c "$bytes" /dev/urandom | base64 -w 76 > "$work/file$i.txt"
done
git -C "$work" add -A
git -C "$work" -c user.name=bench -c user.email=bench@example.com commit -qm bench

"$build_dir/kbsink" --listen 127.0.0.1:0 >"$work/sink.log" 2>&1 &
sink_pid=$!
for _ in $(seq 1 100); do
  url=$(sed -n 's/^kbsink listening on \(http:[^ ]*\).*/\1/p' "$work/sink.log")
  [ -n "$url" ] && break
  sleep 0.1
done

start=$(date +%s.%N)
VELMORA_TOKEN=bench /usr/bin/time -f "max RSS %M KiB" "$build_dir/kbpush" --platform local \
  --repository-path "$work" --knowledge-api-url "$url" >/dev/null
end=$(date +%s.%N)
echo "$files files of $bytes bytes: $(echo "$end - $start" | bc) s"
