#!/usr/bin/env bash
# Builds kbpush and runs the whole test suite (scripts/test.sh) in a Debian
# 13 (trixie) container, so that a change that breaks the build or a test on
# Debian's current release shows up beside the Debian 12 run.
#
# Run by CI as root: it installs podman itself, and makes the trixie base
# from Debian's packages when no registry answers. The packages of
# `scripts/setup.sh --test` are kept in an image of their own, rebuilt only
# when the script changes. The suite runs on a copy of the checkout's files
# (those git tracks or would track), with no network but loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/podman_lib.sh

base=docker.io/library/debian:trixie-slim
env_image=localhost/kbpush-test-env:trixie

install_podman
configure_podman
context=$(mktemp -d)
trap 'rm -rf "$context" "$podman_conf_dir"' EXIT

provide_debian_base trixie "$base"
start=$SECONDS
cp scripts/setup.sh "$context/setup.sh"
cat >"$context/Containerfile" <<EOF
FROM $base
COPY setup.sh /usr/local/share/kbpush/setup.sh
RUN bash /usr/local/share/kbpush/setup.sh --test && rm -rf /var/lib/apt/lists/*
EOF
podman build -q -t "$env_image" "$context" >/dev/null
echo "Debian 13 build environment ready after $((SECONDS - start)) s"

# Chromium, for the browser test, wants more shared memory than the 64 MB
# a container gets by default.
git ls-files -z --cached --others --exclude-standard |
  tar --null --files-from=- --ignore-failed-read -cf - |
  podman run --rm -i --network none --shm-size 1g "$env_image" \
    bash -c 'mkdir /src && tar -C /src -xf - && cd /src && bash scripts/test.sh'
echo "Debian 13: build and test suite passed in $((SECONDS - start)) s"
