#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a number of seconds.
#   scripts/fuzz.sh [seconds] [target...]    (default 60 seconds, every target)
# The build directory is build/fuzz, or $QV_FUZZ_BUILD_DIR when set. Each target
# starts from its seeds in tests/fuzz/seeds/<name> and keeps what it finds in
# the build directory's corpus/<name> between runs; crashing inputs land in its
# artifacts/ folder. Fails when a target does not build or finds a fault.
set -euo pipefail

seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_FUZZ_BUILD_DIR:-$root/build/fuzz}"
seeds="$root/tests/fuzz/seeds"

# 0 would mean "without end" to libFuzzer.
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds > 0] [target...]" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in "$seeds"/*/; do targets+=("fuzz_$(basename "$dir")"); done
fi

# The fuzz targets compile only the sources they exercise, so they are
# configured as a project of their own rather than with the whole server.
# QV_FUZZ_STEP=build only builds, =run only runs what is built: the test
# command builds once, then runs the targets side by side with other tests.
step="${QV_FUZZ_STEP:-both}"
if [ "$step" != run ]; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build" -G Ninja "${launcher[@]}" >/dev/null
  ninja -C "$build" -j "$(nproc)" "${targets[@]}"
fi
[ "$step" = build ] && exit 0

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$corpus" "$seeds/$name"; then
    echo "== $target FAILED (see $build/artifacts)" >&2
    status=1
  fi
done
exit $status
