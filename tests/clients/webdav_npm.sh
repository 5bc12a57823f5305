#!/usr/bin/env bash
# Drives the real server with the npm "webdav" client, version 5, over Digest:
# copies with and without "shallow", lock and unlock, an upload that must not
# overwrite, a deep listing that must be refused clearly, stat with an etag,
# the quota, a property set with PROPPATCH and read back, and a ranged read
# (webdav-npm.mjs holds the checks). The package is installed with npm
# into the build folder once and reused by later runs.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require node npm

PACKAGES=$SCRATCH/npm
mkdir -p "$PACKAGES"
installed_major=$(node -p 'require(process.argv[1]).version.split(".")[0]' \
  "$PACKAGES/node_modules/webdav/package.json" 2>/dev/null)
if [ "$installed_major" != 5 ]; then
  [ -f "$PACKAGES/package.json" ] || echo '{ "private": true }' >"$PACKAGES/package.json"
  if ! (cd "$PACKAGES" && timeout 300 npm install --no-audit --no-fund --loglevel=error webdav@5) \
    >"$WORK/npm.out" 2>&1; then
    skip "npm could not install webdav@5: $(tail -n 5 "$WORK/npm.out")"
  fi
fi
# An ES module finds its packages in a node_modules folder above it.
cp "$HERE/webdav-npm.mjs" "$PACKAGES/"

start_server
timeout 300 node "$PACKAGES/webdav-npm.mjs" "$URL" "$USER_NAME" "$PASSWORD" "$ROOT" || fail "the npm webdav client checks failed"
check_no_temporary_files
check_server_healthy
echo "webdav (npm): every check passed"
