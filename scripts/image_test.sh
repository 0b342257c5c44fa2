#!/usr/bin/env bash
# Builds the image from the Containerfile with podman and uses it as a
# pipeline would: `kbpush version`, then kbsink started from the image and a
# checkout mounted into a second container that syncs it there with the
# local platform; the documents that arrived are checked through kbsink's
# listing. Last, examples/clean.sh empties the bucket from the image.
#
# Run by CI after the test suite, as root: it installs podman itself, and
# makes Debian's slim base from Debian's packages when no registry answers.
# KBPUSH_IMAGE (default localhost/kbpush:test) names the image it builds.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/podman_lib.sh

image=${KBPUSH_IMAGE:-localhost/kbpush:test}
token=image-test-token
sink=kbpush-image-test-sink-$$

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

install_podman
configure_podman
work=$(mktemp -d)
cleanup() {
  podman rm -f -t 0 "$sink" >/dev/null 2>&1 || true
  rm -rf "$work" "$podman_conf_dir"
}
trap cleanup EXIT

provide_debian_base bookworm docker.io/library/debian:bookworm-slim
start=$SECONDS
podman build -q -t "$image" -f Containerfile . >/dev/null
echo "built $image in $((SECONDS - start)) s, $(podman image inspect -f '{{.Size}}' "$image" |
  awk '{printf "%.1f MB", $1 / 1e6}')"

version=$(podman run --rm "$image" version)
[[ $version == "kbpush version "* ]] || fail "kbpush version printed '$version'"
# The image is bookworm's, so it must hold the package built for Debian 12.
installed=$(podman run --rm --entrypoint dpkg-query "$image" -W -f '${Version}' kbpush)
[[ $installed == *"~deb12" ]] || fail "the image holds kbpush $installed, not the Debian 12 package"
user=$(podman run --rm --entrypoint id "$image" -u)
[ "$user" != 0 ] || fail "the image runs as root"

# A checkout owned by root, mounted read-only into a container whose user is
# not root: git reads it only because the image marks it safe.
repo=$work/shop
git init -q -b main "$repo"
mkdir -p "$repo/docs" "$repo/src" "$repo/build"
printf '# Shop\n' >"$repo/README.md"
printf 'Start here.\n' >"$repo/docs/Getting started.md"
printf 'int main(void) { return 0; }\n' >"$repo/src/main.c"
printf 'built\n' >"$repo/build/out.txt"
printf '\x89PNG\r\n' >"$repo/logo.png"
git -C "$repo" add -A
GIT_COMMITTER_DATE="2026-05-04T16:12:09+02:00" git -C "$repo" \
  -c user.name=Test -c user.email=test@example.com commit -q -m "The shop"
git -C "$repo" remote add origin git@github.com:acme/shop.git
chmod -R a+rX "$work"

# kbsink listens on loopback only, so kbpush joins its network namespace,
# which has nothing but loopback.
podman run -d --name "$sink" --network none --entrypoint kbsink \
  -e KBSINK_TOKEN="$token" "$image" --listen 127.0.0.1:8788 >/dev/null
sink_log=
for _ in $(seq 100); do
  sink_log=$(podman logs "$sink" 2>&1)
  [[ $sink_log != *"kbsink listening on "* ]] || break
  sleep 0.1
done
[[ $sink_log == *"kbsink listening on "* ]] || fail "kbsink did not start: $sink_log"
sink_pid=$(podman inspect -f '{{.State.Pid}}' "$sink")
list_documents() {
  nsenter --target "$sink_pid" --net \
    curl -sS --fail --noproxy '*' -H "Authorization: Bearer $token" "http://127.0.0.1:8788/api/v2/documents$1"
}

run_in_sink_network() {
  podman run --rm --network container:"$sink" -e VELMORA_TOKEN="$token" \
    -e KNOWLEDGE_API_URL=http://127.0.0.1:8788 "$@"
}

run_in_sink_network -v "$repo:/src/shop:ro" "$image" \
  --platform local --repository-path /src/shop >"$work/sync.log" 2>&1 ||
  fail "the sync failed: $(cat "$work/sync.log")"
grep -q 'Successfully processed repository: /src/shop$' "$work/sync.log" ||
  fail "no success line in: $(cat "$work/sync.log")"

list_documents '?subunitId=shop' >"$work/documents.json"
python3 - "$work/documents.json" <<'EOF' || fail "unexpected documents: $(cat "$work/documents.json")"
import json, sys
documents = json.load(open(sys.argv[1]))
got = sorted((d["sourceUri"], d["title"], d["lastUpdateTime"], d["size"]) for d in documents)
base = "https://github.com/acme/shop/blob/HEAD/"
when = "2026-05-04T16:12:09+02:00"
want = sorted([
    (base + "README.md", "README.md", when, 7),
    (base + "docs/Getting%20started.md", "Getting started.md", when, 12),
    (base + "src/main.c", "main.c", when, 29),
])
if got != want:
    sys.exit(f"got {got}\nwant {want}")
EOF
content=$(list_documents '?subunitId=shop&sourceUri=https://github.com/acme/shop/blob/HEAD/src/main.c' |
  python3 -c 'import base64, json, sys; print(base64.b64decode(json.load(sys.stdin)["content"]).decode(), end="")')
[ "$content" = "$(cat "$repo/src/main.c")" ] || fail "src/main.c arrived as '$content'"

# The templates' clean job, as they run it: the image with a shell as entry
# point and examples/clean.sh mounted.
run_in_sink_network -v "$PWD/examples:/kbpush:ro" --entrypoint sh "$image" /kbpush/clean.sh \
  >"$work/clean.log" 2>&1 || fail "clean.sh failed: $(cat "$work/clean.log")"
[ "$(list_documents '')" = "[]" ] || fail "documents left after clean.sh: $(list_documents '')"

echo "image test passed: version, non-root user, sync of a mounted checkout, clean.sh"
