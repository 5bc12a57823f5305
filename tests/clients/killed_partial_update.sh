#!/usr/bin/env bash
# A partial update (PATCH with X-Update-Range), with the server killed
# (SIGKILL, by strace's fault injection) while it copies the file, while it
# writes the new bytes into the copy, and at the rename that puts the copy in
# place; then a restart on the same share. After each the file holds all of
# its old bytes and nothing else, no temporary item is left, and the same
# update, sent again, is applied whole.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require strace curl cmp pgrep

strace -f -o /dev/null -e trace=renameat2 -e inject=renameat2:signal=SIGKILL:when=1 true >/dev/null 2>&1 ||
  skip "strace cannot trace or inject faults here"

patch_file() {  # prints the status code
  curl -s -o /dev/null -w '%{http_code}' --digest -u "$USER_NAME:$PASSWORD" -X PATCH \
    -H 'Content-Type: application/x-sabredav-partialupdate' -H 'X-Update-Range: bytes=1000-4999' \
    --data-binary "@$WORK/piece.bin" "$URL/file.bin"
}

# The server under strace, killed at the system call `inject` names.
start_server_killed_at() {
  : >"$LOG"  # never a previous server's lines for the waits below
  env TMPDIR="$SERVER_TMP" QUORVALIS_INTERFACE=127.0.0.1 ASAN_OPTIONS=detect_leaks=0 \
    strace -f -o /dev/null -e "trace=${1%%:*}" -e "inject=$1:signal=SIGKILL" \
    "$BIN" -root "$ROOT" -port 0 -user "$USER_NAME" -pwd "$PASSWORD" >"$LOG" 2>&1 &
  SERVER_PID=$!
  wait_for_log "HTTPServer: Started HTTP server on port [0-9]" || fail "server did not start"
  wait_for_log ", uname " || fail "server did not finish starting"
  TRACED_PID=$(pgrep -P "$SERVER_PID")
  [ -n "$TRACED_PID" ] || fail "no server process below strace"
  PORT=$(sed -n 's/.*HTTPServer: Started HTTP server on port \([0-9]*\).*/\1/p' "$LOG" | head -n1)
  URL="http://127.0.0.1:$PORT"
}
TRACED_PID=""
EXTRA_CLEANUP+=('[ -n "$TRACED_PID" ] && kill -KILL "$TRACED_PID"')

head -c 300000 /dev/urandom >"$WORK/original.bin"
head -c 4000 /dev/urandom >"$WORK/piece.bin"
{
  head -c 1000 "$WORK/original.bin"
  cat "$WORK/piece.bin"
  tail -c +5001 "$WORK/original.bin"
} >"$WORK/patched.bin"

# The copy of the file, the write of the new bytes, the rename into place.
for inject in copy_file_range:when=1 pwrite64:when=1 renameat2:when=1; do
  what="PATCH killed at $inject"
  rm -rf "$ROOT" && mkdir -p "$ROOT"
  cp "$WORK/original.bin" "$ROOT/file.bin"
  start_server_killed_at "$inject"
  status=$(patch_file)
  for _ in $(seq 100); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$SERVER_PID" 2>/dev/null && fail "$what: answered $status without being killed"
  wait "$SERVER_PID" 2>/dev/null
  SERVER_PID=""
  TRACED_PID=""
  cmp -s "$ROOT/file.bin" "$WORK/original.bin" || fail "$what: the file is not the old one whole"

  start_server
  [ -z "$(find "$ROOT" -name '.qv-*')" ] || fail "$what: temporary items left: $(find "$ROOT" -name '.qv-*')"
  status=$(patch_file)
  [ "$status" = 204 ] || fail "$what: the update sent again answered $status"
  cmp -s "$ROOT/file.bin" "$WORK/patched.bin" || fail "$what: the update sent again is not whole"
  check_server_healthy
  stop_server
done
echo "killed_partial_update: every killed update left the old file whole; sent again, it was applied"
