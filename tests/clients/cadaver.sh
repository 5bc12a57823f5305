#!/usr/bin/env bash
# One scripted cadaver session against the real server: put, get, mkcol,
# copy, move, delete, lock and unlock, judged by cadaver's own report of each
# command (it always exits 0) and by the files on disk.
#
# The server's nonces expire after a few seconds here, and the session pauses
# until the server has also closed the idle connection: cadaver then comes
# back on a new connection with a nonce that has left the register of recent
# nonces, and must be able to carry on.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require cadaver cmp

NONCE_LIFETIME=2
# The server closes a connection that sends no request for this long.
IDLE_CLOSE=3
# Longer than both: the client must cope with an expired nonce and a closed
# connection.
PAUSE=5

start_server QUORVALIS_NONCE_LIFETIME_SECONDS=$NONCE_LIFETIME QUORVALIS_HEAD_TIMEOUT=$IDLE_CLOSE

# Credentials come from .netrc under a private home folder.
mkdir -p "$WORK/home" "$WORK/local"
printf 'machine 127.0.0.1 login %s password %s\n' "$USER_NAME" "$PASSWORD" >"$WORK/home/.netrc"
chmod 600 "$WORK/home/.netrc"
cd "$WORK/local" || fail "no local folder"
echo "first upload" >one.txt
echo "second upload, replacing the first" >two.txt
head -c 300000 /dev/urandom >three.bin

BEFORE=(
  "mkcol dir1"
  "put one.txt dir1/a.txt"
  "get dir1/a.txt fetched-one.txt"
  "copy dir1/a.txt dir1/b.txt"
  "move dir1/b.txt c.txt"
  "lock c.txt"
  "unlock c.txt"
  "put two.txt dir1/a.txt"
)
AFTER=(
  "put three.bin d.bin"
  "get d.bin fetched-three.bin"
  "mkcol dir2"
  "copy dir1 dir2/copied"
  "move c.txt dir2/c-moved.txt"
  "lock d.bin"
  "unlock d.bin"
  "delete dir1/a.txt"
  "rmcol dir1"
)

{
  printf '%s\n' "${BEFORE[@]}"
  sleep "$PAUSE"
  printf '%s\n' "${AFTER[@]}"
  echo quit
} | HOME="$WORK/home" timeout 300 cadaver "$URL/" >"$WORK/cadaver.out" 2>&1

cat "$WORK/cadaver.out"
commands=$((${#BEFORE[@]} + ${#AFTER[@]}))
succeeded=$(grep -c "succeeded\." "$WORK/cadaver.out")
if grep -q "failed" "$WORK/cadaver.out" || [ "$succeeded" -ne "$commands" ]; then
  fail "cadaver reported $succeeded of $commands commands succeeded"
fi

[ ! -e "$ROOT/dir1" ] || fail "dir1 was not removed"
[ ! -e "$ROOT/c.txt" ] || fail "c.txt was not moved away"
cmp -s "$ROOT/dir2/copied/a.txt" two.txt || fail "the copied folder does not hold the second upload"
cmp -s "$ROOT/dir2/c-moved.txt" one.txt || fail "the moved file does not hold the first upload"
cmp -s "$ROOT/d.bin" three.bin || fail "d.bin differs from what was uploaded"
cmp -s fetched-one.txt one.txt || fail "the first download differs"
cmp -s fetched-three.bin three.bin || fail "the second download differs"
[ "$(find "$ROOT" -name '.qv-*' | wc -l)" -eq 0 ] || fail "hidden work items left in the root"
check_no_temporary_files
check_server_healthy
echo "cadaver: all $commands commands succeeded, before and after the nonce expired"
