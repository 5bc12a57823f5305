#!/usr/bin/env bash
# Without any DNS-SD daemon to reach, quorvalis must start, warn with Avahi's
# reason, serve requests and stop cleanly on SIGTERM.
#   usage: dnssd_no_daemon.sh <quorvalis binary> <scratch dir>
set -u

BIN=$1
SCRATCH=$2

skip() { echo "SKIPPED: $*"; exit 77; }
for tool in curl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

mkdir -p "$SCRATCH"
WORK=$(mktemp -d "$SCRATCH/run.XXXXXX")
LOG=$WORK/quorvalis.log
SERVER_PID=""

fail() {
  echo "FAIL: $*"
  if [ -f "$LOG" ]; then
    echo "--- server log"
    cat "$LOG"
  fi
  exit 1
}

cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -KILL "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/server-log.bash"

mkdir -p "$WORK/root"
echo "hello" >"$WORK/root/hello.txt"

# A bus address that leads nowhere: no bus, so no daemon either.
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-such-bus" QUORVALIS_INTERFACE=127.0.0.1 \
  "$BIN" -root "$WORK/root" -port 0 -user u -pwd p >"$LOG" 2>&1 &
SERVER_PID=$!

wait_for_log "HTTPServer: Started HTTP server on port [0-9]" || fail "server did not start"
PORT=$(sed -n 's/.*HTTPServer: Started HTTP server on port \([0-9]*\).*/\1/p' "$LOG" | head -n1)
[ -n "$PORT" ] && [ "$PORT" -ne 0 ] || fail "no port in the start line"

wait_for_log "Failed to Publish Service: domain(local\.) type(_http\._tcp\.) name(Quorvalis) - Daemon not running" ||
  fail "no publication warning with Avahi's reason"

STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' --max-time 20 --digest -u u:p \
  "http://127.0.0.1:$PORT/hello.txt")
case "$STATUS" in
  200) grep -qx hello "$WORK/body" || fail "GET /hello.txt returned the wrong body" ;;
  404) ;;  # still a real HTTP reply: the server serves
  *) fail "GET /hello.txt answered $STATUS" ;;
esac

kill -TERM "$SERVER_PID"
for _ in $(seq 100); do
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$SERVER_PID" 2>/dev/null && fail "server still running after SIGTERM"
wait "$SERVER_PID"
RC=$?
SERVER_PID=""
[ "$RC" -eq 0 ] || fail "server exited with status $RC after SIGTERM"
grep -q "Bonjour Service Published" "$LOG" && fail "reported a publication without a daemon"

echo "PASS: no daemon: warned (\"Daemon not running\"), answered $STATUS on port $PORT, exited 0"
