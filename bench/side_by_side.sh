#!/usr/bin/env bash
# Side-by-side benchmark, run by hand: the optimised build of this server and
# Debian's lighttpd (Digest through mod_auth with an htdigest file, mod_webdav
# for PUT, PROPFIND and COPY) serve the same folder on loopback; each figure is
# measured for both, three repetitions, and the medians are printed with the
# ratio ours / lighttpd. The HTTPS rows run both again with TLS (ours with
# -cert/-key, lighttpd with mod_openssl, one self-signed P-256 pair, each
# library's default ciphers): small GET requests per second (from one client
# process, then from two, with the server's CPU per request), 1 GiB GET and PUT,
# and TLS handshakes per second, full and resumed from a ticket, over TLS 1.3
# and 1.2 (bench/tls_handshakes.cpp: 16 connections, each shaking hands and
# sending one small request before it closes), with the server's CPU per
# handshake.
#
#   bench/side_by_side.sh [repetitions] [seconds-per-load-run] [all|https|quick]
#
# "https" measures the HTTPS rows only (and needs no file trees); "quick" the
# small GET, the 1 GiB GET and PUT and the HTTPS rows, without the trees.
# Installs lighttpd and its WebDAV and TLS modules if they are missing (root or
# sudo needed then) and builds the
# optimised flavour (build/release). Needs about 3 GiB in $TMPDIR.
# QUORVALIS_BENCH_BINARY names another build of this server to measure (an
# older one, for before-and-after figures).
# The load client is bench/digest_client.cpp: N keep-alive connections, a fresh
# Digest response per request with a rising nonce count. Both servers share the
# machine with the client: on two cores, read the figures as relative ones.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
reps="${1:-3}"
seconds="${2:-8}"
which="${3:-all}"
case "$which" in
  all | https | quick) ;;
  *) echo "usage: $0 [repetitions] [seconds-per-load-run] [all|https|quick]" >&2; exit 2 ;;
esac
user=bench
password=bench-secret
realm=Quorvalis

