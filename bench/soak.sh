#!/usr/bin/env bash
# Soak benchmark, run by hand (never part of the test command): the optimised
# build serves a fresh share over HTTPS on loopback for the given minutes
# while, side by side and at a moderate pace (together well under one core,
# so the machine stays usable), these work on it:
#   davfs2    a mount of the share (skipped, with the reason, where this
#             machine cannot mount), file commands in its own folder;
#   rclone    a webdav remote, in its own folder;
#   npm       the npm "webdav" client (Digest), in its own folder;
#   GET load  bench/digest_client, Digest GETs of three files at a fixed rate;
#   churn     curl --digest, PUT and DELETE (and a GET now and then) of a set
#             of small files.
# The three file clients work in rounds: write a small tree of files of
# varied sizes and random content, read them back, rename a file and a
# folder, overwrite and delete files, delete the round before last. Each
# worker keeps what it believes it left (what its successful requests wrote)
# and counts its requests and errors.
#
#   bench/soak.sh [minutes]          (default 60)
#
# Every minute it prints the server's resident memory and open descriptors;
# at the end it compares the checksums of every file in the share with what
# the workers wrote and prints a summary. The exit status is 1 when a check
# fails: a failed request, a checksum mismatch, an item the server left
# behind, the server gone, or resident memory that rose after the first ten
# minutes by more than 10 % (SOAK_SETTLE_MINUTES changes those ten, for short
# trial runs). Installs what is missing (Debian packages, the npm "webdav"
# package into the build folder) and builds build/release.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-60}
settle=${SOAK_SETTLE_MINUTES:-10}
if ! [[ $minutes =~ ^[1-9][0-9]*$ && $settle =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [minutes]   (SOAK_SETTLE_MINUTES: a whole number)" >&2
  exit 2
fi

# The pace of each worker: seconds between rounds, GET requests a second.
round_pause=4
churn_pause=0.3
get_rate=40
op_timeout=120

# --- What it needs --------------------------------------------------------------
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
for tool in mount.davfs rclone node curl openssl; do
  if ! command -v "$tool" >/dev/null; then
    "$repo/scripts/install-deps.sh" || exit 1
    break
  fi
done
if ! command -v npm >/dev/null; then
  $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q npm ||
    exit 1
fi
echo "building build/release..." >&2
"$repo/scripts/build.sh" release quorvalis digest_client >/dev/null || exit 1
bin=$repo/build/release/quorvalis
get_client=$repo/build/release/bench/digest_client

# The npm "webdav" package, version 5, installed once into the build folder
# (as the client tests do); the worker runs from there to find it.
packages=$repo/build/release/bench/npm
npm_reason=""
mkdir -p "$packages"
installed_major=$(node -p 'require(process.argv[1]).version.split(".")[0]' \
  "$packages/node_modules/webdav/package.json" 2>/dev/null)
if [ "$installed_major" != 5 ]; then
  [ -f "$packages/package.json" ] || echo '{ "private": true }' >"$packages/package.json"
  if ! (cd "$packages" && timeout 300 npm install --no-audit --no-fund --loglevel=error webdav@5) \
    >"$packages/npm.out" 2>&1; then
    npm_reason="npm could not install webdav@5: $(tail -n 3 "$packages/npm.out")"
  fi
fi
cp "$repo/bench/soak-webdav-npm.mjs" "$packages/"

# --- The server, on a fresh share (the client tests' launcher) ------------------
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-soak.XXXXXX")
source "$repo/tests/clients/webdav-common.bash" "$bin" "$scratch"
source "$repo/tests/clients/davfs2-common.bash"
source "$repo/bench/server-figures.bash"
trap 'cleanup; rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

results=$WORK/results
MNT=$WORK/mnt
mkdir -p "$results" "$MNT"
make_cert_pair
start_server
echo "server: pid $SERVER_PID, $URL, share $ROOT, $minutes minutes" >&2

workers=(davfs2 rclone npm get churn)
declare -A title=([davfs2]=davfs2 [rclone]=rclone [npm]="npm webdav" [get]="Digest GET"
  [churn]="PUT/DELETE churn")
declare -A skipped=()
for w in "${workers[@]}"; do mkdir -p "$ROOT/$w"; done

# The GET load's files, and its belief: they never change.
mkdir -p "$results/get.tree"
head -c 4096 /dev/urandom >"$ROOT/get/small.bin"
head -c 65536 /dev/urandom >"$ROOT/get/medium.bin"
head -c 1048576 /dev/urandom >"$ROOT/get/large.bin"
cp "$ROOT"/get/*.bin "$results/get.tree/"

# davfs2 mounts the whole share, trusting the server's certificate through a
# copy it can read after dropping to its own user.
if reason=$(require_davfs2_mounts 2>&1); then
  trusted=$(mktemp -d /tmp/qv-soak-cert.XXXXXX)
  EXTRA_CLEANUP+=("rm -rf '$trusted'")
  chmod 755 "$trusted"
  install -m 644 "$CERT" "$trusted/server.pem"
  # Should the regular unmount fail, nothing may stay mounted in $WORK.
  EXTRA_CLEANUP+=("mountpoint -q '$MNT' && umount -l '$MNT'")
  mount_davfs2 "$URL" "$MNT" "trust_server_cert $trusted/server.pem"
else
  skipped[davfs2]=${reason#SKIPPED: }
fi
[ -n "$npm_reason" ] && skipped[npm]=$npm_reason

# --- The workers ------------------------------------------------------------------
# Each runs in a background subshell (its own process group) until $deadline
# and leaves in $results: <name>.counts (requests=N errors=M), <name>.log
# (its failures) and either <name>.tree (a mirror of what it left) or
# <name>.manifest.
sizes=(0 1 700 4096 65536 262144 1048576 3000000)
size_for() { echo "${sizes[$(($1 % ${#sizes[@]}))]}"; }

requests=0
errors=0
worker_name=""
write_counts() {
  echo "requests=$requests errors=$errors" >"$results/$worker_name.counts.tmp"
  mv "$results/$worker_name.counts.tmp" "$results/$worker_name.counts"
}
# One request (or file command), under a time limit; a failure is counted
# and logged, and the worker goes on.
op() { # label, command...
  requests=$((requests + 1))
  timeout "$op_timeout" "${@:2}" >>"$results/$worker_name.log" 2>&1 && return 0
  errors=$((errors + 1))
  echo "$(date -u +%T) FAILED $1" >>"$results/$worker_name.log"
  return 1
}
before_deadline() { [ "$(date +%s)" -lt "$deadline" ]; }

davfs2_worker() {
  worker_name=davfs2
  local mirror=$results/davfs2.tree stage=$results/davfs2.stage round=0 r i f
  mkdir -p "$mirror" "$stage"
  # A shell command, run in the worker's folder through the mount and, when
  # that succeeded, in the mirror.
  step() { # label, command
    op "$1" bash -c "cd \"\$1\" && $2" _ "$MNT/davfs2" && (cd "$mirror" && eval "$2")
  }
  put_file() { # path, size
    head -c "$2" /dev/urandom >"$stage/new"
    step "write $1" "cp '$stage/new' '$1'"
  }
  while before_deadline; do
    round=$((round + 1))
    r=round-$round
    step "mkdir $r" "mkdir -p $r/sub"
    for i in 0 1 2 3 4 5; do
      f=$r/f$i.bin
      [ $((i % 2)) = 1 ] && f=$r/sub/f$i.bin
      put_file "$f" "$(size_for $((round * 7 + i * 3)))"
      op "read $f" cmp "$MNT/davfs2/$f" "$mirror/$f"
    done
    op "list $r" diff <(ls -A "$mirror/$r") <(timeout "$op_timeout" ls -A "$MNT/davfs2/$r")
    step "rename $r/f0.bin" "mv $r/f0.bin '$r/f0 renamed.bin'"
    step "rename $r/sub" "mv $r/sub $r/sub-moved"
    put_file "$r/f2.bin" "$(size_for $((round * 5)))"
    op "read $r/f2.bin" cmp "$MNT/davfs2/$r/f2.bin" "$mirror/$r/f2.bin"
    step "delete $r/f4.bin" "rm $r/f4.bin"
    op "list $r" diff <(ls -A "$mirror/$r") <(timeout "$op_timeout" ls -A "$MNT/davfs2/$r")
    [ "$round" -gt 2 ] && step "delete round-$((round - 2))" "rm -r round-$((round - 2))"
    write_counts
    sleep "$round_pause"
  done
  write_counts
}

rclone_worker() {
  worker_name=rclone
  local mirror=$results/rclone.tree stage=$results/rclone.stage round=0 r i f remote
  mkdir -p "$mirror" "$stage"
  export RCLONE_CONFIG=$results/rclone.conf
  : >"$RCLONE_CONFIG"
  # --ignore-times: an overwrite of the same size within the same second
  # must still be sent.
  local rc=(rclone --webdav-url "$URL/" --webdav-vendor other --webdav-user "$USER_NAME"
    --webdav-pass "$(rclone obscure "$PASSWORD")" --ca-cert "$CERT" --retries 1
    --low-level-retries 1 --ignore-times -q)
  while before_deadline; do
    round=$((round + 1))
    r=round-$round
    remote=:webdav:rclone/$r
    mkdir -p "$stage/$r/sub"
    for i in 0 1 2 3 4 5; do
      f=$r/f$i.bin
      [ $((i % 2)) = 1 ] && f=$r/sub/f$i.bin
      head -c "$(size_for $((round * 7 + i * 3)))" /dev/urandom >"$stage/$f"
    done
    if op "copy $r" "${rc[@]}" copy "$stage/$r" "$remote"; then
      mv "$stage/$r" "$mirror/$r"
    else
      rm -rf "${stage:?}/$r"
      write_counts
      sleep "$round_pause"
      continue
    fi
    op "check $r" "${rc[@]}" check --download "$mirror/$r" "$remote"
    op "rename $r/f0.bin" "${rc[@]}" moveto "$remote/f0.bin" "$remote/f0 renamed.bin" &&
      mv "$mirror/$r/f0.bin" "$mirror/$r/f0 renamed.bin"
    op "rename $r/sub" "${rc[@]}" moveto "$remote/sub" "$remote/sub-moved" &&
      mv "$mirror/$r/sub" "$mirror/$r/sub-moved"
    head -c "$(size_for $((round * 5)))" /dev/urandom >"$stage/f2.bin"
    op "overwrite $r/f2.bin" "${rc[@]}" copyto "$stage/f2.bin" "$remote/f2.bin" &&
      mv "$stage/f2.bin" "$mirror/$r/f2.bin"
    op "delete $r/f4.bin" "${rc[@]}" deletefile "$remote/f4.bin" && rm "$mirror/$r/f4.bin"
    op "check $r" "${rc[@]}" check --download "$mirror/$r" "$remote"
    [ "$round" -gt 2 ] && op "purge round-$((round - 2))" "${rc[@]}" purge \
      ":webdav:rclone/round-$((round - 2))" && rm -rf "${mirror:?}/round-$((round - 2))"
    write_counts
    sleep "$round_pause"
  done
  write_counts
}

npm_worker() {
  node "$packages/soak-webdav-npm.mjs" "$URL" "$USER_NAME" "$PASSWORD" "$CERT" /npm \
    "$deadline" "$round_pause" "$results/npm" >>"$results/npm.log" 2>&1 ||
    echo "the npm worker ended with status $?" >>"$results/npm.log"
}

get_worker() {
  "$get_client" -u "$USER_NAME:$PASSWORD" -c 2 -r "$get_rate" -d $((deadline - $(date +%s))) \
    "$URL/get/small.bin" /get/medium.bin /get/large.bin >"$results/get.out" 2>"$results/get.log"
  local counts
  counts=$(sed -n 's/^RESULT.* requests=\([0-9]*\).* errors=\([0-9]*\).*/requests=\1 errors=\2/p' \
    "$results/get.out")
  [ -n "$counts" ] && echo "$counts" >"$results/get.counts"
}

churn_worker() {
  worker_name=churn
  local mirror=$results/churn.tree stage=$results/churn.stage i=0 k status
  mkdir -p "$mirror" "$stage"
  local curl=(curl -sS --digest -u "$USER_NAME:$PASSWORD" --cacert "$CERT" --max-time 60
    -w '%{http_code}')
  # One curl request whose status must be one of the given ones.
  expect() { # label, statuses ("201 204"), curl arguments...
    requests=$((requests + 1))
    status=$("${curl[@]}" "${@:3}" 2>>"$results/churn.log")
    [[ " $2 " == *" $status "* ]] && return 0
    errors=$((errors + 1))
    echo "$(date -u +%T) FAILED $1: status $status" >>"$results/churn.log"
    return 1
  }
  while before_deadline; do
    i=$((i + 1))
    k=$((i % 16))
    # Small files: the churn is about many requests, not bytes.
    head -c "$(size_for $((i % 6)))" /dev/urandom >"$stage/put"
    expect "PUT f$k.bin" "201 204" -o /dev/null -T "$stage/put" "$URL/churn/f$k.bin" &&
      mv "$stage/put" "$mirror/f$k.bin"
    k=$(((i + 8) % 16))
    if [ -f "$mirror/f$k.bin" ]; then
      expect "DELETE f$k.bin" "200 204" -o /dev/null -X DELETE "$URL/churn/f$k.bin" &&
        rm "$mirror/f$k.bin"
    fi
    k=$(((i + 13) % 16))
    if [ $((i % 4)) = 0 ] && [ -f "$mirror/f$k.bin" ]; then
      expect "GET f$k.bin" "200" -o "$stage/get" "$URL/churn/f$k.bin" &&
        { cmp -s "$stage/get" "$mirror/f$k.bin" ||
          { errors=$((errors + 1)) && echo "$(date -u +%T) FAILED GET f$k.bin: other bytes" \
            >>"$results/churn.log"; }; }
    fi
    [ $((i % 20)) = 0 ] && write_counts
    sleep "$churn_pause"
  done
  write_counts
}

declare -A worker_pid=() # the workers still running
started_pids=()
stop_workers() {
  local w
  for w in "${!worker_pid[@]}"; do kill -TERM -- "-${worker_pid[$w]}" 2>/dev/null; done
  for _ in $(seq 50); do
    for w in "${!worker_pid[@]}"; do kill -0 "${worker_pid[$w]}" 2>/dev/null || unset "worker_pid[$w]"; done
    [ ${#worker_pid[@]} = 0 ] && return
    sleep 0.1
  done
  for w in "${!worker_pid[@]}"; do kill -KILL -- "-${worker_pid[$w]}" 2>/dev/null; done
}
EXTRA_CLEANUP+=(stop_workers)

# Memory and descriptors now, before the load.
idle_rss=$(server_rss_kib "$SERVER_PID")
idle_fds=$(server_fd_count "$SERVER_PID")
children_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($16 + $17) * 1000000 / hz }' \
  "/proc/$$/stat"; }
children_cpu_before=$(children_cpu)
server_cpu_before=$(server_cpu_us "$SERVER_PID")

start=$(date +%s)
deadline=$((start + minutes * 60))
set -m # each worker in a process group of its own, ended as one
for w in "${workers[@]}"; do
  if [ -n "${skipped[$w]:-}" ]; then
    echo "$w: SKIPPED: ${skipped[$w]}" >&2
    continue
  fi
  "${w}_worker" </dev/null &
  worker_pid[$w]=$!
  started_pids+=($!)
done
set +m

# --- Every minute: memory and descriptors ---------------------------------------
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
errors_so_far() {
  cat "$results"/*.counts 2>/dev/null | sed -n 's/.*errors=\([0-9]*\).*/\1/p' |
    awk '{ s += $1 } END { print s + 0 }'
}
rss=()
fds=()
server_gone=""
row() { printf '%6s %9s %12s %14s %14s %9s\n' "$@"; }
row minute "RSS MiB" descriptors "server CPU %" "errors so far" "load avg"
row idle "$(mib "$idle_rss")" "$idle_fds" - - "$(cut -d' ' -f1 /proc/loadavg)"
last_cpu=$server_cpu_before
for m in $(seq "$minutes"); do
  while [ "$(date +%s)" -lt $((start + m * 60)) ]; do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 1
  done
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    server_gone="the server exited during minute $m"
    echo "$server_gone; last lines of its log:"
    tail -n 20 "$LOG"
    stop_workers
    break
  fi
  rss+=("$(server_rss_kib "$SERVER_PID")")
  fds+=("$(server_fd_count "$SERVER_PID")")
  cpu=$(server_cpu_us "$SERVER_PID")
  row "$m" "$(mib "${rss[-1]}")" "${fds[-1]}" \
    "$(awk -v c=$((cpu - last_cpu)) 'BEGIN { printf "%.1f", c / 600000 }')" "$(errors_so_far)" \
    "$(cut -d' ' -f1 /proc/loadavg)"
  last_cpu=$cpu
done

# --- The end: let the workers finish their round, then check ---------------------
for _ in $(seq 600); do
  running=0
  for w in "${!worker_pid[@]}"; do kill -0 "${worker_pid[$w]}" 2>/dev/null && running=1; done
  [ $running = 0 ] && break
  sleep 1
done
stop_workers
[ ${#started_pids[@]} -gt 0 ] && wait "${started_pids[@]}" 2>/dev/null
elapsed=$(($(date +%s) - start))
children_cpu_after=$(children_cpu)

after_rss=""
after_fds=""
if [ -z "$server_gone" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
  sleep 2
  after_rss=$(server_rss_kib "$SERVER_PID")
  after_fds=$(server_fd_count "$SERVER_PID")
  server_cpu_after=$(server_cpu_us "$SERVER_PID")
else
  server_gone=${server_gone:-the server exited}
fi

# davfs2 sends what it still holds when it is unmounted.
if [ -z "${skipped[davfs2]:-}" ] && mountpoint -q "$MNT"; then
  if ! timeout "$op_timeout" umount "$MNT" >>"$results/davfs2.log" 2>&1; then
    echo "$(date -u +%T) FAILED unmount" >>"$results/davfs2.log"
    echo "requests=0 errors=1" >"$results/davfs2.unmount.counts"
  fi
fi

# sha256sum lines of every file under a folder, sorted.
checksums() { (cd "$1" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r sha256sum); }
# Files whose checksum differs, or that are on one side only.
mismatched() { # share folder, manifest
  LC_ALL=C comm -3 <(checksums "$1" | LC_ALL=C sort) <(LC_ALL=C sort "$2") |
    sed 's/^\t//' | cut -c67- | LC_ALL=C sort -u
}

failed=()
total_requests=0
total_errors=0
total_mismatches=0
echo
printf '%-18s %10s %8s %20s\n' worker requests errors "checksum mismatches"
for w in "${workers[@]}"; do
  if [ -n "${skipped[$w]:-}" ]; then
    printf '%-18s %s\n' "${title[$w]}" "SKIPPED: ${skipped[$w]}"
    continue
  fi
  [ -d "$results/$w.tree" ] && checksums "$results/$w.tree" >"$results/$w.manifest"
  n_requests=0
  n_errors=0
  for counts in "$results/$w.counts" "$results/$w.unmount.counts"; do
    [ -f "$counts" ] || continue
    n=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' "$counts")
    n_requests=$((n_requests + ${n:-0}))
    n=$(sed -n 's/.*errors=\([0-9]*\).*/\1/p' "$counts")
    n_errors=$((n_errors + ${n:-0}))
  done
  if [ ! -f "$results/$w.counts" ]; then
    n_errors=$((n_errors + 1))
    echo "$w left no counts (it did not finish)" >>"$results/$w.log"
  fi
  if [ -f "$results/$w.manifest" ]; then
    mismatched "$ROOT/$w" "$results/$w.manifest" >"$results/$w.mismatches"
  else
    echo "(no manifest)" >"$results/$w.mismatches"
  fi
  n_mismatches=$(wc -l <"$results/$w.mismatches")
  printf '%-18s %10s %8s %20s\n' "${title[$w]}" "$n_requests" "$n_errors" "$n_mismatches"
  total_requests=$((total_requests + n_requests))
  total_errors=$((total_errors + n_errors))
  total_mismatches=$((total_mismatches + n_mismatches))
  if [ "$n_errors" -gt 0 ]; then
    echo "  failures of $w (first 10):"
    grep -h -E 'FAILED|^failure|did not finish|ended with' "$results/$w.log" | head -n 10 |
      sed 's/^/    /'
  fi
  if [ "$n_mismatches" -gt 0 ]; then
    echo "  files of $w that differ from what it wrote (first 10):"
    head -n 10 "$results/$w.mismatches" | sed 's/^/    /'
  fi
done
printf '%-18s %10s %8s %20s\n' total "$total_requests" "$total_errors" "$total_mismatches"
echo "(davfs2 and rclone count file commands and rclone commands, the others HTTP requests)"
[ "$total_errors" -gt 0 ] && failed+=("$total_errors failed requests")
[ "$total_mismatches" -gt 0 ] && failed+=("$total_mismatches checksum mismatches")

# What the server left of its own work once every request had ended.
leftovers=$( (find "$ROOT" -name '.qv-*'; find "$SERVER_TMP" -mindepth 1 ! -type d ! -name .lock ! -name journal) |
  wc -l)
[ "$leftovers" -gt 0 ] && failed+=("$leftovers items the server left behind")
[ -n "$server_gone" ] && failed+=("$server_gone")

echo
if [ ${#rss[@]} -gt 0 ]; then
  max_rss=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n 1)
  echo "RSS: first $(mib "${rss[0]}") MiB, last $(mib "${rss[-1]}") MiB, max $(mib "$max_rss") MiB" \
    "(idle before: $(mib "$idle_rss") MiB${after_rss:+, after the load: $(mib "$after_rss") MiB})"
  echo "descriptors: first ${fds[0]}, last ${fds[-1]} (idle before: $idle_fds${after_fds:+, after the load: $after_fds})"
  if [ ${#rss[@]} -gt "$settle" ] && [ "$settle" -gt 0 ]; then
    # Single samples swing by a fifth with the uploads in flight: compare
    # the median of the five minutes up to minute $settle with that of the
    # last five (a leak moves the medians; a passing upload does not).
    from=$((settle > 5 ? settle - 5 : 0))
    base=$(median "${rss[@]:from:settle-from}")
    tail_from=$((${#rss[@]} - 5 > settle ? ${#rss[@]} - 5 : settle))
    end=$(median "${rss[@]:tail_from}")
    rise=$(awk -v a="$end" -v b="$base" 'BEGIN { printf "%+.1f", (a - b) * 100 / b }')
    verdict=ok
    if awk -v a="$end" -v b="$base" 'BEGIN { exit !(a > b * 1.10) }'; then
      verdict=FAIL
      failed+=("RSS rose by $rise % after minute $settle")
    fi
    echo "RSS after minute $settle (medians of five minutes): $(mib "$base") MiB at minute" \
      "$settle, $(mib "$end") MiB at the end ($rise %): $verdict"
  else
    echo "RSS after minute $settle: not measured (the run has no minute after it)"
  fi
fi
echo "server leftovers (.qv-* items, temporary bodies): $leftovers"
if [ -n "${server_cpu_after:-}" ]; then
  awk -v s=$((server_cpu_after - server_cpu_before)) -v c=$((children_cpu_after - children_cpu_before)) \
    -v t="$elapsed" 'BEGIN { printf "CPU over %d s: server %.1f %%, clients (but the davfs2 daemon) %.1f %% of one core\n",
                             t, s / t / 1e4, c / t / 1e4 }'
fi
log_errors=$(grep -c -i error "$LOG")
echo "server log: $(wc -l <"$LOG") lines, $log_errors mentioning an error"
[ "$log_errors" -gt 0 ] && grep -i error "$LOG" | head -n 5 | sed 's/^/  /'

echo
if [ ${#failed[@]} -gt 0 ]; then
  printf 'soak: FAIL: %s\n' "${failed[@]}"
  # The logs outlive the run's folder, for a look at what went wrong.
  kept=$(mktemp -d "${TMPDIR:-/tmp}/qv-soak-logs.XXXXXX")
  cp "$LOG" "$kept/server.log"
  cp "$results"/*.log "$results"/*.mismatches "$results"/*.out "$kept/" 2>/dev/null
  echo "soak: the server's log and the workers' logs are kept in $kept"
  exit 1
fi
echo "soak: ok"
