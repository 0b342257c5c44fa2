#!/usr/bin/env bash
# Measures kbsink under load: peak memory storing one large document, the
# latency of a request while 100 clients are slow or idle, the time to stop
# on SIGTERM with them connected, the time to store a small document over a
# kept-alive connection, and uploads from four connections at once, beside
# nginx answering the same uploads with 201 and storing nothing (when nginx
# is installed).
#   bench/kbsink_load.sh [LARGE_MIB]
# Not part of the test suite: numbers depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${KBPUSH_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target kbsink >/dev/null
c++ -std=c++20 -O2 -Wall -Wextra -pthread bench/kbsink_load.cpp -o "$build_dir/kbsink_load"

work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; then
  # One process, no log, the body read and dropped: the floor for a server
  # that answers an upload on loopback.
  port=18788
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work;
  client_max_body_size 512m;
  client_body_buffer_size 64k;
  server {
    listen 127.0.0.1:$port;
    location / { return 201 '{"sourceUri":"x"}'; }
  }
}
CONF
  PATH=$PATH:/usr/sbin nginx -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  "$build_dir/kbsink_load" --other nginx "$port" "$nginx_pid"
fi
"$build_dir/kbsink_load" "$build_dir/kbsink" "$work" "${1:-200}"
