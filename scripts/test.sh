#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#  - unit, integration and real-client tests against the sanitizer build;
#  - the resident-memory tests against the optimised build, whose allocator
#    returns freed memory instead of holding it in quarantine.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/.."
"$here/install-deps.sh"
jobs="$(nproc)"
"$here/build.sh" asan -j "$jobs"
# Only what runs from the optimised build: the binary, its manual page (for
# the package test) and the memory tests.
"$here/build.sh" release -j "$jobs" quorvalis manpage memory_tests
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE memory || status=1
ctest --test-dir build/release --output-on-failure -L memory || status=1
exit $status
