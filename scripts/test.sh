#!/usr/bin/env bash
# Installs what is missing, builds the normal (build/) and the ASan+UBSan (build-asan/)
# configurations and runs every test of both through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
status=0
for variant in build build-asan; do
  sanitize=OFF
  [ "$variant" = build-asan ] && sanitize=ON
  cmake -S . -B "$variant" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=$sanitize >/dev/null
  cmake --build "$variant" -j "$jobs"
  echo "=== tests: $variant"
  (cd "$variant" && ctest --output-on-failure --timeout 300 -j 1) || status=1
done
exit $status
