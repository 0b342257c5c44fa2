#!/usr/bin/env bash
# Installs the Debian packages a command needs, only those that are missing,
# so a second run costs nothing.
#
#   scripts/setup.sh         what building, installing and running kbpush and
#                            kbsink need (scripts/demo.sh uses this)
#   scripts/setup.sh --test  that, and the tools the test suite drives
#                            (scripts/test.sh uses this)
set -euo pipefail

# dpkg-dev gives the hardening flags every build uses and, with file, the
# package's library dependencies; help2man makes the man pages of an install.
build_packages=(
  cmake ninja-build g++ pkg-config dpkg-dev file help2man
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libsqlite3-dev
  libboost-dev zlib1g-dev
  git curl ca-certificates
)
# The shells whose completion is tried, a browser for kbsink's pages,
# lintian for the package, a YAML reader for the CI templates, and
# clang-format, which CI runs on every C++ file.
test_packages=(
  libgtest-dev libgmock-dev libcpp-httplib-dev
  bash zsh fish bash-completion
  chromium lintian python3-yaml clang-format
)

packages=("${build_packages[@]}")
case "${1:-}" in
  "") ;;
  --test) packages+=("${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [--test]" >&2
    exit 2
    ;;
esac

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [ "$status" != "install ok installed" ]; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
