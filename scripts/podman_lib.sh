# Sourced by the container tests: installs podman and what it needs, sets it
# up for the machines CI runs on, and provides Debian base images when no
# image registry can be reached.
#
# KBPUSH_IMAGE_CACHE (default /var/cache/kbpush-images) keeps the base
# root filesystems between runs, so only the first run builds them.

image_cache=${KBPUSH_IMAGE_CACHE:-/var/cache/kbpush-images}

install_podman() {
  local packages=(podman runc mmdebstrap ca-certificates curl python3)
  local missing=()
  local pkg
  for pkg in "${packages[@]}"; do
    if [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# crun, podman's default runtime, refuses the rlimits and the cgroup mode of
# the machines CI runs on; runc with cgroupfs and no limits of podman's own
# works there, for `podman run` and for the RUN steps of `podman build`
# alike. These settings stay here: an image must not depend on them.
# Sets podman_conf_dir, which the caller removes.
configure_podman() {
  podman_conf_dir=$(mktemp -d)
  cat >"$podman_conf_dir/containers.conf" <<'EOF'
[containers]
default_ulimits = []
pids_limit = 0

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
EOF
  export CONTAINERS_CONF=$podman_conf_dir/containers.conf
}

# Makes IMAGE (such as docker.io/library/debian:bookworm-slim) available
# locally: already there, pulled, or else built from Debian's packages of
# SUITE, trimmed of documentation as Debian's slim images are, and tagged
# with the same name so that Containerfiles naming it build unchanged.
provide_debian_base() {
  local suite=$1 image=$2
  if podman image exists "$image"; then
    return
  fi
  if timeout 120 podman pull -q "$image" >/dev/null 2>&1; then
    return
  fi
  echo "No registry answered for $image; making it from Debian's $suite packages"
  local rootfs=$image_cache/debian-$suite-minbase.tar
  if [ ! -f "$rootfs" ]; then
    mkdir -p "$image_cache"
    # The merged-/usr hook stands in for the usrmerge package, which would
    # bring perl into bookworm's base.
    mmdebstrap --variant=minbase --format=tar --quiet \
      --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
      --dpkgopt='path-exclude=/usr/share/doc/*' \
      --dpkgopt='path-include=/usr/share/doc/*/copyright' \
      --dpkgopt='path-exclude=/usr/share/man/*' \
      --dpkgopt='path-exclude=/usr/share/info/*' \
      --dpkgopt='path-exclude=/usr/share/locale/*' \
      "$suite" "$rootfs.partial" \
      "deb http://deb.debian.org/debian $suite main" \
      "deb http://deb.debian.org/debian $suite-updates main" \
      "deb http://deb.debian.org/debian-security $suite-security main"
    mv "$rootfs.partial" "$rootfs"
  fi
  podman import --change 'CMD ["bash"]' "$rootfs" "$image" >/dev/null
}
