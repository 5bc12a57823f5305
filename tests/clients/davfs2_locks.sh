#!/usr/bin/env bash
# davfs2 with locks on. The server offers locking only to the macOS client,
# so davfs2 reaches it through user-agent-proxy.py, which presents it as that
# client. davfs2 then locks each file it opens for writing and refreshes the
# lock shortly before it times out: with a lock time-out of a few seconds, a
# file held open for a while sees at least two refreshes (LOCK with an If
# header and no body). Every LOCK must be granted, and after unmounting the
# server's root must equal the same steps applied to a local folder.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
source "$HERE/davfs2-common.bash"
require diff cmp
require_davfs2_mounts

LOCK_TIMEOUT=12
# davfs2 refreshes a lock this many seconds before it expires.
LOCK_REFRESH=8
# Long enough for at least two refreshes of a lock that lasts LOCK_TIMEOUT.
HOLD=$((3 * LOCK_TIMEOUT))

start_server
start_macos_proxy

MNT=$WORK/mnt
EXPECTED=$WORK/expected
DATA=$WORK/data
mkdir -p "$EXPECTED" "$DATA"
head -c 2000000 /dev/urandom >"$DATA/random.bin"

mount_davfs2 "$PROXY_URL" "$MNT" "use_locks 1" "lock_timeout $LOCK_TIMEOUT" "lock_refresh $LOCK_REFRESH"

step "mkdir docs"
step "printf 'hello\n' > docs/hello.txt"
step "cp '$DATA/random.bin' docs/big.bin"
step "mv docs/hello.txt docs/greeting.txt"

# One file held open for writing across several lock time-outs.
exec 5>"$MNT/docs/held.txt" || fail "cannot open docs/held.txt through the mount"
echo "written first" >&5
sleep "$HOLD"
echo "written after $HOLD seconds" >&5
exec 5>&-
printf 'written first\nwritten after %s seconds\n' "$HOLD" >"$EXPECTED/docs/held.txt"

step "cp docs/big.bin big-copy.bin"
step "printf 'more\n' >> docs/greeting.txt"
step "rm big-copy.bin"

timeout 120 umount "$MNT" >"$WORK/umount.out" 2>&1 || fail "umount failed: $(cat "$WORK/umount.out")"

echo "--- requests seen by the proxy (LOCK and UNLOCK)"
grep -E '^(LOCK|UNLOCK) ' "$WORK/proxy.log"
locks=$(grep -c '^LOCK ' "$WORK/proxy.log")
refreshes=$(grep -c '^LOCK [^ ]*/docs/held\.txt .* if=' "$WORK/proxy.log")
[ "$locks" -gt 0 ] || fail "davfs2 sent no LOCK: it was not offered locking"
[ "$refreshes" -ge 2 ] || fail "the lock of docs/held.txt was refreshed $refreshes times, expected at least 2"
if grep -E 'Error [0-9]+ |is not allowed' "$LOG"; then
  fail "the server refused requests of davfs2"
fi

if ! diff -r "$EXPECTED" "$ROOT" >"$WORK/diff.txt" 2>&1; then
  cat "$WORK/diff.txt"
  fail "the server's root differs from the expected tree"
fi
[ "$(find "$ROOT" -name '.qv-*' | wc -l)" -eq 0 ] || fail "hidden work items left in the root"
check_no_temporary_files
check_server_healthy
echo "davfs2 with locks: $locks LOCK requests, $refreshes refreshes of the held file, every step arrived"
