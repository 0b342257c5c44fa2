# Sourced by the remote benchmarks, with build_dir set: builds kbpush and the
# fake GitHub/GitLab server they time it against, and gives a scratch
# directory (`work`) that goes, with the fake, when the benchmark ends.

cmake -S . -B "$build_dir" -G Ninja -DKBPUSH_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" --target kbpush kbpush_remote_fake >/dev/null
kbpush=$(realpath "$build_dir/kbpush")
fake=$build_dir/kbpush_remote_fake

work=$(mktemp -d)
fake_pid=
trap '[ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null; rm -rf "$work"' EXIT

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
