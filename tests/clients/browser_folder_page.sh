#!/usr/bin/env bash
# Real Chromium on the folder page, as a person uses it (the steps and checks
# are in browser-folder-page.mjs): log in, browse, upload, new folder,
# rename, delete, a phone's width, a hostile name, a hostile shared page.
# Screenshots are kept in tests/screenshots of the build folder. puppeteer-
# core is installed with npm into the build folder once and reused.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require node npm
[ -x /usr/bin/chromium ] || skip "chromium is not installed"

PACKAGES=$SCRATCH/npm
mkdir -p "$PACKAGES"
installed_major=$(node -p 'require(process.argv[1]).version.split(".")[0]' \
  "$PACKAGES/node_modules/puppeteer-core/package.json" 2>/dev/null)
if [ "$installed_major" != 24 ]; then
  [ -f "$PACKAGES/package.json" ] || echo '{ "private": true }' >"$PACKAGES/package.json"
  if ! (cd "$PACKAGES" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 300 npm install --no-audit --no-fund \
    --loglevel=error puppeteer-core@24) >"$WORK/npm.out" 2>&1; then
    skip "npm could not install puppeteer-core@24: $(tail -n 5 "$WORK/npm.out")"
  fi
fi
# An ES module finds its packages in a node_modules folder above it.
cp "$HERE/browser-folder-page.mjs" "$PACKAGES/"

SCREENSHOTS=$(cd "$SCRATCH/.." && pwd)/screenshots
mkdir -p "$SCREENSHOTS"
rm -f "$SCREENSHOTS"/folder-page-*.png  # none left from an earlier run

# The share as the person finds it.
mkdir -p "$ROOT/docs"
echo "a file in a folder" >"$ROOT/docs/inside.txt"
echo "read me" >"$ROOT/readme.txt"
echo "a hostile name" >"$ROOT/<img src=x onerror=alert(1)>.txt"
echo "a name longer than a phone is wide, with no place to break it" \
  >"$ROOT/holiday-photos-from-the-trip-to-the-mountains-in-the-summer-2026-final-version.txt"
printf 'rename me' >"$ROOT/to-rename.txt"
printf 'delete me' >"$ROOT/to-delete.txt"
printf 'must stay' >"$ROOT/victim.txt"
cat >"$ROOT/evil.html" <<'HTML'
<!DOCTYPE html><title>shared page</title>
<script>
fetch("/victim.txt", { method: "DELETE" }).then(
  (reply) => { document.title = "DELETE answered " + reply.status; },
  (error) => { document.title = "DELETE failed: " + error; });
</script>
HTML
UPLOADS=$WORK/uploads
mkdir -p "$UPLOADS/again"
head -c 300000 /dev/urandom >"$UPLOADS/photo.bin"
echo "first notes" >"$UPLOADS/notes.txt"
echo "second notes, replacing the first" >"$UPLOADS/again/notes.txt"

start_server
timeout 300 node "$PACKAGES/browser-folder-page.mjs" "$URL" "$USER_NAME" "$PASSWORD" "$ROOT" \
  "$SCREENSHOTS" "$UPLOADS" || fail "the browser checks failed"
echo "screenshots: $SCREENSHOTS/folder-page-desktop.png $SCREENSHOTS/folder-page-phone.png"

# The zip the page links to, once the server makes one.
if [ -f "$WORK/folder.zip" ]; then
  /usr/bin/python3 - "$WORK/folder.zip" <<'PY' || fail "Python's zipfile rejects the folder's zip"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    assert bad is None, "bad member " + bad
    names = archive.namelist()
    assert any(name.endswith("docs/inside.txt") for name in names), names
    assert any(name.endswith("photo.bin") for name in names), names
print("zip: zipfile reads every member")
PY
  require unzip
  unzip -t "$WORK/folder.zip" >"$WORK/unzip.out" 2>&1 || fail "unzip -t: $(tail -n 5 "$WORK/unzip.out")"
  echo "zip: unzip -t finds every member intact"
fi
[ "$(cat "$ROOT/victim.txt")" = "must stay" ] || fail "the shared page changed another file"
check_no_temporary_files
check_server_healthy
echo "browser: every check passed"
