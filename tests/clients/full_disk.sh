#!/usr/bin/env bash
# Uploads onto a full disk: the server shares a small tmpfs, mounted in a
# private mount namespace so that nothing outside this script sees it. Once
# the tmpfs is full, a PUT answers 507 Insufficient Storage and leaves the old
# file and nothing else behind, whether the body was held in memory or in a
# temporary file on another disk. With room again the same PUT succeeds.
set -u
if [ -z "${QV_FULL_DISK_NAMESPACE:-}" ]; then
  if ! command -v unshare >/dev/null 2>&1; then
    echo "SKIPPED: unshare is not installed"
    exit 77
  fi
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIPPED: cannot make a private mount namespace here (unshare -m needs CAP_SYS_ADMIN)"
    exit 77
  fi
  QV_FULL_DISK_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require curl cmp dd mount umount

mount -t tmpfs -o size=1m tmpfs "$ROOT" 2>/dev/null || skip "cannot mount a tmpfs"
EXTRA_CLEANUP+=("umount -l '$ROOT'")

start_server

# PUT of a local file; prints the status code.
put() {
  curl -s -o /dev/null -w '%{http_code}' --digest -u "$USER_NAME:$PASSWORD" -T "$1" "$URL/$2"
}

printf 'the old version\n' >"$ROOT/keep.txt"
cp "$ROOT/keep.txt" "$WORK/keep.expected"
# Fill the disk up to the last byte.
dd if=/dev/zero of="$ROOT/filler" bs=64k 2>/dev/null
[ "$(df --output=avail "$ROOT" | tail -n1 | tr -d ' ')" = 0 ] || fail "the tmpfs is not full"

head -c 1000 /dev/urandom >"$WORK/small"     # held in memory by the server
head -c 2000000 /dev/urandom >"$WORK/large"  # streamed to a file on another disk

for body in small large; do
  for target in keep.txt new-$body.txt; do
    status=$(put "$WORK/$body" "$target")
    [ "$status" = 507 ] || fail "PUT of the $body body to $target on a full disk answered $status"
  done
  cmp -s "$ROOT/keep.txt" "$WORK/keep.expected" || fail "the old file changed ($body body)"
  [ ! -e "$ROOT/new-$body.txt" ] || fail "a refused new file was left behind ($body body)"
done
leftovers=$(ls -A "$ROOT" | grep -v -x -e keep.txt -e filler)
[ -z "$leftovers" ] || fail "partial files left on the full disk: $leftovers"
grep -q "Failed writing upload to .*No space left on device" "$LOG" ||
  fail "the server did not log why the upload failed"

# With room again the same upload is stored.
rm "$ROOT/filler"
status=$(put "$WORK/small" keep.txt)
[ "$status" = 200 ] || fail "PUT with room again answered $status"
cmp -s "$ROOT/keep.txt" "$WORK/small" || fail "the stored file differs from the upload"

check_server_healthy
check_no_temporary_files
echo "PASS: full disk answered 507 and kept the old file"
