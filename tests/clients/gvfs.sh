#!/usr/bin/env bash
# Drives the real server with GVfs, the desktop file manager's WebDAV
# back end, through gio inside a private D-Bus session: mount with Digest
# credentials, mkdir, copy in, copy inside the share,
# move, list, remove, the free space (gio info -f), and a 100 MB file copied
# out and back, byte-identical.
# Each step is judged by gio's exit status and by the files on disk.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require gio dbus-run-session cmp
[ -x /usr/libexec/gvfsd-dav ] || skip "the GVfs WebDAV back end (gvfs-backends) is not installed"
[ -x /usr/libexec/gvfsd ] || skip "the GVfs daemon (gvfs-daemons) is not installed"

BIG_MIB=100

LOCAL=$WORK/local
mkdir -p "$LOCAL"
printf 'a small file\n' >"$LOCAL/small.txt"
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom >"$LOCAL/big.bin"

start_server
DAV="dav://127.0.0.1:$PORT"

# The steps run inside one D-Bus session, where gvfsd is started on demand and
# ends with the session. Each prints the step it runs; the first failure ends
# the session with that step's output.
cat >"$WORK/steps.bash" <<'STEPS'
set -u
run() {
  echo "--- gio $*" >&2
  timeout 300 gio "$@" || { echo "FAILED: gio $*"; exit 1; }
}
printf '%s\n%s\n' "$USER_NAME" "$PASSWORD" | timeout 60 gio mount "$DAV/" ||
  { echo "FAILED: gio mount"; exit 1; }
run mkdir "$DAV/docs"
# gio's "mkdir -p" tries the whole path first and takes the 409 of a missing
# parent as final: GVfs users make a path one level at a time.
run mkdir "$DAV/deep"
run mkdir "$DAV/deep/a"
run mkdir "$DAV/deep/a/b"
run copy "$LOCAL/small.txt" "$DAV/docs/small.txt"
run copy "$DAV/docs/small.txt" "$DAV/docs/small-copy.txt"
run move "$DAV/docs/small-copy.txt" "$DAV/moved.txt"
run copy "$DAV/moved.txt" "$DAV/deep/a/b/copy.txt"
run remove "$DAV/moved.txt"
run list "$DAV/docs" >"$LOCAL/docs.list"
run list "$DAV/" >"$LOCAL/root.list"
run copy "$LOCAL/big.bin" "$DAV/deep/big.bin"
run copy "$DAV/deep/big.bin" "$LOCAL/big-back.bin"
run info -f "$DAV/" >"$LOCAL/filesystem.info"
run mount -u "$DAV/"
echo "all steps ran"
STEPS

export USER_NAME PASSWORD DAV LOCAL
# No FUSE view of the mount, and no volume monitors for devices.
export GVFS_DISABLE_FUSE=1 GIO_USE_VOLUME_MONITOR=unix
timeout 900 dbus-run-session -- bash "$WORK/steps.bash" >"$WORK/gio.out" 2>&1
status=$?
cat "$WORK/gio.out"
[ "$status" -eq 0 ] || fail "the gio session failed (status $status)"

[ -d "$ROOT/docs" ] || fail "mkdir made no folder docs"
[ -d "$ROOT/deep/a/b" ] || fail "mkdir made no folder deep/a/b"
cmp -s "$ROOT/docs/small.txt" "$LOCAL/small.txt" || fail "the copy into the share differs"
cmp -s "$ROOT/deep/a/b/copy.txt" "$LOCAL/small.txt" || fail "the copy inside the share differs"
[ ! -e "$ROOT/docs/small-copy.txt" ] || fail "the moved file is still at its source"
[ ! -e "$ROOT/moved.txt" ] || fail "the removed file is still there"
[ "$(cat "$LOCAL/docs.list")" = "small.txt" ] || fail "gio list docs showed: $(cat "$LOCAL/docs.list")"
[ "$(sort "$LOCAL/root.list" | tr '\n' ' ')" = "deep docs " ] || fail "gio list / showed: $(cat "$LOCAL/root.list")"
cmp -s "$ROOT/deep/big.bin" "$LOCAL/big.bin" || fail "the $BIG_MIB MiB upload differs"
cmp -s "$LOCAL/big-back.bin" "$LOCAL/big.bin" || fail "the $BIG_MIB MiB download differs"
# The file system's free space, as the file manager shows it: the share's.
# Other processes write to the same disk meanwhile: close, not equal.
free=$(sed -n 's/^ *filesystem::free: *\([0-9]*\)$/\1/p' "$LOCAL/filesystem.info")
local_free=$(df -B1 --output=avail "$ROOT" | tail -n 1 | tr -d ' ')
[ -n "$free" ] || fail "gio info -f shows no filesystem::free: $(cat "$LOCAL/filesystem.info")"
difference=$((free - local_free))
[ "${difference#-}" -le $((local_free / 100 + 268435456)) ] ||
  fail "gio info -f shows $free bytes free, the disk $local_free"
check_no_temporary_files
check_server_healthy
echo "gvfs: every step passed, the $BIG_MIB MiB file came back byte-identical"
