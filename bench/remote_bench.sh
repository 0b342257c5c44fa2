#!/usr/bin/env bash
# Measures kbpush against loopback fakes of GitHub and GitLab (and of the
# Knowledge API), built from bench/remote_fake.cpp:
#   - kbpush's own CPU per request with an instant server (small files);
#   - its peak RSS for one 20 MiB file, for one directory of 50,000 entries,
#     and for a 1 MB gzip reply that unpacks to just under 1 GiB;
#   - its wall time with 20 ms added to every API reply, against the serial
#     floor (API requests x 20 ms) and against curl fetching the same URLs
#     one after another over one connection.
#   bench/remote_bench.sh [github|gitlab ...]
# ROUNDS (default 5) rounds of each, GZIP_ROUNDS (3) of the gzip case,
# which takes minutes; FILES (2000) files for the CPU case,
# LATENCY_FILES (300) for the latency case. Not part of the test suite:
# numbers depend on the machine and on what else it runs.
set -euo pipefail
cd "$(dirname "$0")/.."

platforms=("$@")
[ $# -eq 0 ] && platforms=(github gitlab)
rounds=${ROUNDS:-5}
gzip_rounds=${GZIP_ROUNDS:-3}
files=${FILES:-2000}
latency_files=${LATENCY_FILES:-300}
build_dir=${KBPUSH_BUILD_DIR:-build}
source "$(dirname "$0")/fake_server.sh"

# The fake's own CPU seconds so far (user + system).
fake_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$fake_pid/stat"
}

# run_kbpush PLATFORM: one upload of acme/tools; prints "wall user sys rss_kib
# api_requests sink_requests".
run_kbpush() {
  local platform=$1
  local source_flags=(--platform github --github-url "$url")
  [ "$platform" = gitlab ] && source_flags=(--platform gitlab --gitlab-url "$url")
  curl -s "$url/_stats" >/dev/null
  GITHUB_TOKEN=bench GITLAB_TOKEN=bench VELMORA_TOKEN=bench \
    /usr/bin/time -o "$work/time" -f "%e %U %S %M" \
    "$kbpush" "${source_flags[@]}" --repository-path acme/tools --knowledge-api-url "$url" \
    >"$work/kbpush.log" 2>&1 || { echo "kbpush failed:" >&2; tail -5 "$work/kbpush.log" >&2; }
  if grep -q "Failed to" "$work/kbpush.log"; then
    echo "kbpush logged failures:" >&2
    grep -m3 "Failed to" "$work/kbpush.log" >&2
  fi
  curl -s "$url/_log" >"$work/log"
  local counts
  counts=$(curl -s "$url/_stats" | sed 's/api=\([0-9]*\) sink=\([0-9]*\)/\1 \2/')
  echo "$(cat "$work/time") $counts"
}

# summary: "median (min-max)" of the numbers on standard input.
summary() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.4g (%.4g-%.4g)", m, v[1], v[NR] }'
}

echo "machine: $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

for platform in "${platforms[@]}"; do
  echo "== $platform, $rounds rounds each; median (min-max)"

  start_fake --platform "$platform" --case small --files "$files"
  : >"$work/cpu"
  for _ in $(seq 1 "$rounds"); do
    read -r wall user sys rss api sink < <(run_kbpush "$platform")
    echo "$wall $user $sys $rss $api $sink" >>"$work/cpu"
  done
  fake_seconds=$(fake_cpu)
  stop_fake
  read -r api sink < <(tail -1 "$work/cpu" | cut -d' ' -f5-6)
  echo "small files: $files files, $api API + $sink upload requests"
  echo "  kbpush CPU per request (ms): $(awk '{ print ($2 + $3) * 1000 / ($5 + $6) }' "$work/cpu" |
    summary)"
  echo "  kbpush CPU per API request (ms): $(awk '{ print ($2 + $3) * 1000 / $5 }' "$work/cpu" |
    summary)"
  echo "  the fake's CPU per request, all rounds (ms): $(awk -v s="$fake_seconds" \
    '{ n += $5 + $6 } END { print s * 1000 / n }' "$work/cpu")"
  echo "  wall (s): $(cut -d' ' -f1 "$work/cpu" | summary); peak RSS (MB): $(awk '{ print $4 / 1000 }' "$work/cpu" | summary)"

  for kind in bigfile wide gzip; do
    start_fake --platform "$platform" --case "$kind"
    : >"$work/mem"
    n=$rounds
    [ "$kind" = gzip ] && n=$gzip_rounds
    for _ in $(seq 1 "$n"); do
      run_kbpush "$platform" >>"$work/mem"
    done
    stop_fake
    echo "$kind: $(grep -m1 'gzip reply' "$work/fake.err" || true)"
    echo "  kbpush peak RSS (MB): $(awk '{ print $4 / 1000 }' "$work/mem" | summary)"
    echo "  wall (s): $(cut -d' ' -f1 "$work/mem" | summary); CPU (s): $(awk '{ print $2 + $3 }' "$work/mem" | summary)"
  done

  start_fake --platform "$platform" --case small --files "$latency_files" --latency-ms 20
  : >"$work/lat"
  : >"$work/curl"
  for _ in $(seq 1 "$rounds"); do
    read -r wall _ _ _ api _ < <(run_kbpush "$platform")
    echo "$wall $api" >>"$work/lat"
    # The same API requests, one after another on one connection.
    sed "s|^|url = \"$url|; s|\$|\"\\noutput = /dev/null|" "$work/log" >"$work/urls"
    curl -s "$url/_stats" >/dev/null
    start=$(date +%s.%N)
    curl -s -K "$work/urls"
    end=$(date +%s.%N)
    echo "$(echo "$end - $start" | bc) $api" >>"$work/curl"
  done
  stop_fake
  read -r api < <(tail -1 "$work/lat" | cut -d' ' -f2)
  echo "20 ms per API reply: $latency_files files, $api API requests, floor $(echo "$api * 0.020" | bc) s"
  echo "  kbpush wall / floor: $(awk '{ print $1 / ($2 * 0.020) }' "$work/lat" | summary)"
  echo "  curl, same requests, wall / floor: $(awk '{ print $1 / ($2 * 0.020) }' "$work/curl" | summary)"
done

echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
