#!/usr/bin/env bash
# Prints every include in the product that points to a higher floor than the file's own,
# and exits 1 when there is one. Floors, top to bottom:
#   shell -> rtsp -> link -> sources -> base, with the SDK's hvapi.h reached from link only.
set -euo pipefail
cd "$(dirname "$0")/.."

floor() {
  case $1 in
    shell) echo 5 ;;
    rtsp) echo 4 ;;
    link) echo 3 ;;
    sources) echo 2 ;;
    base) echo 1 ;;
    *) echo 0 ;;
  esac
}

status=0
for dir in shell rtsp link sources base; do
  own=$(floor "$dir")
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$line")
    if [ "$target" = hvapi.h ]; then
      if [ "$dir" != link ]; then
        echo "$file: includes the SDK ($target) outside link/"
        status=1
      fi
      continue
    fi
    to=$(floor "${target%%/*}")
    if [ "$to" -gt "$own" ]; then
      echo "$file: includes $target, a higher floor"
      status=1
    fi
  done < <(grep -H '#include "' "$dir"/*.h "$dir"/*.cpp 2>/dev/null || true)
done
[ $status -eq 0 ] && echo "every include points down"
exit $status
