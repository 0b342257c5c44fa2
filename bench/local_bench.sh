#!/usr/bin/env bash
# Times `kbpush --platform local` on a synthetic history against the git
# floor (git archive of the tree plus one git log walk of the history), and
# against the per-file form it replaced, all in one run. Not part of the
# test suite: the figures depend on the machine.
#
#   bench/local_bench.sh [FILES] [COMMITS] [LARGE_MB] [MEMORY_MB] [PER_FILE_SECONDS] [SUBTREE_FILES]
#                        [REVISION_NAMES]
#
# Speed: a repository of FILES files (default 5000) and COMMITS commits
# (default 20000) with one LARGE_MB file (default 20) and SUBTREE_FILES files
# (default 130) that subtree merges alone bring in; the floor and kbpush
# run in turns, ROUNDS times (default 3), and the best of each counts. The
# same rounds run again on that repository extended with REVISION_NAMES
# (default 58) files whose names hold ".." and a submodule. Then
# the per-file form runs for PER_FILE_SECONDS (default 60): on the whole
# tree it would take hours, so its time is extrapolated from the files it
# uploaded. Memory: a short history holding one MEMORY_MB file (default 200).
# The repositories are built once with git fast-import from a fixed seed and
# kept under $KBPUSH_BENCH_CACHE (default /tmp/kbpush-bench).
# KBPUSH_BUILD_DIR picks the build directory (default build); KBSINK names a
# kbsink binary to use instead of building one, and KBPUSH a kbpush binary to
# time instead of the build's (an earlier build, say). SINK=fake takes the
# uploads with bench/remote_fake.cpp instead of kbsink: it answers each at
# once and stores nothing, so that what is timed is kbpush alone, not kbsink
# storing and indexing on the same cores.
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-5000}
commits=${2:-20000}
large_mb=${3:-20}
memory_mb=${4:-200}
per_file_seconds=${5:-60}
subtree_files=${6:-130}
revision_names=${7:-58}
rounds=${ROUNDS:-3}
seed=20240501
build_dir=${KBPUSH_BUILD_DIR:-build}
cache=${KBPUSH_BENCH_CACHE:-/tmp/kbpush-bench}

cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target kbpush >/dev/null
kbpush=${KBPUSH:-$build_dir/kbpush}
kbsink=${KBSINK:-}
sink_kind=${SINK:-kbsink}
if [ "$sink_kind" = fake ]; then
  cmake -S . -B "$build_dir" -G Ninja -DKBPUSH_BUILD_BENCH=ON >/dev/null
  cmake --build "$build_dir" --target kbpush_remote_fake >/dev/null
elif [ -z "$kbsink" ]; then
  cmake --build "$build_dir" --target kbsink >/dev/null
  kbsink=$build_dir/kbsink
fi
driver=$build_dir/bench-local-reading
layers=$build_dir/layers
g++ -std=c++23 -O2 -I"$layers/base" -I"$layers/knowledge" -I"$layers/sources" \
  bench/local_reading.cpp -o "$driver" "$build_dir/libkbpush_sources.a" \
  "$build_dir/libkbpush_knowledge.a" "$build_dir/libkbpush_base.a" -lcurl -lfmt -lpthread

# make_repo FILES COMMITS LARGE_MB SUBTREE_FILES [REVISION_NAMES]: the
# repository's directory, built once.
make_repo() {
  local repo=$cache/history-$1-$2-${3}m-subtree$4-$seed
  if [ "${5:-0}" -gt 0 ]; then repo=$repo-names$5; fi
  if [ ! -f "$repo/.complete" ]; then
    echo "building $repo (once)" >&2
    rm -rf "$repo"
    mkdir -p "$repo"
    git -C "$repo" init -q
    # Checked here: errexit does not reach into the command substitution
    # that calls this.
    python3 bench/make_history_repo.py "$1" "$2" $(($3 * 1024 * 1024)) "$seed" "$4" "${5:-0}" |
      git -C "$repo" fast-import --quiet || { rm -rf "$repo"; exit 1; }
    git -C "$repo" symbolic-ref HEAD refs/heads/main
    # As a clone would have it: one pack and a commit graph.
    git -C "$repo" gc -q
    touch "$repo/.complete"
  fi
  echo "$repo"
}
speed_repo=$(make_repo "$files" "$commits" "$large_mb" "$subtree_files")
names_repo=$(make_repo "$files" "$commits" "$large_mb" "$subtree_files" "$revision_names")
memory_repo=$(make_repo 500 1000 "$memory_mb" 0)

