#!/usr/bin/env bash
# A hosted repository read through the API walk and through git
# (KBPUSH_FETCH=git), side by side, against the loopback fake of
# bench/remote_fake.cpp: one generated repository of FILES (2000) files,
# served as REST replies and, behind them, by git's smart HTTP protocol,
# with 20 ms added to every API and git exchange and 5 ms to every upload.
#   - the API walk's wall time, and git mode's;
#   - git mode against its floor: "git clone --bare" of the same repository
#     through the same fake, plus the serial round trips of the uploads
#     (uploads x 5 ms);
#   - peak RSS of git mode, and of the local source reading the same files
#     from the working copy the fake made, through the same fake.
#   bench/git_bench.sh [github|gitlab ...]
# ROUNDS (default 3) rounds of each. Not part of the test suite: numbers
# depend on the machine and on what else it runs.
set -euo pipefail
cd "$(dirname "$0")/.."

platforms=("$@")
[ $# -eq 0 ] && platforms=(github gitlab)
rounds=${ROUNDS:-3}
files=${FILES:-2000}
build_dir=${KBPUSH_BUILD_DIR:-build}
source "$(dirname "$0")/fake_server.sh"

# start_git_fake PLATFORM: the fake, serving git's smart HTTP from a fresh
# directory.
start_git_fake() {
  local platform=$1
  rm -rf "$work/git"
  mkdir -p "$work/git"
  start_fake --platform "$platform" --case small --files "$files" --latency-ms 20 \
    --upload-latency-ms 5 --git "$work/git"
}

# run_kbpush FETCH PLATFORM: prints "wall rss_kib api_requests uploads".
run_kbpush() {
  local fetch=$1 platform=$2
  local source_flags=(--platform github --github-url "$url" --repository-path acme/tools)
  [ "$platform" = gitlab ] && source_flags=(--platform gitlab --gitlab-url "$url"
    --repository-path acme/tools)
  [ "$fetch" = local ] && source_flags=(--platform local --repository-path "$work/git/work")
  curl -s "$url/_stats" >/dev/null
  (cd "$work" && KBPUSH_FETCH=$fetch GITHUB_TOKEN=bench GITLAB_TOKEN=bench VELMORA_TOKEN=bench \
    TMPDIR=$work /usr/bin/time -o "$work/time" -f "%e %M" \
    "$kbpush" "${source_flags[@]}" --knowledge-api-url "$url" >"$work/kbpush.log" 2>&1) ||
    { echo "kbpush failed:" >&2; tail -5 "$work/kbpush.log" >&2; }
  if grep -q "Failed to" "$work/kbpush.log"; then
    echo "kbpush logged failures:" >&2
    grep -m3 "Failed to" "$work/kbpush.log" >&2
  fi
  local counts
  counts=$(curl -s "$url/_stats" | sed 's/api=\([0-9]*\) sink=\([0-9]*\)/\1 \2/')
  echo "$(cat "$work/time") $counts"
}

# The floor's clone: the whole repository, bare, through the same fake.
run_clone() {
  rm -rf "$work/floor.git"
  local start end
  start=$(date +%s.%N)
  GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git clone -q --bare "$url/acme/tools.git" \
    "$work/floor.git"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

summary() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.4g (%.4g-%.4g)", m, v[1], v[NR] }'
}

echo "machine: $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for platform in "${platforms[@]}"; do
  start_git_fake "$platform"
  : >"$work/api" >"$work/gitmode" >"$work/local" >"$work/clone"
  for _ in $(seq 1 "$rounds"); do
    run_kbpush api "$platform" >>"$work/api"
    run_kbpush git "$platform" >>"$work/gitmode"
    run_kbpush local "$platform" >>"$work/local"
    run_clone >>"$work/clone"
  done
  stop_fake
  read -r _ _ api_requests uploads < <(tail -1 "$work/api")
  read -r _ _ git_requests _ < <(tail -1 "$work/gitmode")
  echo "== $platform: $files files, $rounds rounds; median (min-max)"
  echo "  API walk: $api_requests API requests + $uploads uploads, wall (s): $(cut -d' ' -f1 "$work/api" | summary)"
  echo "  git mode: $git_requests API and git requests + $uploads uploads, wall (s): $(cut -d' ' -f1 "$work/gitmode" | summary)"
  echo "  API walk / git mode: $(paste -d' ' "$work/api" "$work/gitmode" | awk '{ print $1 / $5 }' | summary)"
  echo "  floor: git clone --bare (s): $(summary <"$work/clone") + uploads x 5 ms = $(echo "$uploads * 0.005" | bc) s"
  echo "  git mode / floor: $(paste -d' ' "$work/gitmode" "$work/clone" | awk -v u="$uploads" '{ print $1 / ($5 + u * 0.005) }' | summary)"
  echo "  peak RSS (MB): git mode $(awk '{ print $2 / 1000 }' "$work/gitmode" | summary), local source on the same files $(awk '{ print $2 / 1000 }' "$work/local" | summary)"
  echo "  local source wall (s): $(cut -d' ' -f1 "$work/local" | summary)"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
