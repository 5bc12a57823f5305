#!/usr/bin/env bash
# A MOVE or COPY over an existing item, with the server killed (SIGKILL, by
# strace's fault injection) at each rename it makes and at the first removal
# after them; then a restart on the same share and temporary folder. After
# each: every byte of the source is still under a visible name (the source's
# or the destination's), the destination holds the old item, the new one or
# (for a move that was parking the old item) nothing, no temporary item of
# the server is left, and the user's own ".qv-" items, an hour old, are still
# there, listed and served.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require strace curl diff pgrep

# strace must be able to trace and to inject here (ptrace may be refused).
strace -f -o /dev/null -e trace=renameat2 -e inject=renameat2:signal=SIGKILL:when=1 true >/dev/null 2>&1 ||
  skip "strace cannot trace or inject faults here"

dav() {  # method path [curl options...]; prints the status code
  local method=$1 path=$2
  shift 2
  curl -s -o "$WORK/reply" -w '%{http_code}' --digest -u "$USER_NAME:$PASSWORD" -X "$method" \
    "$@" "$URL$path"
}

# The share of one case: a file and a folder to move or copy, the items they
# replace, and the user's own ".qv-" items, an hour old.
make_share() {
  ROOT=$1
  mkdir -p "$ROOT/src" "$ROOT/dst" "$ROOT/docs/.qv-backup"
  head -c 200000 /dev/urandom >"$ROOT/report.txt"
  printf 'old destination\n' >"$ROOT/old.txt"
  for f in one two three; do head -c 5000 /dev/urandom >"$ROOT/src/$f.bin"; done
  printf 'old\n' >"$ROOT/dst/old-a.txt"
  printf 'old\n' >"$ROOT/dst/old-b.txt"
  printf 'my notes\n' >"$ROOT/.qv-notes.txt"
  printf '\\documentclass{article}\n' >"$ROOT/docs/.qv-backup/thesis.tex"
  touch -d '1 hour ago' "$ROOT/.qv-notes.txt" "$ROOT/docs/.qv-backup/thesis.tex" \
    "$ROOT/docs/.qv-backup"
  rm -rf "$WORK/pristine"
  cp -a "$ROOT" "$WORK/pristine"
}

# The server under strace, killed at the system call `inject` names.
# SERVER_PID is strace's; TRACED_PID the server's own. (The leak checker of
# a sanitizer build cannot trace a process that strace already traces.)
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

# Waits (bounded) until strace has exited; false when it has not.
strace_ended() {
  for _ in $(seq 100); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  ! kill -0 "$SERVER_PID" 2>/dev/null
}

# Whether two paths hold the same item (a file's bytes, a folder's tree).
same() { [ -e "$1" ] && [ -e "$2" ] && diff -r "$1" "$2" >/dev/null 2>&1; }

user_items_intact() {
  same "$ROOT/.qv-notes.txt" "$WORK/pristine/.qv-notes.txt" &&
    same "$ROOT/docs/.qv-backup" "$WORK/pristine/docs/.qv-backup"
}

server_items() {  # ".qv-" items in the share that are not the user's own
  find "$ROOT" -name '.qv-*' ! -path "$ROOT/.qv-notes.txt" ! -path "$ROOT/docs/.qv-backup" \
    ! -path "$ROOT/docs/.qv-backup/*"
}

TRACED_PID=""
# A traced server still running when the script stops early.
EXTRA_CLEANUP+=('[ -n "$TRACED_PID" ] && kill -KILL "$TRACED_PID"')

killed=0
run_case() {  # method source destination inject
  local method=$1 source=$2 destination=$3 inject=$4
  local what="$method $source over $destination, killed at $inject"
  local case_dir
  case_dir=$(mktemp -d "$WORK/case.XXXXXX")
  SERVER_TMP=$case_dir/tmp
  mkdir -p "$SERVER_TMP"
  make_share "$case_dir/root"
  start_server_killed_at "$inject"
  local status
  status=$(dav "$method" "/$source" -H "Destination: $URL/$destination" -H "Overwrite: T")
  strace_ended || fail "$what: answered $status without being killed"
  killed=$((killed + 1))
  wait "$SERVER_PID" 2>/dev/null
  SERVER_PID=""
  TRACED_PID=""
  local left_behind
  left_behind=$(server_items)

  start_server
  local src=$ROOT/$source dst=$ROOT/$destination orig=$WORK/pristine/$source
  local old=$WORK/pristine/$destination
  if [ "$method" = MOVE ]; then
    same "$src" "$orig" || same "$dst" "$orig" || fail "$what: the source's bytes are lost"
    [ ! -e "$dst" ] || same "$dst" "$orig" || same "$dst" "$old" ||
      fail "$what: the destination holds neither the old nor the new item"
  else
    same "$src" "$orig" || fail "$what: the source changed"
    same "$dst" "$orig" || same "$dst" "$old" ||
      fail "$what: the destination holds neither the old nor the new item"
  fi
  [ -z "$(server_items)" ] || fail "$what: temporary items left after the restart: $(server_items)"
  for item in $left_behind; do
    grep -qF "Removed \"$item\"" "$LOG" || fail "$what: the removal of $item was not logged"
  done
  user_items_intact || fail "$what: the user's own .qv- items changed"
  if [ "$killed" -le 1 ]; then
    served_and_listed "$what"
  fi
  check_server_healthy
  stop_server
  rm -rf "$case_dir"
}

served_and_listed() {
  local what=$1
  [ "$(dav GET /.qv-notes.txt)" = 200 ] && same "$WORK/reply" "$ROOT/.qv-notes.txt" ||
    fail "$what: the user's .qv-notes.txt is not served"
  [ "$(dav GET /docs/.qv-backup/thesis.tex)" = 200 ] || fail "$what: thesis.tex is not served"
  [ "$(dav PROPFIND / -H 'Depth: 1')" = 207 ] && grep -q '/.qv-notes.txt<' "$WORK/reply" ||
    fail "$what: .qv-notes.txt is not listed"
  [ "$(dav PROPFIND /docs/ -H 'Depth: 1')" = 207 ] && grep -q '/docs/.qv-backup/<' "$WORK/reply" ||
    fail "$what: docs/.qv-backup is not listed: $(cat "$WORK/reply")"
}

# Each rename of each request in turn, then the first removal after them:
# every run is killed.
removal="unlink,unlinkat,rmdir:when=1"
runs=(
  "MOVE report.txt old.txt renameat2:when=1"
  "MOVE src dst renameat2:when=1"
  "MOVE src dst renameat2:when=2"
  "MOVE src dst $removal"
  "COPY report.txt old.txt renameat2:when=1"
  "COPY report.txt old.txt $removal"
  "COPY src dst renameat2:when=1"
  "COPY src dst $removal"
)
for run in "${runs[@]}"; do
  # shellcheck disable=SC2086
  run_case $run
done
[ "$killed" -eq ${#runs[@]} ] || fail "only $killed of ${#runs[@]} runs were killed"
echo "killed_replace: $killed runs killed mid-request; sources and the user's items intact after restart"