if { ! command -v lighttpd >/dev/null && [ ! -x /usr/sbin/lighttpd ]; } ||
  [ ! -f /usr/lib/lighttpd/mod_webdav.so ] || [ ! -f /usr/lib/lighttpd/mod_openssl.so ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q lighttpd lighttpd-mod-webdav \
    lighttpd-mod-openssl
fi
lighttpd_bin="$(command -v lighttpd || echo /usr/sbin/lighttpd)"
if [ ! -f /usr/lib/lighttpd/mod_webdav.so ] || [ ! -f /usr/lib/lighttpd/mod_openssl.so ]; then
  echo "lighttpd's WebDAV or TLS module is missing (Debian packages lighttpd-mod-webdav," \
    "lighttpd-mod-openssl)" >&2
  exit 1
fi

"$repo/scripts/build.sh" release quorvalis digest_client tls_handshakes >/dev/null
ours_bin="${QUORVALIS_BENCH_BINARY:-$repo/build/release/quorvalis}"
handshakes="$repo/build/release/bench/tls_handshakes"
client="$repo/build/release/bench/digest_client"

ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d "${TMPDIR:-/tmp}/qv-side-by-side.XXXXXX")"
server_pid=""
load_pid=""
cleanup() {
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- The shared folder ------------------------------------------------------
share="$work/share"
mkdir -p "$share/up" "$share/dir10k" "$share/flat100k"
head -c 4096 /dev/urandom >"$share/small.bin"
echo "preparing the test folder (1 GiB files, 10,000 and 2 x 100,000 small files)..." >&2
head -c $((1 << 30)) /dev/urandom >"$share/big.bin"
make_files() { # folder count
  (cd "$1" && seq -f "f%06g.txt" 1 "$2" | xargs touch)
}
cp "$share/big.bin" "$work/upload.bin"
if [ "$which" = all ]; then
  make_files "$share/dir10k" 10000
  make_files "$share/flat100k" 100000
  for d in $(seq -w 0 99); do
    mkdir -p "$share/tree100k/d$d"
    make_files "$share/tree100k/d$d" 1000
  done
fi
chmod -R a+rwX "$share"
# The first gigabyte written after the preparation is slow for whichever
# server comes first (the kernel first makes room among the pages just
# written): one unmeasured write pays for that.
cp "$work/upload.bin" "$share/up/warm-up.bin"
rm -f "$share/up/warm-up.bin"
sync
# One certificate and key for both servers' TLS.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- Starting and stopping each server ----------------------------------------
# start_X serves plain HTTP, start_X_tls HTTPS; url() follows $scheme.
scheme=http
start_ours() { # extra arguments...
  port="$(free_port)"
  QUORVALIS_INTERFACE=127.0.0.1 "$ours_bin" -root "$share" -port "$port" -user "$user" \
    -pwd "$password" "$@" >"$work/ours.log" 2>&1 &
  server_pid=$!
}
start_ours_tls() {
  start_ours -cert "$work/cert.pem" -key "$work/key.pem"
}

start_lighttpd() { # extra configuration lines...
  port="$(free_port)"
  printf '%s:%s:%s\n' "$user" "$realm" \
    "$(printf '%s' "$user:$realm:$password" | md5sum | cut -d' ' -f1)" >"$work/htdigest"
  cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$share"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.log"
server.modules = ("mod_auth", "mod_authn_file", "mod_webdav")
server.max-fds = 8192
server.max-connections = 4000
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 300
mimetype.assign = ("" => "application/octet-stream")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "$work/htdigest"
auth.require = ("/" => ("method" => "digest", "algorithm" => "MD5", "realm" => "$realm",
                        "require" => "valid-user"))
webdav.activate = "enable"
webdav.is-readonly = "disable"
server.upload-dirs = ("$share/up")
EOF
  printf '%s\n' "$@" >>"$work/lighttpd.conf"
  "$lighttpd_bin" -D -f "$work/lighttpd.conf" &
  server_pid=$!
}

start_lighttpd_tls() {
  start_lighttpd 'server.modules += ("mod_openssl")' 'ssl.engine = "enable"' \
    "ssl.pemfile = \"$work/cert.pem\"" "ssl.privkey = \"$work/key.pem\""
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

wait_listening() {
  for _ in $(seq 100); do
    if (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "server did not start on port $port" >&2
  exit 1
}

source "$repo/bench/server-figures.bash"
cpu_us() { server_cpu_us "$server_pid"; }
rss_kib() { server_rss_kib "$server_pid"; }
field() { # name, RESULT line
  sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$2"
}
load() { # client arguments...; prints the RESULT line
  "$client" -u "$user:$password" "$@" | grep '^RESULT'
}
url() { echo "$scheme://127.0.0.1:$port$1"; }

# The 1 GiB rows: a download from the page cache and an upload to a new file,
# one connection each, with the server's CPU seconds. Appends to $1; the
# figures' names begin with $2 ("" or "https_").
measure_1g() {
  local out="$1" prefix="$2" r before after
  cat "$share/big.bin" >/dev/null
  before="$(cpu_us)"
  r="$(load -c 1 -n 1 -d 120 "$(url /big.bin)")"
  after="$(cpu_us)"
  echo "${prefix}get_1g_mbs $(awk -v b="$(field body_bytes "$r")" -v us="$(field max_us "$r")" \
    'BEGIN { printf "%.0f", b / us }')" >>"$out"
  echo "${prefix}get_1g_cpu_s $(awk -v c=$((after - before)) 'BEGIN { printf "%.2f", c / 1e6 }')" \
    >>"$out"

  rm -f "$share/up/put.bin"
  sync
  before="$(cpu_us)"
  r="$(load -c 1 -n 1 -d 120 -X PUT -b "$work/upload.bin" "$(url /up/put.bin)")"
  after="$(cpu_us)"
  [ "$(field errors "$r")" = 0 ] || echo "  ${prefix}PUT failed" >&2
  echo "${prefix}put_1g_mbs $(awk -v us="$(field max_us "$r")" \
    'BEGIN { printf "%.0f", 1073741824 / us }')" >>"$out"
  echo "${prefix}put_1g_cpu_s $(awk -v c=$((after - before)) 'BEGIN { printf "%.2f", c / 1e6 }')" \
    >>"$out"
  rm -f "$share/up/put.bin"
}

# --- One repetition of every figure for the running server -------------------
# Appends "name value" lines to $1.
measure() {
  local out="$1" r before after
  # Small GET, 50 keep-alive connections.
  before="$(cpu_us)"
  r="$(load -c 50 -d "$seconds" "$(url /small.bin)")"
  after="$(cpu_us)"
  echo "small_get_rps $(field rps "$r")" >>"$out"
  echo "small_get_cpu_us $(awk -v c=$((after - before)) -v n="$(field requests "$r")" \
    'BEGIN { printf "%.1f", c / n }')" >>"$out"
  [ "$(field errors "$r")" = 0 ] || echo "  small GET: $(field errors "$r") failed requests" >&2

  measure_1g "$out" ""
  [ "$which" = quick ] && return

  # PROPFIND Depth 1 of 10,000 files.
  r="$(load -c 1 -n 1 -d 60 -X PROPFIND -H 'Depth: 1' "$(url /dir10k/)")"
  echo "propfind_10k_s $(awk -v us="$(field max_us "$r")" 'BEGIN { printf "%.3f", us / 1e6 }')" \
    >>"$out"

  # Resident memory of 1,000 idle keep-alive connections (each authenticated once).
  local fifo="$work/idle.fifo" base
  rm -f "$fifo"
  mkfifo "$fifo"
  base="$(rss_kib)"
  "$client" -u "$user:$password" --idle -c 1000 -d 60 "$(url /small.bin)" >"$fifo" &
  load_pid=$!
  if grep -q -m1 READY <"$fifo"; then
    sleep 1
    echo "idle_1000_rss_mib $(awk -v a="$(rss_kib)" -v b="$base" \
      'BEGIN { printf "%.1f", (a - b) / 1024 }')" >>"$out"
  fi
  kill "$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  load_pid=""

  # Worst small-GET latency of 4 other clients during a COPY of a 100,000-file
  # tree, then during a PROPFIND Depth 1 of a 100,000-file folder.
  worst_during "copy_100k" -X COPY -H 'Depth: infinity' -H "Destination: $(url /copy100k/)" "$(url /tree100k/)"
  rm -rf "$share/copy100k"
  worst_during "propfind_100k" -X PROPFIND -H 'Depth: 1' "$(url /flat100k/)"
}

# The HTTPS rows: small GET (50 keep-alive connections), a 1 GiB download and
# upload, and handshakes per second.
measure_tls() {
  local out="$1" r before after
  r="$(load -c 50 -d "$seconds" "$(url /small.bin)")"
  echo "https_small_get_rps $(field rps "$r")" >>"$out"
  [ "$(field errors "$r")" = 0 ] || echo "  HTTPS small GET: $(field errors "$r") failed" >&2
  # The same 50 connections from two client processes: one client thread,
  # which encrypts and decrypts every request too, can be the limit of the
  # row above for a server faster than it. Server CPU per request as for
  # plain HTTP.
  local i parts=() total=0 requests=0
  before="$(cpu_us)"
  for i in 1 2; do
    load -c 25 -d "$seconds" "$(url /small.bin)" >"$work/tls-get-$i.txt" &
    parts+=($!)
  done
  wait "${parts[@]}"
  after="$(cpu_us)"
  for i in 1 2; do
    r="$(cat "$work/tls-get-$i.txt")"
    [ "$(field errors "$r")" = 0 ] || echo "  HTTPS small GET: $(field errors "$r") failed" >&2
    total="$(awk -v a="$total" -v b="$(field rps "$r")" 'BEGIN { printf "%.1f", a + b }')"
    requests=$((requests + $(field requests "$r")))
  done
  echo "https_small_get_2clients_rps $total" >>"$out"
  echo "https_small_get_cpu_us $(awk -v c=$((after - before)) -v n="$requests" \
    'BEGIN { printf "%.1f", c / n }')" >>"$out"
  measure_1g "$out" https_

  local version mode
  for version in tls13 tls12; do
    for mode in full resumed; do
      local args=()
      [ "$version" = tls12 ] && args+=(--tls1.2)
      [ "$mode" = resumed ] && args+=(--resume)
      before="$(cpu_us)"
      r="$("$handshakes" -c 16 -d "$seconds" "${args[@]}" "$(url /)" | grep '^RESULT' || true)"
      after="$(cpu_us)"
      echo "https_handshakes_${version}_${mode}_hps $(field hps "$r")" >>"$out"
      # The client, on one thread, may be the limit of the rate: the server's
      # own cost is its CPU per handshake (with the request and the close).
      echo "https_handshakes_${version}_${mode}_cpu_us $(awk -v c=$((after - before)) \
        -v n="$(field handshakes "$r")" 'BEGIN { if (n > 0) printf "%.1f", c / n }')" >>"$out"
      [ "$(field errors "$r")" = 0 ] ||
        echo "  $version $mode handshakes: $(field errors "$r") failed or not resumed" >&2
    done
  done
}

worst_during() { # name, client arguments of the long request
  local name="$1" r long
  shift
  "$client" -u "$user:$password" -c 4 -d 300 "$(url /small.bin)" >"$work/during.txt" &
  load_pid=$!
  sleep 1
  long="$(load -c 1 -n 1 -d 300 "$@")"
  sleep 0.2
  kill -TERM "$load_pid"
  wait "$load_pid" || true
  load_pid=""
  r="$(grep '^RESULT' "$work/during.txt")"
  echo "${name}_s $(awk -v us="$(field max_us "$long")" 'BEGIN { printf "%.2f", us / 1e6 }')" >>"$out"
  echo "${name}_worst_get_ms $(awk -v us="$(field max_us "$r")" 'BEGIN { printf "%.1f", us / 1e3 }')" \
    >>"$out"
}

# The servers take turns within each repetition, so that a drift of the
# machine's state over the run (page cache, file system work left over from
# the preparation) does not fall on one of them alone.
: >"$work/ours.figures"
: >"$work/lighttpd.figures"
for rep in $(seq "$reps"); do
  for server in ours lighttpd; do
    echo "$server: repetition $rep of $reps" >&2
    if [ "$which" != https ]; then
      scheme=http
      "start_$server"
      wait_listening
      measure "$work/$server.figures"
      stop_server
    fi
    scheme=https
    "start_${server}_tls"
    wait_listening
    measure_tls "$work/$server.figures"
    stop_server
  done
done

median() { # name, file
  awk -v n="$1" '$1 == n { print $2 }' "$2" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
                              else printf "%g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo
echo "uptime: $(uptime)"
printf '%-36s %12s %12s %10s\n' "figure (median of $reps)" ours lighttpd ours/lighttpd
for name in small_get_rps small_get_cpu_us get_1g_mbs get_1g_cpu_s put_1g_mbs put_1g_cpu_s propfind_10k_s \
  idle_1000_rss_mib copy_100k_s copy_100k_worst_get_ms propfind_100k_s propfind_100k_worst_get_ms \
  https_small_get_rps https_small_get_2clients_rps https_small_get_cpu_us https_get_1g_mbs https_get_1g_cpu_s https_put_1g_mbs https_put_1g_cpu_s \
  https_handshakes_tls13_full_hps https_handshakes_tls13_resumed_hps \
  https_handshakes_tls12_full_hps https_handshakes_tls12_resumed_hps \
  https_handshakes_tls13_full_cpu_us https_handshakes_tls13_resumed_cpu_us \
  https_handshakes_tls12_full_cpu_us https_handshakes_tls12_resumed_cpu_us; do
  [ "$which" = https ] && [[ $name != https_* ]] && continue
  a="$(median "$name" "$work/ours.figures")"
  b="$(median "$name" "$work/lighttpd.figures")"
  ratio="$(awk -v a="$a" -v b="$b" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "-" }')"
  printf '%-36s %12s %12s %10s\n' "$name" "$a" "$b" "$ratio"
done
