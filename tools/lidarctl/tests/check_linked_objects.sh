#!/bin/sh
# Checks that a program linked from the static library carries none of the strong global
# symbols of the library's members that it must not link.
#   check_linked_objects.sh <program> <archive> <utils source dir> <member>...
# Forbidden are the listed members and every member that is not built from a source of
# the utils folder (the packet, client and table code).
set -eu
program=$1 archive=$2 utils_dir=$3
shift 3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ar t "$archive" | sort -u >"$tmp/members"
for src in "$utils_dir"/*.cpp; do
  echo "$(basename "$src").o"
done | sort -u >"$tmp/utils"
for m in "$@"; do
  grep -qx "$m" "$tmp/members" || { echo "member $m is not in $archive"; exit 1; }
done
{ comm -23 "$tmp/members" "$tmp/utils"; printf '%s\n' "$@"; } | sort -u >"$tmp/forbidden"

# Strong global definitions (code, data, bss, read-only data) of the forbidden members.
nm -P -A --defined-only "$archive" 2>/dev/null |
  sed -n 's/^[^[]*\[\([^]]*\)\]: \([^ ]*\) \([TDBRG]\) .*/\1 \2/p' |
  awk 'NR == FNR { bad[$1] = 1; next } ($1 in bad) { print $2 }' "$tmp/forbidden" - |
  sort -u >"$tmp/symbols"
[ -s "$tmp/symbols" ] || { echo "no symbols found in the forbidden members"; exit 1; }

nm -P --defined-only "$program" | awk '{ print $1 }' | sort -u >"$tmp/program"
grep -q 'NetManager' "$tmp/program" || { echo "$program carries no NetManager symbol"; exit 1; }

comm -12 "$tmp/symbols" "$tmp/program" >"$tmp/found"
if [ -s "$tmp/found" ]; then
  echo "$program links symbols of members it must not link:"
  cat "$tmp/found"
  exit 1
fi
echo "$(wc -l <"$tmp/symbols") symbols of $(wc -l <"$tmp/forbidden") members checked, none linked"
