# Shared by the WebDAV real-client scripts (sourced, not run on its own).
#   usage of a script: <name>.sh <quorvalis binary> <scratch dir>
# Provides: skip, fail, require, make_cert_pair, start_server, stop_server,
# wait_for_log, start_macos_proxy and a cleanup trap that ends only the
# processes the script
# started, by id.

BIN=$1
SCRATCH=$2
USER_NAME=user
PASSWORD=secret

skip() {
  echo "SKIPPED: $*"
  exit 77
}

require() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
}

mkdir -p "$SCRATCH"
WORK=$(mktemp -d "$SCRATCH/run.XXXXXX")
LOG=$WORK/quorvalis.log
ROOT=$WORK/root
SERVER_TMP=$WORK/server-tmp
mkdir -p "$ROOT" "$SERVER_TMP"
SERVER_PID=""
PORT=""
URL=""
# make_cert_pair sets these; start_server then serves HTTPS.
CERT=""
KEY=""
# Scripts add their own steps (unmounting, say) to run before the server ends.
EXTRA_CLEANUP=()

fail() {
  echo "FAIL: $*"
  if [ -f "$LOG" ]; then
    echo "--- server log (last 60 lines)"
    tail -n 60 "$LOG"
  fi
  exit 1
}

stop_server() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null
    for _ in $(seq 50); do
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$SERVER_PID" 2>/dev/null && kill -KILL "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  SERVER_PID=""
}

# Last added, first run: a mount made through the proxy goes before the proxy.
cleanup() {
  local i
  for ((i = ${#EXTRA_CLEANUP[@]} - 1; i >= 0; i--)); do eval "${EXTRA_CLEANUP[i]}" >/dev/null 2>&1; done
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/server-log.bash"

# Makes a self-signed certificate for 127.0.0.1 and its key in $WORK and sets
# CERT and KEY: the server started next serves HTTPS with them.
make_cert_pair() {
  require openssl
  CERT=$WORK/cert.pem
  KEY=$WORK/key.pem
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$KEY" -out "$CERT" >/dev/null 2>&1 || fail "openssl could not make a certificate"
}

# Starts the server on loopback and a free port, serving $ROOT with the test
# credentials; its temporary files go to $SERVER_TMP. Extra arguments are
# environment assignments (NAME=value) for the server.
start_server() {
  local tls=() scheme=http
  if [ -n "$CERT" ]; then
    tls=(-cert "$CERT" -key "$KEY")
    scheme=https
  fi
  # Emptied here, not only by the redirection of the process started in the
  # background: the wait below must never find a previous server's lines.
  : >"$LOG"
  env "$@" TMPDIR="$SERVER_TMP" QUORVALIS_INTERFACE=127.0.0.1 \
    "$BIN" -root "$ROOT" -port 0 -user "$USER_NAME" -pwd "$PASSWORD" "${tls[@]}" >"$LOG" 2>&1 &
  SERVER_PID=$!
  wait_for_log "HTTPServer: Started HTTP server on port [0-9]" || fail "server did not start"
  PORT=$(sed -n 's/.*HTTPServer: Started HTTP server on port \([0-9]*\).*/\1/p' "$LOG" | head -n1)
  [ -n "$PORT" ] && [ "$PORT" -ne 0 ] || fail "no port in the start line"
  URL="$scheme://127.0.0.1:$PORT"
}

# The server must still be running and must not have reported an error of
# the sanitizers or an assertion.
check_server_healthy() {
  kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is no longer running"
  if grep -q -E "ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:|Assertion failure" "$LOG"; then
    fail "the server reported an error"
  fi
}

# No temporary body file may be left once every request has finished (the
# server's own folders there, their lock files and journals are not bodies).
check_no_temporary_files() {
  local left
  left=$(find "$SERVER_TMP" -mindepth 1 ! -type d ! -name .lock ! -name journal)
  [ -z "$left" ] || fail "temporary files left behind: $left"
}

# The User-Agent of the macOS WebDAV file system, the one client the server
# offers locking (class 2) to.
MACOS_USER_AGENT="WebDAVFS/3.0.0 (03008000) Darwin/22.0.0"

# Starts user-agent-proxy.py in front of the server (start_server first): it
# passes every request on with the macOS User-Agent, so a client that is not
# macOS is offered class 2 and locks. Sets PROXY_URL.
start_macos_proxy() {
  require python3
  python3 "$(dirname "${BASH_SOURCE[0]}")/user-agent-proxy.py" "$PORT" "$MACOS_USER_AGENT" \
    "$WORK/proxy.port" >"$WORK/proxy.log" 2>&1 &
  local pid=$!
  EXTRA_CLEANUP+=("kill $pid; wait $pid")
  for _ in $(seq 100); do
    [ -s "$WORK/proxy.port" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the proxy did not start: $(cat "$WORK/proxy.log")"
    sleep 0.1
  done
  [ -s "$WORK/proxy.port" ] || fail "the proxy did not start"
  PROXY_URL="http://127.0.0.1:$(cat "$WORK/proxy.port")"
}
