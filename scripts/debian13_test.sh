#!/usr/bin/env bash
# Builds kbpush and runs the whole test suite (scripts/test.sh) in a Debian
# 13 (trixie) container, so that a change that breaks the build or a test on
# Debian's current release shows up beside the Debian 12 run. Then it builds
# the Debian 13 package there and installs it with apt on a bare trixie, as
# the image does with the Debian 12 one on bookworm.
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
mkdir "$context/deb"
git ls-files -z --cached --others --exclude-standard |
  tar --null --files-from=- --ignore-failed-read -cf - |
  podman run --rm -i --network none --shm-size 1g -v "$context/deb:/deb" "$env_image" \
    bash -c 'mkdir /src && tar -C /src -xf - && cd /src && bash scripts/test.sh &&
      cpack -G DEB -B /deb --config build/CPackConfig.cmake >/dev/null'
echo "Debian 13: build and test suite passed in $((SECONDS - start)) s"

# The package of this release, on a system that has nothing but the base:
# apt must find every dependency it names among trixie's packages.
debs=("$context"/deb/kbpush_*~deb13_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no kbpush_*~deb13_*.deb in $(ls "$context/deb")" >&2; exit 1; }
podman run --rm -v "$context/deb:/deb:ro" "$base" bash -c '
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends /deb/kbpush_*~deb13_*.deb >/dev/null &&
    kbpush version && kbsink --help >/dev/null'
echo "Debian 13: $(basename "${debs[0]}") installs on trixie"
