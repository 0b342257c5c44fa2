#!/bin/sh
# Prints slice INDEX of TOTAL of a repository list, as one comma-separated
# value for kbpush's --repository-path:
#
#   sh slice.sh LIST INDEX TOTAL       INDEX counts from 0 to TOTAL-1
#
# LIST holds one repository a line; blank lines and lines starting with #
# are ignored. Repository k goes to slice k mod TOTAL, so every repository
# lands in exactly one slice and the slices differ in size by one at most.
# A slice may be empty when TOTAL exceeds the number of repositories.
set -eu

usage() {
  echo "slice.sh: $1" >&2
  echo "usage: sh slice.sh LIST INDEX TOTAL   (0 <= INDEX < TOTAL)" >&2
  exit 2
}

[ $# -eq 3 ] || usage "expected 3 arguments, got $#"
list=$1 index=$2 total=$3
case $index in '' | *[!0-9]*) usage "INDEX is not a number: '$index'" ;; esac
case $total in '' | *[!0-9]*) usage "TOTAL is not a number: '$total'" ;; esac
[ "$total" -gt 0 ] || usage "TOTAL must be at least 1"
[ "$index" -lt "$total" ] || usage "INDEX $index is not below TOTAL $total"
[ -r "$list" ] || usage "cannot read $list"

awk -v index_="$index" -v total="$total" '
  { sub(/\r$/, ""); sub(/^[ \t]+/, ""); sub(/[ \t]+$/, "") }
  $0 == "" || /^#/ { next }
  n++ % total == index_ { out = out (out == "" ? "" : ",") $0 }
  END { print out }
' "$list"
