#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh release   -> build/release (optimised, no sanitizers)
#   scripts/build.sh asan      -> build/asan (AddressSanitizer + UBSan)
#   scripts/build.sh tsan      -> build/tsan (ThreadSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=OFF) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=OFF -DQV_TSAN=ON) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$flavour" "${@:2}"
