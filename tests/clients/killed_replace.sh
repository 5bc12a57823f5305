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
require strace curl diff

# strace must be able to trace and to inject here (ptrace may be refused).
strace -f -o /dev/null -e inject=renameat2:signal=SIGKILL:when=1 true >/dev/null 2>&1 ||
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
start_server_killed_at() {
  env TMPDIR="$SERVER_TMP" QUORVALIS_INTERFACE=127.0.0.1 \
    strace -f -o /dev/null -e "inject=$1:signal=SIGKILL" \
    "$BIN" -root "$ROOT" -port 0 -user "$USER_NAME" -pwd "$PASSWORD" >"$LOG" 2>&1 &
  SERVER_PID=$!
  wait_for_log "HTTPServer: Started HTTP server on port [0-9]" || fail "server did not start"
  wait_for_log ", uname " || fail "server did not finish starting"
  PORT=$(sed -n 's/.*HTTPServer: Started HTTP server on port \([0-9]*\).*/\1/p' "$LOG" | head -n1)
  URL="http://127.0.0.1:$PORT"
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
  if kill -0 "$SERVER_PID" 2>/dev/null; then
    [ "$status" = 204 ] || fail "$what: answered $status without being killed"
    stop_server
  else
    wait "$SERVER_PID" 2>/dev/null
    SERVER_PID=""
    killed=$((killed + 1))
  fi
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
  [ "$(dav GET /.qv-notes.txt)" = 200 ] && same "$WORK/reply" "$ROOT/.qv-notes.txt" ||
    fail "$what: the user's .qv-notes.txt is not served"
  [ "$(dav GET /docs/.qv-backup/thesis.tex)" = 200 ] || fail "$what: thesis.tex is not served"
  [ "$(dav PROPFIND / -H 'Depth: 1')" = 207 ] && grep -q '/.qv-notes.txt<' "$WORK/reply" ||
    fail "$what: .qv-notes.txt is not listed"
  [ "$(dav PROPFIND /docs/ -H 'Depth: 1')" = 207 ] && grep -q '/docs/.qv-backup/<' "$WORK/reply" ||
    fail "$what: docs/.qv-backup is not listed"
  check_server_healthy
  stop_server
  rm -rf "$case_dir"
}

# Each rename in turn (the last of each number lets the request finish), then
# the first removal after the renames, where there is one.
steps=("renameat2:when=1" "renameat2:when=2" "renameat2:when=3" "unlink,unlinkat,rmdir:when=1")
for c in "MOVE report.txt old.txt" "MOVE src dst" "COPY report.txt old.txt" "COPY src dst"; do
  for step in "${steps[@]}"; do
    # shellcheck disable=SC2086
    run_case $c "$step"
  done
done
[ "$killed" -ge 8 ] || fail "only $killed runs were killed: the injection did not hit the renames"
echo "killed_replace: $killed runs killed mid-request, sources and user items intact after restart"
