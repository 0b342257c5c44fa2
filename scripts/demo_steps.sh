# Sourced by scripts/demo.sh and by its test: starting kbsink and showing
# what it holds. Under `set -o pipefail` a reader that stops early (head -n,
# grep -q) kills its writer with SIGPIPE and fails the whole pipeline, so
# every reader here reads its input to the end.

# start_kbsink KBSINK LOG: starts kbsink on a free loopback port with its
# output in LOG, sets `sink_pid` and `sink_url`; fails when it does not come up.
start_kbsink() {
  local kbsink=$1 log=$2
  # Made here, not by the child's redirection: the first look below could
  # come before the child has opened it, and a sed that cannot read the
  # file fails the caller under `set -e`.
  : >"$log"
  "$kbsink" --listen 127.0.0.1:0 >>"$log" 2>&1 &
  sink_pid=$!
  sink_url=""
  local _
  for _ in $(seq 1 300); do
    sink_url=$(sed -n '/^kbsink listening on http:/{s/^kbsink listening on \(http:[^ ]*\).*/\1/p;q}' "$log")
    [ -n "$sink_url" ] && return 0
    kill -0 "$sink_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "kbsink did not start:" >&2
  cat "$log" >&2
  return 1
}

# show_listing URL TOKEN: how many documents the bucket holds, and the links
# (sourceUri) of the first eight.
show_listing() {
  local url=$1 token=$2 listing count
  # kbsink is on loopback, which no proxy in the environment can reach.
  listing=$(curl -fsS --noproxy '*' -H "Authorization: Bearer $token" "$url/api/v2/documents")
  # grep's status 1 says only that it found nothing.
  count=$({ grep -o '"sourceUri":' <<<"$listing" || [ $? -eq 1 ]; } | wc -l)
  echo "The knowledge bucket at $url now holds $count documents, among them:"
  { grep -o '"sourceUri":"[^"]*"' <<<"$listing" || [ $? -eq 1 ]; } |
    sed -n '1,8s/^"sourceUri":"\(.*\)"$/  \1/p'
}
