#!/usr/bin/env bash
# Runs the litmus WebDAV conformance suites basic, copymove, props and http against
# the real server with Digest credentials, then the locks suite through
# user-agent-proxy.py, which presents litmus as the macOS client: the server
# offers locking (class 2) to that client alone, and litmus skips its lock
# tests without it. The result of every test is compared with
# litmus-expected.txt; any difference fails the run.
# LITMUS_SUITES picks other suites than basic, copymove, props and http; LITMUS_TLS=1
# runs them over HTTPS with a self-signed certificate (litmus does not insist
# on a trusted one) and leaves out the locks suite, whose proxy speaks plain
# HTTP only.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require litmus
SUITES=${LITMUS_SUITES:-basic copymove props http}

EXPECTED=$HERE/litmus-expected.txt
[ -f "$EXPECTED" ] || fail "missing $EXPECTED"

# A test may be expected to fail only with its reason beside it.
unexplained=$(awk '!/^#/ && NF && $2 != "pass" && $0 !~ / -- [^ ]/ { print $1 }' "$EXPECTED")
[ -z "$unexplained" ] || fail "expected failures without a reason: $unexplained"

[ "${LITMUS_TLS:-0}" = 1 ] && make_cert_pair
start_server

# litmus writes its debug.log and child.log into the current folder.
cd "$WORK" || fail "no scratch folder"
TESTS="$SUITES" timeout 300 litmus -k "$URL/" "$USER_NAME" "$PASSWORD" \
  >"$WORK/litmus.out" 2>&1
echo "litmus ($SUITES) exited with status $?"
if [ -z "$CERT" ]; then
  start_macos_proxy
  TESTS="locks" timeout 300 litmus -k "$PROXY_URL/" "$USER_NAME" "$PASSWORD" \
    >>"$WORK/litmus.out" 2>&1
  echo "litmus (locks, as the macOS client) exited with status $?"
  SUITES="$SUITES locks"
fi

# One line per test run: suite/test result. litmus numbers its tests within a
# suite (the locks suite runs some tests several times, under one name) and
# prints a test's name once or twice and its result (pass, FAIL, SKIPPED...)
# after dots, possibly on a later line after warnings.
awk '
  /^-> running `/ {
    suite = $0
    sub(/^-> running `/, "", suite)
    sub(/\047.*/, "", suite)
    next
  }
  {
    rest = $0
    # A name that fills its column is followed by a space instead of dots.
    while (match(rest, /[0-9]+\. [A-Za-z0-9_]+(\.+| )/)) {
      name = substr(rest, RSTART, RLENGTH)
      number = name
      sub(/\..*/, "", number)
      sub(/^[0-9]+\. /, "", name)
      sub(/(\.+| )$/, "", name)
      rest = substr(rest, RSTART + RLENGTH)
    }
    sub(/^[ .]*/, "", rest)
    split(rest, words, /[ (]/)
    if (name != "" && words[1] ~ /^(pass|FAIL|SKIPPED|skipped|ERROR)$/ && !((suite "/" number) in seen)) {
      seen[suite "/" number] = 1
      print suite "/" name, words[1]
    }
  }
' "$WORK/litmus.out" >"$WORK/actual.txt"

awk -v suites=" $SUITES " '!/^#/ && NF {
  suite = $1
  sub(/\/.*/, "", suite)
  if (index(suites, " " suite " ")) print $1, $2
}' "$EXPECTED" >"$WORK/expected.txt"

if ! diff -u "$WORK/expected.txt" "$WORK/actual.txt" >"$WORK/diff.txt"; then
  echo "--- litmus output"
  cat "$WORK/litmus.out"
  echo "--- expected vs actual"
  cat "$WORK/diff.txt"
  fail "litmus results differ from $EXPECTED"
fi
check_server_healthy
echo "litmus: every result as expected ($(wc -l <"$WORK/actual.txt") tests)"
grep -E "^(<-|->)" "$WORK/litmus.out"
