#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#  - unit, integration and real-client tests against the sanitizer build;
#  - the resident-memory tests against the optimised build, whose allocator
#    returns freed memory instead of holding it in quarantine;
#  - every fuzz target (clang, libFuzzer) for 10 seconds.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/.."
"$here/install-deps.sh"
jobs="$(nproc)"
"$here/build.sh" asan -j "$jobs"
# Only what runs from the optimised build: the binary, its manual page (for
# the package test) and the memory tests.
"$here/build.sh" release -j "$jobs" quorvalis manpage memory_tests
# The fuzz targets, into the folder their ctest entries use. Built here, with
# the cores to themselves, rather than at the head of the longest chain of
# tests, where they would compete with the tests for the cores; the build
# step in ctest then finds them up to date.
QV_FUZZ_BUILD_DIR="$PWD/build/asan/tests/fuzz" QV_FUZZ_STEP=build "$here/fuzz.sh" 10
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Most tests wait (on clients, time-outs, the disk) rather than compute: twice
# as many at once as there are cores keeps the cores busy. Tests that time
# something run alone (RUN_SERIAL), and the resident-memory tests, which each
# start a server of the other build, run beside the rest, one at a time.
memory_log="build/release/memory-tests.log"
ctest --test-dir build/release --output-on-failure -L memory >"$memory_log" 2>&1 &
memory_pid=$!
status=0
ctest --test-dir build/asan --output-on-failure -j "$((jobs * 2))" -LE memory || status=1
wait "$memory_pid" || status=1
echo "== resident-memory tests (optimised build)"
cat "$memory_log"
exit $status
