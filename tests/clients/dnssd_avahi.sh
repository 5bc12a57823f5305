#!/usr/bin/env bash
# DNS-SD advertisement against a real avahi-daemon. The daemon runs with a
# private D-Bus system bus inside a network namespace of this script's own
# that holds only loopback, so no test multicast reaches the machine's network.
# quorvalis stays in the host namespace and reaches the daemon over that bus.
#
# Checks: the binary is advertised as "Quorvalis" on the port it listens on
# (-port 0), as "_http._tcp" and as "_webdav._tcp" with "path=/" (no user name
# in any TXT record), prints the daemon's host name among its addresses, comes
# back by itself after the daemon restarts, waits for a daemon that starts
# later, is advertised as "_webdavs._tcp" instead with TLS, and both types are withdrawn on SIGTERM (exit status 0); then
# the in-process cases (two servers with one name, live TXT changes, renaming)
# run from the integration tests against the same daemon.
#   usage: dnssd_avahi.sh <quorvalis binary> <scratch dir>
set -u

BIN=$1
SCRATCH=$2
INTEGRATION_TESTS=$(dirname "$BIN")/tests/integration_tests

skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip dbus-daemon avahi-daemon avahi-browse unshare mount openssl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

mkdir -p "$SCRATCH"
WORK=$(mktemp -d "$SCRATCH/run.XXXXXX")
NS="qvdnssd$$"
BUS_SOCKET=$WORK/system_bus_socket
BUS="unix:path=$BUS_SOCKET"
LOG=$WORK/quorvalis.log
NS_CREATED=""
DBUS_PID=""
AVAHI_PID=""
SERVER_PID=""

fail() {
  echo "FAIL: $*"
  for f in "$LOG" "$WORK/avahi.log"; do
    if [ -f "$f" ]; then
      echo "--- $(basename "$f")"
      tail -n 40 "$f"
    fi
  done
  exit 1
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}

