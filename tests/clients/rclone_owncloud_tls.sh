#!/usr/bin/env bash
# rclone over HTTPS as its owncloud vendor speaks: uploads carry X-OC-Mtime,
# so a copied tree keeps its modification times (rclone lsl agrees on both
# sides to the second) and a sync without changes sends nothing; a later
# change of the same size is found by check and sent by sync; rclone about
# shows the free space of the file system that holds the share.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require rclone diff touch

make_cert_pair
start_server

SRC=$WORK/src
mkdir -p "$SRC/docs/deeper"
printf 'hello\n' >"$SRC/hello.txt"
printf 'a name with spaces\n' >"$SRC/docs/with space.txt"
head -c 1500000 /dev/urandom >"$SRC/docs/deeper/random.bin"
# Times well in the past, with a fraction the server keeps to the second.
touch -d '2021-03-04 05:06:07.250' "$SRC/hello.txt"
touch -d '2019-12-31 23:59:59' "$SRC/docs/with space.txt"
touch -d '2020-06-15 12:00:00.999' "$SRC/docs/deeper/random.bin"

export RCLONE_CONFIG=$WORK/rclone.conf
: >"$RCLONE_CONFIG"
rc() {
  timeout 120 rclone --webdav-url "$URL/" --webdav-vendor owncloud --webdav-user "$USER_NAME" \
    --webdav-pass "$(rclone obscure "$PASSWORD")" --ca-cert "$CERT" --retries 1 \
    --low-level-retries 1 "$@"
}
# "size date time path" of every file, the time cut to the second.
listing() {
  rc lsl "$1" 2>>"$WORK/rclone.out" | sed -E 's/^ *([0-9]+) ([0-9-]+ [0-9:]+)(\.[0-9]+)? /\1 \2 /' |
    sort -k4
}

rc copy "$SRC" :webdav:tree >>"$WORK/rclone.out" 2>&1 ||
  fail "rclone copy failed: $(tail -5 "$WORK/rclone.out")"
diff -r "$SRC" "$ROOT/tree" || fail "the server's tree differs after copy"
listing "$SRC" >"$WORK/local.lsl"
listing :webdav:tree >"$WORK/remote.lsl"
[ -s "$WORK/local.lsl" ] || fail "rclone lsl listed nothing"
diff "$WORK/local.lsl" "$WORK/remote.lsl" ||
  fail "the modification times differ between the two sides"
[ "$(stat -c %Y "$ROOT/tree/hello.txt")" = "$(date -d '2021-03-04 05:06:07' +%s)" ] ||
  fail "hello.txt does not keep its time on the server"

# With the times equal, a sync has nothing to send: no file is replaced.
inodes() { find "$ROOT/tree" -type f -printf '%i %P\n' | sort; }
inodes >"$WORK/inodes.before"
rc sync "$SRC" :webdav:tree >>"$WORK/rclone.out" 2>&1 ||
  fail "rclone sync failed: $(tail -5 "$WORK/rclone.out")"
inodes >"$WORK/inodes.after"
diff "$WORK/inodes.before" "$WORK/inodes.after" >/dev/null ||
  fail "a sync without changes uploaded files again"

# Same size, other bytes, a later time: check finds it, sync sends it.
printf 'HELLO\n' >"$SRC/hello.txt"
touch -d '2022-01-01 00:00:00' "$SRC/hello.txt"
if rc check --download "$SRC" :webdav:tree >>"$WORK/rclone.out" 2>&1; then
  fail "rclone check did not find the change of the same size"
fi
rc sync "$SRC" :webdav:tree >>"$WORK/rclone.out" 2>&1 ||
  fail "rclone sync failed: $(tail -5 "$WORK/rclone.out")"
diff -r "$SRC" "$ROOT/tree" || fail "sync did not send the change of the same size"
rc check --download "$SRC" :webdav:tree >>"$WORK/rclone.out" 2>&1 ||
  fail "rclone check still finds differences after sync: $(tail -5 "$WORK/rclone.out")"
listing "$SRC" >"$WORK/local.lsl"
listing :webdav:tree >"$WORK/remote.lsl"
diff "$WORK/local.lsl" "$WORK/remote.lsl" || fail "the times differ after sync"

# rclone about reads the quota properties: its free space is the file
# system's. Other tests write and delete large files on the same disk
# meanwhile, so it must lie between what the disk had free just before and
# just after (within 64 MiB).
free_now() { python3 -c 'import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_bavail * s.f_frsize)' "$ROOT"; }
free_before=$(free_now)
rc about --json :webdav: >"$WORK/about.json" 2>>"$WORK/rclone.out" ||
  fail "rclone about failed: $(tail -5 "$WORK/rclone.out")"
free_after=$(free_now)
python3 - "$WORK/about.json" "$free_before" "$free_after" <<'PY' || fail "rclone about: $(cat "$WORK/about.json")"
import json, sys
about = json.load(open(sys.argv[1]))
low, high = sorted(int(v) for v in sys.argv[2:4])
assert "free" in about and "used" in about, "no free or used space reported"
slack = 64 << 20
assert low - slack <= about["free"] <= high + slack, f"free {about['free']} against {low}..{high}"
assert about["used"] > 0, "no used space reported"
PY

check_no_temporary_files
check_server_healthy
echo "rclone (owncloud vendor) over HTTPS: times kept, a change of the same size found and sent, free space shown"
