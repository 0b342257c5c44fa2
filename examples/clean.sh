#!/bin/sh
# Deletes every document the Velmora token reaches, once, before the slices
# upload. kbpush sends its delete just before the first repository's files,
# so this runs it on a repository of one empty commit: nothing is uploaded
# besides. Takes the token and the Knowledge API address from the
# environment like kbpush does; further arguments go to kbpush.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
git init -q "$dir/empty"
git -C "$dir/empty" -c user.name=kbpush -c user.email=kbpush@localhost \
  commit -q --allow-empty -m "nothing to upload"
kbpush --platform local --repository-path "$dir/empty" --clean "$@"
