#!/usr/bin/env bash
# rclone, a client that speaks only Basic authentication, over HTTPS: copy a
# small tree up, check it, change it locally, sync, and check again, trusting
# the server's self-signed certificate. rclone check --download compares the
# bytes, and must notice a change made behind its back.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require rclone diff

make_cert_pair
start_server

SRC=$WORK/src
mkdir -p "$SRC/docs/deeper" "$SRC/empty-folder"
printf 'hello\n' >"$SRC/hello.txt"
printf 'a name with spaces\n' >"$SRC/docs/with space.txt"
: >"$SRC/docs/empty.txt"
head -c 1500000 /dev/urandom >"$SRC/docs/deeper/random.bin"

export RCLONE_CONFIG=$WORK/rclone.conf
: >"$RCLONE_CONFIG"
rc() {
  timeout 120 rclone --webdav-url "$URL/" --webdav-vendor other --webdav-user "$USER_NAME" \
    --webdav-pass "$(rclone obscure "$PASSWORD")" --ca-cert "$CERT" --retries 1 \
    --low-level-retries 1 "$@" >>"$WORK/rclone.out" 2>&1
}
same_tree() {
  # rclone does not create empty folders on the remote; compare files only.
  diff -r -x empty-folder "$SRC" "$ROOT/tree" || fail "the server's tree differs after $1"
}

rc copy "$SRC" :webdav:tree || fail "rclone copy failed: $(tail -5 "$WORK/rclone.out")"
same_tree copy
rc check --download "$SRC" :webdav:tree || fail "rclone check failed after copy"

printf 'changed\n' >"$SRC/hello.txt"
rm "$SRC/docs/empty.txt"
printf 'new\n' >"$SRC/docs/deeper/new.txt"
rc sync "$SRC" :webdav:tree || fail "rclone sync failed: $(tail -5 "$WORK/rclone.out")"
same_tree sync
rc check --download "$SRC" :webdav:tree || fail "rclone check failed after sync"

# Same size, other bytes, changed on the server directly: check must see it.
printf 'CHANGED\n' >"$ROOT/tree/hello.txt"
if rc check --download "$SRC" :webdav:tree; then
  fail "rclone check did not notice a changed file"
fi

check_server_healthy
echo "rclone over HTTPS with Basic: copy, check and sync arrived whole"
