#!/usr/bin/env bash
# The demo's listing step, as scripts/demo.sh runs it, 20 times in a row
# against a kbsink holding so many documents that the listing fills a pipe
# many times over: a reader in it that stopped early would kill its writer
# with SIGPIPE, and pipefail would end the demo with status 141.
#   demo_listing_test.sh KBPUSH KBSINK
set -euo pipefail
kbpush=$1
kbsink=$2
source "$(dirname "$0")/../../scripts/demo_steps.sh"

work=$(mktemp -d)
sink_pid=""
trap '[ -z "$sink_pid" ] || { kill "$sink_pid"; wait "$sink_pid"; } 2>/dev/null; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

files=1500
git init -q "$work/repo"
for i in $(seq 1 "$files"); do
  echo "$i" >"$work/repo/a-file-whose-long-name-fills-the-listing-$i.txt"
done
git -C "$work/repo" add .
git -C "$work/repo" -c user.name=demo -c user.email=demo@example.com commit -q -m files

export KBSINK_TOKEN=listing-test
start_kbsink "$kbsink" "$work/kbsink.log"
VELMORA_TOKEN=$KBSINK_TOKEN "$kbpush" --platform local --repository-path "$work/repo" \
  --source-base-uri https://git.example.com/team/shop --knowledge-api-url "$sink_url" \
  >"$work/kbpush.log" || fail "the upload failed: $(tail -n 5 "$work/kbpush.log")"

link='  https://git.example.com/team/shop/blob/HEAD/a-file-whose-long-name-fills-the-listing-'
for run in $(seq 1 20); do
  status=0
  listing=$(show_listing "$sink_url" "$KBSINK_TOKEN") || status=$?
  [ "$status" -eq 0 ] || fail "run $run ended with status $status"
  mapfile -t lines <<<"$listing"
  [ "${lines[0]}" = "The knowledge bucket at $sink_url now holds $files documents, among them:" ] ||
    fail "run $run: ${lines[0]}"
  [ ${#lines[@]} -eq 9 ] || fail "run $run showed ${#lines[@]} lines:"$'\n'"$listing"
  for line in "${lines[@]:1}"; do
    [[ $line == "$link"*.txt ]] || fail "run $run showed no link: $line"
  done
done
echo "20 listings of $files documents, each with status 0"
