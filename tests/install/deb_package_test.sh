#!/usr/bin/env bash
# Builds the Debian package of a build with cpack into a scratch directory and
# checks its control fields and that it holds the installed layout.
source "$(dirname "$0")/lib.sh"
out=$scratch

cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$out/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$out/cpack.log")"
debs=("$out"/kbpush_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single kbpush_*.deb in $(ls "$out")"
deb=${debs[0]}

# A package installs only on the Debian release it was built on, and says
# which in its version and its file name.
release=$(. /etc/os-release && [ "$ID" = debian ] && echo "${VERSION_ID:-}" || true)
suffix=${release:+~deb$release}
[ "$(dpkg-deb -f "$deb" Package)" = kbpush ] || fail "package name"
version=$("$build/kbpush" version | sed 's/^kbpush version //')
[ "$(dpkg-deb -f "$deb" Version)" = "${version//[-_]/.}$suffix" ] ||
  fail "version $(dpkg-deb -f "$deb" Version), not ${version//[-_]/.}$suffix"
[ "$(basename "$deb")" = "kbpush_${version//[-_]/.}${suffix}_$(dpkg --print-architecture).deb" ] ||
  fail "file name $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
# The library packages change names between Debian releases (libfmt9 in 12,
# libfmt10 in 13; the 64-bit time transition added t64 to libcurl4 in 13),
# so each is matched by its family. kbsink's connections are Beast's, built
# in from headers: no HTTP server library is a dependency.
for package in 'libc6' 'libstdc\+\+6' 'libcurl4(t64)?' 'libfmt[0-9]+' 'libsqlite3-0' \
  'zlib1g' 'git'; do
  grep -qxE "$package" <<<"$names" || fail "Depends lacks $package: $depends"
done
! grep -qE '^libmicrohttpd' <<<"$names" || fail "Depends still names libmicrohttpd: $depends"

expect_layout "package contents" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | LC_ALL=C sort)"
echo "package $(basename "$deb") as expected; Depends: $depends"
