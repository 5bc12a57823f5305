#!/usr/bin/env bash
# System calls of the server during one 1 GiB download over TLS, run by hand:
# strace -c -f follows every thread of the optimised build while
# digest_client fetches the file once, then the calls that move or wait for
# bytes are printed per GiB.
#
#   bench/tls_syscalls.sh [server-binary]
#
# Needs strace and about 1 GiB in $TMPDIR.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/build.sh" release quorvalis digest_client >/dev/null
server_bin="${1:-$repo/build/release/quorvalis}"
client="$repo/build/release/bench/digest_client"
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qv-tls-syscalls.XXXXXX")"
server_pid=""
strace_pid=""
cleanup() {
  [ -n "$strace_pid" ] && kill "$strace_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share"
head -c $((1 << 30)) /dev/urandom >"$work/share/big.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
QUORVALIS_INTERFACE=127.0.0.1 "$server_bin" -root "$work/share" -port "$port" -user bench \
  -pwd bench-secret -cert "$work/cert.pem" -key "$work/key.pem" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.05
done
cat "$work/share/big.bin" >/dev/null

strace -c -f -o "$work/strace.txt" -p "$server_pid" 2>/dev/null &
strace_pid=$!
sleep 1  # strace attaches to every thread
"$client" -u bench:bench-secret -c 1 -n 1 -d 300 "https://127.0.0.1:$port/big.bin" | grep '^RESULT'
sleep 0.5
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
strace_pid=""
echo "calls per GiB (strace -c -f of the server):"
awk '$NF ~ /^(sendmsg|sendto|write|writev|sendfile|epoll_wait|epoll_pwait|recvfrom|recvmsg|read|pread64|poll|futex)$/ {
       calls = ($4 ~ /^[0-9]+$/) ? $4 : $3; printf "  %-12s %10s\n", $NF, calls }' "$work/strace.txt"