work=$(mktemp -d)
sink_pid=
cleanup() {
  if [ -n "$sink_pid" ]; then
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$sink_kind" = fake ]; then
  "$build_dir/kbpush_remote_fake" --platform github --case small >"$work/sink.log" 2>&1 &
else
  "$kbsink" --listen 127.0.0.1:0 >"$work/sink.log" 2>&1 &
fi
sink_pid=$!
url=
for _ in $(seq 1 100); do
  url=$(sed -n 's/^\(kbsink \)\{0,1\}listening on \(http:[^ ]*\).*/\2/p' "$work/sink.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "$sink_kind did not start" >&2; exit 1; }

# "wall user+sys" of a command and the processes it waited for.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time"
}
# CPU seconds kbsink has used so far.
sink_cpu() {
  local fields
  read -r -a fields <"/proc/$sink_pid/stat"
  echo "scale=2; (${fields[13]} + ${fields[14]}) / $(getconf CLK_TCK)" | bc
}

# The high-water marks of kbpush and of the git processes it starts, read
# from /proc while it runs, with bash builtins and no subshell, so the
# watching costs little. A mark only grows: sampling late loses nothing for
# processes that live on, only for a git that comes and goes between samples.
# Sets hwm_kib to the VmHWM of process $1, 0 when it cannot be read.
hwm() {
  local key value rest
  hwm_kib=0
  {
    while read -r key value rest; do
      if [ "$key" = VmHWM: ]; then
        hwm_kib=$value
        return
      fi
    done <"/proc/$1/status"
  } 2>/dev/null || true  # the process may have ended since it was listed
}
running() {
  local stat=
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || true
  stat=${stat##*) }
  [ -n "$stat" ] && [ "${stat:0:1}" != Z ]
}
# run_kbpush REPO: sets kbpush_wall, kbpush_cpu (with its git children),
# sink_used, peak_self and peak_git (KiB), uploaded.
run_kbpush() {
  local pid child task grandchild before children grandchildren
  peak_self=0
  peak_git=0
  before=$(sink_cpu)
  /usr/bin/time -f "%e %U %S" -o "$work/time" env VELMORA_TOKEN=bench "$kbpush" \
    --platform local --repository-path "$1" --knowledge-api-url "$url" >"$work/kbpush.log" &
  pid=$!
  # time runs kbpush, which runs git.
  while running "$pid"; do
    children=()
    { read -r -a children <"/proc/$pid/task/$pid/children"; } 2>/dev/null || true
    for child in "${children[@]}"; do
      hwm "$child"
      if [ "$hwm_kib" -gt "$peak_self" ]; then peak_self=$hwm_kib; fi
      # kbpush starts its git processes from several threads, and each
      # thread lists its own children.
      for task in /proc/"$child"/task/*; do
        grandchildren=()
        { read -r -a grandchildren <"$task/children"; } 2>/dev/null || true
        for grandchild in "${grandchildren[@]}"; do
          hwm "$grandchild"
          if [ "$hwm_kib" -gt "$peak_git" ]; then peak_git=$hwm_kib; fi
        done
      done
    done
    sleep 0.1
  done
  wait "$pid"
  read -r kbpush_wall kbpush_cpu < <(awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time")
  sink_used=$(echo "$(sink_cpu) - $before" | bc)
  uploaded=$(grep -c 'Successfully uploaded: ' "$work/kbpush.log" || true)
  failed=$(grep -c 'Failed to process file ' "$work/kbpush.log" || true)
}
best() { printf '%s\n' "$@" | sort -n | head -1; }

# The floor, git reading the tree and walking the history and nothing else,
# and kbpush, taken in turns; the best of each counts, since whatever else
# the machine runs only ever adds time. speed_rounds REPO sets floor_s,
# kbpush_s, first_kbpush_s, ratios (every round's kbpush / floor),
# speed_uploaded and speed_failed.
speed_rounds() {
  local repo=$1 round archive_wall archive_cpu log_wall log_cpu
  git -C "$repo" archive --format=tar HEAD >/dev/null # into the page cache
  floors=()
  walls=()
  ratios=()
  for round in $(seq 1 "$rounds"); do
    read -r archive_wall archive_cpu < <(timed git -C "$repo" archive --format=tar HEAD)
    read -r log_wall log_cpu < <(timed git -C "$repo" log --no-merges --no-renames --name-only -z \
      --format=%cI HEAD)
    floors+=("$(echo "$archive_wall + $log_wall" | bc)")
    # Every round stores into an empty bucket; the first one also into a
    # kbsink that has never held anything yet.
    curl -fsS -X DELETE "$url/api/all-documents" >/dev/null
    run_kbpush "$repo"
    walls+=("$kbpush_wall")
    ratios+=("$(printf '%.2f' "$(echo "$kbpush_wall / ${floors[-1]}" | bc -l)")")
    printf 'round %d: floor %.2f s (archive %.2f + log %.2f; cpu %.2f + %.2f), kbpush %.2f s (cpu %.2f with its git, %s %.2f), ratio %s\n' \
      "$round" "${floors[-1]}" "$archive_wall" "$log_wall" "$archive_cpu" "$log_cpu" \
      "$kbpush_wall" "$kbpush_cpu" "$sink_kind" "$sink_used" "${ratios[-1]}"
  done
  first_kbpush_s=${walls[0]}
  floor_s=$(best "${floors[@]}")
  kbpush_s=$(best "${walls[@]}")
  speed_uploaded=$uploaded
  speed_failed=$failed
}
# speed_summary REPO: the lines of one repository's rounds.
speed_summary() {
  echo "speed repository: $(git -C "$1" ls-tree -r HEAD | wc -l) files," \
    "$(git -C "$1" rev-list --count HEAD) commits, largest file" \
    "$(($(largest "$1") / 1024 / 1024)) MB"
  printf 'git floor: %.2f s (best of %d)\n' "$floor_s" "$rounds"
  printf 'kbpush: %.2f s (best of %d), %d files uploaded, %d failed, %.0f files/s\n' "$kbpush_s" \
    "$rounds" "$speed_uploaded" "$speed_failed" "$(echo "$speed_uploaded / $kbpush_s" | bc -l)"
  printf 'kbpush / floor: %.2f best (the first round, into a fresh sink: %.2f s, %.2f); rounds %s\n' \
    "$(echo "$kbpush_s / $floor_s" | bc -l)" "$first_kbpush_s" \
    "$(echo "$first_kbpush_s / $floor_s" | bc -l)" "${ratios[*]}"
}
largest() { git -C "$1" ls-tree -r -l HEAD | awk '$2 == "blob" { if ($4 > max) max = $4 } END { print max }'; }

echo "extended repository: $names_repo"
speed_rounds "$names_repo"
names_summary=$(speed_summary "$names_repo")
echo "repository: $speed_repo"
speed_rounds "$speed_repo"
repo=$speed_repo

# The per-file form for a while, on the same tree and the same kbsink.
timeout -s TERM "$per_file_seconds" "$driver" per-file "$repo" "$url" >"$work/per-file.log" || true
per_file_done=$(grep -c 'Successfully uploaded: ' "$work/per-file.log" || true)

# Memory: a short history with one very large file.
run_kbpush "$memory_repo"
memory_largest=$(largest "$memory_repo")

echo
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
speed_summary "$repo"
echo "$names_summary"
if [ "$per_file_done" -gt 0 ]; then
  per_file_total=$(echo "$per_file_seconds * $speed_uploaded / $per_file_done" | bc -l)
  printf 'per-file form: %d files in %d s, so about %.0f s for all (extrapolated), %.0fx kbpush\n' \
    "$per_file_done" "$per_file_seconds" "$per_file_total" \
    "$(echo "$per_file_total / $kbpush_s" | bc -l)"
else
  echo "per-file form: no file uploaded in $per_file_seconds s"
fi
printf 'memory repository: largest file %d MB; kbpush %.2f s, %d files uploaded\n' \
  $((memory_largest / 1024 / 1024)) "$kbpush_wall" "$uploaded"
printf 'peak RSS: kbpush %d MB for a file of %d MB, its git processes at most %d MB\n' \
  $((peak_self / 1024)) $((memory_largest / 1024 / 1024)) $((peak_git / 1024))
