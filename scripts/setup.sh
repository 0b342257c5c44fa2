#!/usr/bin/env bash
# Installs the Debian packages kbpush needs to build and test, only those
# that are missing, so a second run costs nothing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git curl
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libsqlite3-dev
  bash zsh fish
  help2man dpkg-dev file bash-completion python3-yaml ca-certificates
  chromium
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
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
