# Sourced by scripts/demo.sh and scripts/test.sh: how each configures its
# build directory. Both give the programs the same settings, so that the test
# command, run after the demo, reuses every object the demo compiled and only
# adds the tests. Warnings are errors only where KBPUSH_WERROR=ON asks for it
# (CI does): a newer compiler's new warning must not stop a newcomer's demo.

configure_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKBPUSH_WERROR="${KBPUSH_WERROR:-OFF}" "$@" >/dev/null
}

# configure_demo_build DIR
configure_demo_build() {
  configure_build "$1"
}

# configure_test_build DIR SANITIZE(ON|OFF)
configure_test_build() {
  configure_build "$1" -DBUILD_TESTING=ON -DKBPUSH_SANITIZE="$2"
}
