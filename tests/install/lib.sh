# Sourced by the install tests with the build directory as $1: sets `build`,
# a `scratch` directory removed on exit, the layout an install must have
# (below the /usr prefix a package uses), and `fail`.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

expected_layout="usr/bin/kbpush
usr/bin/kbsink
usr/share/bash-completion/completions/kbpush
usr/share/doc/kbpush/README.md
usr/share/doc/kbpush/changelog.gz
usr/share/doc/kbpush/copyright
usr/share/fish/vendor_completions.d/kbpush.fish
usr/share/man/man1/kbpush.1.gz
usr/share/man/man1/kbsink.1.gz
usr/share/zsh/vendor-completions/_kbpush"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Fails unless the sorted file list $2 (named $1 in the message) is the layout.
expect_layout() {
  [ "$2" = "$expected_layout" ] ||
    fail "$1 differ from the expected layout:
$(diff <(echo "$expected_layout") <(echo "$2") || true)"
}
