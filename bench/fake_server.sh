# Sourced by the remote benchmarks: the fake GitHub/GitLab server they time
# kbpush against. Needs `fake` (the fake's program) and `work` (a scratch
# directory) set, and the caller's EXIT trap to kill "$fake_pid".

fake_pid=

# start_fake ARGS...: starts the fake with ARGS; sets url and fake_pid.
start_fake() {
  "$fake" "$@" >"$work/fake.out" 2>"$work/fake.err" &
  fake_pid=$!
  url=
  for _ in $(seq 1 600); do
    url=$(sed -n 's/^listening on //p' "$work/fake.out")
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "fake did not start" >&2; cat "$work/fake.err" >&2; exit 1; }
}

stop_fake() {
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
  fake_pid=
}
