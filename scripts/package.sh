#!/usr/bin/env bash
# Builds the Debian package from the optimised build and prints its path:
#   scripts/package.sh [OUTPUT_DIR]     (default: build/package)
# Install it with: sudo apt install ./build/package/quorvalis_*.deb
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
out="$(realpath -m "${1:-$root/build/package}")"
"$here/install-deps.sh"
"$here/build.sh" release quorvalis manpage >&2
mkdir -p "$out"
cd "$root/build/release"
log="$(cpack -G DEB -B "$out")" || { echo "$log" >&2; exit 1; }
echo "$log" >&2
# cpack keeps its staging tree next to the package; only the package is wanted.
rm -rf "$out/_CPack_Packages"
# "CPack: - package: /path/quorvalis_X.Y.Z_amd64.deb generated."
echo "$log" | sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p'
