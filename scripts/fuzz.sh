#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a number of seconds.
#   scripts/fuzz.sh [seconds]      (default 60)
# The build directory is build/fuzz, or $QV_FUZZ_BUILD_DIR when set. Corpora
# are kept there between runs; crashing inputs land in its artifacts/ folder.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_FUZZ_BUILD_DIR:-$root/build/fuzz}"

# The fuzz targets compile only the sources they exercise, so they are
# configured as a project of their own rather than with the whole server.
CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build" -G Ninja \
  -DQV_FUZZ=ON -DQV_TESTS=OFF >/dev/null
ninja -C "$build" fuzz_http_message fuzz_base64

seed() {  # seed <corpus dir> <name> <printf format>
  [ -e "$1/$2" ] || printf "$3" >"$1/$2"
}

mkdir -p "$build/corpus/http_message" "$build/corpus/base64" "$build/artifacts"
# The first eight bytes of an HTTP input choose the piece sizes.
seed "$build/corpus/http_message" get '\x01\x02\x03\x05\x07\x0b\x0d\x11GET /a%%20b?x=1 HTTP/1.1\r\nHost: h\r\nDepth: 1\r\n\r\n'
seed "$build/corpus/http_message" propfind '\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f\r\nPROPFIND * HTTP/1.0\r\ncontent-length: 5\r\nX:\r\nx: a\r\n\r\n'
seed "$build/corpus/base64" text 'Zm9v YmFy\r\nTQ==Zm9v'

status=0
for target in fuzz_http_message fuzz_base64; do
  corpus="$build/corpus/${target#fuzz_}"
  echo "== $target for ${seconds}s"
  if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$corpus"; then
    echo "== $target FAILED (see $build/artifacts)" >&2
    status=1
  fi
done
exit $status