cleanup() {
  stop_pid "$SERVER_PID"
  stop_pid "$AVAHI_PID"
  stop_pid "$DBUS_PID"
  [ -n "$NS_CREATED" ] && ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

if ! ip netns add "$NS" 2>"$WORK/netns.err"; then
  skip "cannot create a network namespace: $(cat "$WORK/netns.err")"
fi
NS_CREATED=1
ip -n "$NS" link set lo up || fail "cannot bring up loopback in $NS"

cat >"$WORK/dbus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$BUS</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF

cat >"$WORK/avahi.conf" <<CONF
[server]
host-name=qvtest
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

DBUS_PID=$(ip netns exec "$NS" dbus-daemon --config-file="$WORK/dbus.conf" --fork --print-pid) ||
  fail "dbus-daemon did not start"
[ -S "$BUS_SOCKET" ] || fail "no bus socket at $BUS_SOCKET"

start_avahi() {
  : >"$WORK/avahi.log"
  # A private mount namespace gives the daemon a run directory of its own, so
  # it neither sees nor disturbs a daemon of the machine.
  DBUS_SYSTEM_BUS_ADDRESS=$BUS ip netns exec "$NS" unshare -m --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
     exec avahi-daemon --no-rlimits --no-chroot --no-drop-root -f "$1"' sh "$WORK/avahi.conf" \
    >"$WORK/avahi.log" 2>&1 &
  AVAHI_PID=$!
  for _ in $(seq 100); do
    grep -q "Server startup complete" "$WORK/avahi.log" && return 0
    kill -0 "$AVAHI_PID" 2>/dev/null || break
    sleep 0.1
  done
  fail "avahi-daemon did not start"
}

stop_avahi() {
  stop_pid "$AVAHI_PID"
  wait "$AVAHI_PID" 2>/dev/null
  AVAHI_PID=""
}

# Resolved services of type $1 (default _http._tcp), one per line.
browse() {
  DBUS_SYSTEM_BUS_ADDRESS=$BUS timeout 20 ip netns exec "$NS" avahi-browse -rpt "${1:-_http._tcp}" 2>/dev/null
}

# True when a resolved IPv4 service named Quorvalis of type $2 has port $1.
advertised_on() {
  browse "${2:-_http._tcp}" |
    awk -F';' -v port="$1" '$1 == "=" && $3 == "IPv4" && $4 == "Quorvalis" && $9 == port { found = 1 }
                             END { exit !found }'
}

wait_advertised_on() {
  for _ in $(seq 60); do
    advertised_on "$@" && return 0
    sleep 0.25
  done
  return 1
}

# Waits until neither type is advertised under the name Quorvalis.
wait_withdrawn() {
  for _ in $(seq 60); do
    { browse _http._tcp; browse _webdav._tcp; browse _webdavs._tcp; } |
      grep -q '^=;[^;]*;IPv4;Quorvalis;' || return 0
    sleep 0.25
  done
  return 1
}

source "$(dirname "${BASH_SOURCE[0]}")/server-log.bash"

count_in_log() { grep -c -- "$1" "$LOG" 2>/dev/null; }

# With "in-namespace" the server runs inside the namespace and listens on
# every interface there (only loopback), so it lists its DNS-SD host name.
# Further arguments go to the server after the mode ("in-namespace" or
# "loopback").
start_server() {
  : >"$LOG"
  local mode=${1:-loopback}
  [ $# -gt 0 ] && shift
  if [ "$mode" = in-namespace ]; then
    DBUS_SYSTEM_BUS_ADDRESS=$BUS ip netns exec "$NS" \
      "$BIN" -root "$WORK/root" -port 0 -user u -pwd p "$@" >"$LOG" 2>&1 &
  else
    DBUS_SYSTEM_BUS_ADDRESS=$BUS QUORVALIS_INTERFACE=127.0.0.1 \
      "$BIN" -root "$WORK/root" -port 0 -user u -pwd p "$@" >"$LOG" 2>&1 &
  fi
  SERVER_PID=$!
  wait_for_log "HTTPServer: Started HTTP server on port [0-9]" || fail "server did not start"
  PORT=$(sed -n 's/.*HTTPServer: Started HTTP server on port \([0-9]*\).*/\1/p' "$LOG" | head -n1)
  [ -n "$PORT" ] && [ "$PORT" -ne 0 ] || fail "no port in the start line"
}

# SIGTERM, then the exit status must be 0.
terminate_server() {
  kill -TERM "$SERVER_PID"
  for _ in $(seq 100); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$SERVER_PID" 2>/dev/null && fail "server still running after SIGTERM"
  wait "$SERVER_PID"
  local rc=$?
  SERVER_PID=""
  [ "$rc" -eq 0 ] || fail "server exited with status $rc after SIGTERM"
}

PUBLISHED="Bonjour Service Published: domain(local\.) type(_http\._tcp\.) name(Quorvalis)"
mkdir -p "$WORK/root"

# 1. Daemon running: advertised on the port actually bound, withdrawn on SIGTERM.
start_avahi
start_server
wait_advertised_on "$PORT" || fail "Quorvalis not advertised on port $PORT"
wait_for_log "$PUBLISHED" || fail "no publication line"
echo "ok: advertised as Quorvalis on port $PORT"
wait_advertised_on "$PORT" _webdav._tcp || fail "Quorvalis not advertised as _webdav._tcp on port $PORT"
WEBDAV=$(browse _webdav._tcp | grep '^=;[^;]*;IPv4;Quorvalis;')
echo "$WEBDAV" | grep -q ';"path=/"$' || fail "_webdav._tcp without the TXT record path=/: $WEBDAV"
{ browse _http._tcp; browse _webdav._tcp; } | grep '^=;[^;]*;IPv4;Quorvalis;' | grep -q '"u"\|=u"' &&
  fail "a TXT record holds the user name"
echo "ok: also advertised as _webdav._tcp on port $PORT with path=/"

# 2. The daemon restarts: the advertisement comes back by itself.
stop_avahi
start_avahi
wait_advertised_on "$PORT" || fail "not advertised again after the daemon restarted"
wait_advertised_on "$PORT" _webdav._tcp || fail "_webdav._tcp not advertised again after the daemon restarted"
echo "ok: advertised again after a daemon restart"

terminate_server
wait_withdrawn || fail "service still advertised after SIGTERM"
echo "ok: SIGTERM exits 0 and withdraws both types"

# 2b. Listening on every interface, the addresses name the daemon's host.
start_server in-namespace
wait_for_log "^  dav://" || fail "no addresses printed"
grep -q "^  http://qvtest\.local:$PORT/\$" "$LOG" || fail "the daemon's host name is not among the addresses"
grep -q "^  dav://qvtest\.local:$PORT/\$" "$LOG" || fail "no dav:// address with the daemon's host name"
terminate_server
echo "ok: the addresses name the daemon's host qvtest.local"

# 2c. With TLS the share is advertised as _webdavs._tcp instead of _webdav._tcp,
# and the addresses are https:// and davs://.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1 ||
  fail "openssl could not make a certificate"
start_server loopback -cert "$WORK/cert.pem" -key "$WORK/key.pem"
wait_advertised_on "$PORT" _webdavs._tcp || fail "not advertised as _webdavs._tcp with TLS"
wait_advertised_on "$PORT" || fail "not advertised as _http._tcp with TLS"
WEBDAVS=$(browse _webdavs._tcp | grep '^=;[^;]*;IPv4;Quorvalis;')
echo "$WEBDAVS" | grep -q ';"path=/"$' || fail "_webdavs._tcp without the TXT record path=/: $WEBDAVS"
advertised_on "$PORT" _webdav._tcp && fail "advertised as plain _webdav._tcp with TLS"
wait_for_log "^  davs://" || fail "no davs:// address printed"
grep -q "^  https://127\.0\.0\.1:$PORT/\$" "$LOG" || fail "no https:// address: $(cat "$LOG")"
grep -q "^  http://\|^  dav://" "$LOG" && fail "a plain address printed with TLS: $(cat "$LOG")"
terminate_server
wait_withdrawn || fail "service still advertised after SIGTERM"
echo "ok: with TLS advertised as _webdavs._tcp with path=/, https:// and davs:// addresses"

# 3. The daemon starts after the server: a warning first, then the advertisement.
stop_avahi
start_server
wait_for_log "Failed to Publish Service: domain(local\.) type(_http\._tcp\.) name(Quorvalis) - Daemon not running" ||
  fail "no warning while the daemon is missing"
[ "$(count_in_log "$PUBLISHED")" -eq 0 ] || fail "published without a daemon"
start_avahi
wait_advertised_on "$PORT" || fail "not advertised once the daemon started"
wait_for_log "$PUBLISHED" || fail "no publication line once the daemon started"
terminate_server
wait_withdrawn || fail "service still advertised after SIGTERM"
echo "ok: a daemon started later picks the service up"

# 4. In-process cases against the same daemon.
[ -x "$INTEGRATION_TESTS" ] || fail "integration tests not built at $INTEGRATION_TESTS"
QV_TEST_DNSSD_BUS=$BUS "$INTEGRATION_TESTS" --gtest_filter='DnsSdWithDaemon.*' \
  >"$WORK/gtest.log" 2>&1
RC=$?
cat "$WORK/gtest.log" | grep -E '^\[ +(OK|FAILED|SKIPPED|PASSED) +\]|Failure|Expected|Which is|actual' || true
[ "$RC" -eq 0 ] || fail "in-process DNS-SD tests failed"
grep -q '\[  SKIPPED \]' "$WORK/gtest.log" && fail "in-process DNS-SD tests skipped"
grep -q '\[  PASSED  \] [1-9]' "$WORK/gtest.log" || fail "no in-process DNS-SD test ran"

echo "PASS: DNS-SD advertisement through avahi-daemon"
