#!/usr/bin/env bash
# Mounts the real server with davfs2 (FUSE), creates, writes, renames, copies
# and deletes files and folders through the mount, unmounts, and compares the
# server's root with the same steps applied to a plain local folder.
#
# The server's nonces expire after a few seconds here, and the steps pause
# midway until the server has also closed davfs2's idle connection: davfs2
# then comes back with a nonce that has left the register, and must carry on.
# Without a usable FUSE the test reports itself skipped, with the reason.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
source "$HERE/davfs2-common.bash"
require diff cmp

NONCE_LIFETIME=2
# Longer than the nonce lifetime and than the 30 seconds after which the
# server closes a connection that sends no request.
PAUSE=35

require_davfs2_mounts

start_server QUORVALIS_NONCE_LIFETIME_SECONDS=$NONCE_LIFETIME

MNT=$WORK/mnt
EXPECTED=$WORK/expected
DATA=$WORK/data
mkdir -p "$MNT" "$EXPECTED" "$DATA"
head -c 2000000 /dev/urandom >"$DATA/random.bin"

mount_davfs2 "$URL" "$MNT"

# Runs one shell step in the mount and the same step in the local folder.
step() {
  (cd "$MNT" && eval "$1") || fail "through the mount: $1"
  (cd "$EXPECTED" && eval "$1") || fail "locally: $1"
}

step "mkdir docs"
step "printf 'hello\n' > docs/hello.txt"
step "cp '$DATA/random.bin' docs/big.bin"
step "mv docs/hello.txt docs/greeting.txt"
step "cp docs/big.bin big-copy.bin"
step "mkdir -p tree/sub && printf 'x' > tree/sub/x.txt && printf 'y' > tree/y.txt"
cmp -s "$MNT/docs/big.bin" "$DATA/random.bin" || fail "big.bin reads back differently"

sleep "$PAUSE"

step "ls -la > /dev/null"
step "mv tree renamed-tree"
step "cp -r renamed-tree tree-copy"
step "printf 'more\n' >> docs/greeting.txt"
step "rm big-copy.bin"
step "rm -r renamed-tree/sub"
step "rm tree-copy/y.txt"
step "mkdir empty-folder"
step "touch docs/empty.txt"

timeout 120 umount "$MNT" >"$WORK/umount.out" 2>&1 || fail "umount failed: $(cat "$WORK/umount.out")"

if ! diff -r "$EXPECTED" "$ROOT" >"$WORK/diff.txt" 2>&1; then
  cat "$WORK/diff.txt"
  fail "the server's root differs from the expected tree"
fi
[ "$(find "$ROOT" -name '.qv-*' | wc -l)" -eq 0 ] || fail "hidden work items left in the root"
check_no_temporary_files
check_server_healthy
echo "davfs2: every step arrived on the server, before and after the nonce expired"
