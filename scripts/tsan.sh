#!/usr/bin/env bash
# Builds the ThreadSanitizer flavour (build/tsan) and runs the unit and
# integration tests under it; any data race, lock-order inversion or misuse
# of a mutex that the sanitizer sees fails the run, in the test processes and
# in the servers they start alike.
#   scripts/tsan.sh [ctest arguments...]   e.g. scripts/tsan.sh -R TlsFileBody
# The tests run several times slower than in the other builds: fewer at once,
# with long time-outs. Not part of scripts/test.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/.."
"$here/install-deps.sh"
jobs="$(nproc)"
"$here/build.sh" tsan -j "$jobs"
# Every process that sees a race writes its reports to a file of its own
# here (none is written otherwise), and the first report ends it. Races are
# fixed where they are; tsan.supp holds only reports from inside libraries
# we do not build, each with why it cannot happen.
reports="$PWD/build/tsan/reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tsan.supp:log_path=$reports/race}"
status=0
ctest --test-dir build/tsan --output-on-failure -L 'unit|integration' \
  -j "$(((jobs + 1) / 2))" --timeout 1500 "$@" || status=1
if [ -n "$(ls -A "$reports")" ]; then
  echo "== ThreadSanitizer reports ($reports)"
  cat "$reports"/*
  status=1
fi
exit $status
