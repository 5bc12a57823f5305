#!/usr/bin/env bash
# Runs the litmus WebDAV conformance suites basic, copymove and http against
# the real server with Digest credentials, and compares the result of every
# test with litmus-expected.txt. Any difference fails the run.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require litmus

EXPECTED=$HERE/litmus-expected.txt
[ -f "$EXPECTED" ] || fail "missing $EXPECTED"

# A test may be expected to fail only with its reason beside it.
unexplained=$(awk '!/^#/ && NF && $2 != "pass" && $0 !~ / -- [^ ]/ { print $1 }' "$EXPECTED")
[ -z "$unexplained" ] || fail "expected failures without a reason: $unexplained"

start_server

# litmus writes its debug.log and child.log into the current folder.
cd "$WORK" || fail "no scratch folder"
TESTS="basic copymove http" timeout 300 litmus -k "$URL/" "$USER_NAME" "$PASSWORD" \
  >"$WORK/litmus.out" 2>&1
echo "litmus exited with status $?"

# One line per test: suite/test result. litmus prints a test's name once or
# twice and its result (pass, FAIL, SKIPPED...) after dots, possibly on a later
# line after warnings.
awk '
  /^-> running `/ {
    suite = $0
    sub(/^-> running `/, "", suite)
    sub(/\047.*/, "", suite)
    next
  }
  {
    rest = $0
    while (match(rest, /[0-9]+\. [A-Za-z0-9_]+\.+/)) {
      name = substr(rest, RSTART, RLENGTH)
      sub(/^[0-9]+\. /, "", name)
      sub(/\.+$/, "", name)
      rest = substr(rest, RSTART + RLENGTH)
    }
    sub(/^[ .]*/, "", rest)
    split(rest, words, /[ (]/)
    if (name != "" && words[1] ~ /^(pass|FAIL|SKIPPED|skipped|ERROR)$/ && !((suite "/" name) in seen)) {
      seen[suite "/" name] = 1
      print suite "/" name, words[1]
    }
  }
' "$WORK/litmus.out" >"$WORK/actual.txt"

awk '!/^#/ && NF { print $1, $2 }' "$EXPECTED" >"$WORK/expected.txt"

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
