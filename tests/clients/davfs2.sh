#!/usr/bin/env bash
# Mounts the real server with davfs2 (FUSE), creates, writes, renames, copies
# and deletes files and folders through the mount, unmounts, and compares the
# server's root with the same steps applied to a plain local folder; df on
# the mount shows the share's size and free space.
#
# The server's nonces expire after a few seconds here, and the steps pause
# midway until the server has also closed davfs2's idle connection: davfs2
# then comes back with a nonce that has left the register, and must carry on.
# Without a usable FUSE the test reports itself skipped, with the reason.
#
# DAVFS2_TLS=1 mounts over HTTPS instead, with the server's self-signed
# certificate trusted in davfs2's configuration, and leaves out the pause.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
source "$HERE/davfs2-common.bash"
require diff cmp

NONCE_LIFETIME=2
# The server closes a connection that sends no request for this long.
IDLE_CLOSE=3
# Longer than both: the client must cope with an expired nonce and a closed
# connection.
PAUSE=5
TLS=${DAVFS2_TLS:-0}
[ "$TLS" = 1 ] && PAUSE=0

require_davfs2_mounts

[ "$TLS" = 1 ] && make_cert_pair
start_server QUORVALIS_NONCE_LIFETIME_SECONDS=$NONCE_LIFETIME QUORVALIS_HEAD_TIMEOUT=$IDLE_CLOSE

MNT=$WORK/mnt
EXPECTED=$WORK/expected
DATA=$WORK/data
mkdir -p "$MNT" "$EXPECTED" "$DATA"
head -c 2000000 /dev/urandom >"$DATA/random.bin"

TRUST=()
if [ "$TLS" = 1 ]; then
  # Read after davfs2 has dropped to its own user: a copy it can reach.
  TRUSTED=$(mktemp -d /tmp/qv-davfs2-cert.XXXXXX)
  EXTRA_CLEANUP+=("rm -rf '$TRUSTED'")
  chmod 755 "$TRUSTED"
  install -m 644 "$CERT" "$TRUSTED/server.pem"
  TRUST=("trust_server_cert $TRUSTED/server.pem")
fi
mount_davfs2 "$URL" "$MNT" "${TRUST[@]}"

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

# df on the mount shows the share's file system: as large as what is used
# and what is free to users there, and as free. Other processes write to
# the same disk meanwhile: close, not equal.
read -r mount_size mount_avail < <(df -B1 --output=size,avail "$MNT" | tail -n 1)
read -r local_used local_avail < <(df -B1 --output=used,avail "$ROOT" | tail -n 1)
close_to() { # actual expected
  local difference=$(($1 - $2))
  [ "${difference#-}" -le $(($2 / 100 + 268435456)) ]
}
close_to "$mount_avail" "$local_avail" ||
  fail "df on the mount shows $mount_avail bytes free, the disk $local_avail"
close_to "$mount_size" $((local_used + local_avail)) ||
  fail "df on the mount shows a size of $mount_size bytes, the disk $((local_used + local_avail))"

timeout 120 umount "$MNT" >"$WORK/umount.out" 2>&1 || fail "umount failed: $(cat "$WORK/umount.out")"

if ! diff -r "$EXPECTED" "$ROOT" >"$WORK/diff.txt" 2>&1; then
  cat "$WORK/diff.txt"
  fail "the server's root differs from the expected tree"
fi
[ "$(find "$ROOT" -name '.qv-*' | wc -l)" -eq 0 ] || fail "hidden work items left in the root"
check_no_temporary_files
check_server_healthy
if [ "$TLS" = 1 ]; then
  echo "davfs2: every step arrived on the server over HTTPS"
else
  echo "davfs2: every step arrived on the server, before and after the nonce expired"
fi
