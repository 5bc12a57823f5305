#!/usr/bin/env bash
# The Debian package: scripts/package.sh builds it; its version, contents and
# computed dependencies are checked; it is installed with dpkg into a scratch
# root (a copy of this machine's package database, so dependencies are judged
# against what is really installed, while nothing outside the scratch folder
# changes); the installed binary answers --help and --version; the manual page
# renders without warnings; systemd accepts the user unit, and the unit's
# command line, filled from an environment file, serves and stops cleanly on
# SIGTERM; then the package is removed again.
#   usage: debian_package.sh <source dir> <scratch dir>
set -u

SRC=$1
SCRATCH=$2

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "dpkg installs into a root only as root"
for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-architecture cpack man systemd-analyze curl readelf; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
ROOT=$SCRATCH/root
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill -KILL "$SERVER_PID" 2>/dev/null; fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

VERSION=$(sed -n 's/^project(quorvalis VERSION \([0-9][0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
[ -n "$VERSION" ] || fail "no version in CMakeLists.txt"
ARCH=$(dpkg --print-architecture)

# 1. Build.
DEB=$("$SRC/scripts/package.sh" "$SCRATCH/out" 2>"$SCRATCH/package.log") ||
  { tail -n 30 "$SCRATCH/package.log"; fail "scripts/package.sh failed"; }
[ "$DEB" = "$SCRATCH/out/quorvalis_${VERSION}_${ARCH}.deb" ] || fail "unexpected package path: '$DEB'"
[ -f "$DEB" ] || fail "no package at $DEB"
[ "$(dpkg-deb -f "$DEB" Package)" = quorvalis ] || fail "package name"
[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "package version is not $VERSION"
echo "ok: built $(basename "$DEB")"

# 2. Contents.
dpkg-deb -c "$DEB" >"$SCRATCH/contents"
for entry in "-rwxr-xr-x .* ./usr/bin/quorvalis$" \
  "-rw-r--r-- .* ./usr/share/man/man1/quorvalis.1.gz$" \
  "-rw-r--r-- .* ./usr/lib/systemd/user/quorvalis.service$" \
  "-rw-r--r-- .* ./usr/share/doc/quorvalis/README.md$"; do
  grep -q -- "^$entry" "$SCRATCH/contents" || { cat "$SCRATCH/contents"; fail "missing: $entry"; }
done
if grep -v '/$' "$SCRATCH/contents" | grep -vq -e "./usr/bin/quorvalis$" -e "quorvalis.1.gz$" \
  -e "quorvalis.service$" -e "README.md$"; then
  cat "$SCRATCH/contents"
  fail "unexpected files in the package"
fi
echo "ok: binary, manual page, user unit and README in the package"

# 3. Dependencies: every shared library the binary needs comes from a package
#    named in Depends (computed by dpkg-shlibdeps, not listed by hand).
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
[ -n "$DEPENDS" ] || fail "no Depends field"
mkdir -p "$SCRATCH/extract"
dpkg-deb -x "$DEB" "$SCRATCH/extract"
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for soname in $(readelf -d "$SCRATCH/extract/usr/bin/quorvalis" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  owner=$(dpkg -S "*/$MULTIARCH/$soname" 2>/dev/null | head -n1 | cut -d: -f1)
  [ -n "$owner" ] || fail "no package holds $soname"
  echo "$DEPENDS" | tr ',' '\n' | grep -q "^ *$owner\( \|$\)" ||
    fail "$soname comes from $owner, which Depends does not name: $DEPENDS"
done
echo "ok: Depends names every library package: $DEPENDS"

# 4. Install into the scratch root.
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates" "$ROOT/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$ROOT/var/lib/dpkg/status"
cp /var/lib/dpkg/info/*.list "$ROOT/var/lib/dpkg/info/"
dpkg --root="$ROOT" --log=/dev/null -i "$DEB" >"$SCRATCH/dpkg.log" 2>&1 ||
  { cat "$SCRATCH/dpkg.log"; fail "dpkg -i failed"; }
dpkg --root="$ROOT" -s quorvalis 2>/dev/null | grep -q "^Status: install ok installed" ||
  fail "not installed according to dpkg"
BIN=$ROOT/usr/bin/quorvalis
[ -x "$BIN" ] || fail "no binary at $BIN"
echo "ok: installed with dpkg -i into a scratch root"

# 5. The installed binary.
HELP=$("$BIN" --help) || fail "--help exits with $?"
echo "$HELP" | grep -q "^usage: quorvalis " || fail "--help: $HELP"
echo "$HELP" | grep -q -- "-pwdfile FILE" || fail "--help does not name -pwdfile"
VERSION_TEXT=$("$BIN" --version) || fail "--version exits with $?"
[ "$(echo "$VERSION_TEXT" | head -n1)" = "quorvalis $VERSION" ] ||
  fail "--version says '$(echo "$VERSION_TEXT" | head -n1)', the package $VERSION"
for lib in OpenSSL Avahi libxml2 Asio; do
  echo "$VERSION_TEXT" | grep -q "^$lib [0-9]" || fail "--version names no $lib version"
done
echo "ok: --help and --version ($VERSION) from the installed binary"

# 6. The manual page renders, without warnings, and covers the interface.
MAN=$ROOT/usr/share/man/man1/quorvalis.1.gz
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$MAN" >"$SCRATCH/man.txt" 2>"$SCRATCH/man.err" ||
  fail "man -l failed: $(cat "$SCRATCH/man.err")"
[ ! -s "$SCRATCH/man.err" ] || fail "man warns: $(cat "$SCRATCH/man.err")"
for word in "QUORVALIS(1)" SYNOPSIS OPTIONS ENVIRONMENT "EXIT STATUS" FILES EXAMPLES SECURITY \
  -root -port -user -pwd -pwdfile -cert -key -accesslog --version QUORVALIS_PASSWORD QUORVALIS_INTERFACE \
  -tls -readonly QUORVALIS_TLS QUORVALIS_READONLY "download=zip" \
  "curl --digest" "mount -t davfs" "dav://" "quorvalis $VERSION"; do
  grep -q -- "$word" "$SCRATCH/man.txt" || fail "the manual page lacks '$word'"
done
echo "ok: man -l renders the page"

# 7. The user unit: systemd accepts it. The user manager cannot look into
#    another root, so a copy whose ExecStart names the installed binary is
#    checked; verify exits 0 even on unknown keys, so its output must be silent.
UNIT=$ROOT/usr/lib/systemd/user/quorvalis.service
mkdir -p "$SCRATCH/runtime" "$SCRATCH/unit"
chmod 700 "$SCRATCH/runtime"
sed "s|^ExecStart=/usr/bin/quorvalis |ExecStart=$BIN |" "$UNIT" >"$SCRATCH/unit/quorvalis.service"
grep -q "^ExecStart=$BIN " "$SCRATCH/unit/quorvalis.service" || fail "the unit does not run /usr/bin/quorvalis"
XDG_RUNTIME_DIR=$SCRATCH/runtime systemd-analyze verify --user --man=no "$SCRATCH/unit/quorvalis.service" \
  >"$SCRATCH/verify.log" 2>&1 || { cat "$SCRATCH/verify.log"; fail "systemd-analyze verify failed"; }
# Messages about the machine's own units are not ours.
if grep -i "quorvalis" "$SCRATCH/verify.log"; then fail "systemd-analyze complains about the unit"; fi
for line in "EnvironmentFile=%E/quorvalis/env" "Restart=on-failure" "WantedBy=default.target"; do
  grep -qx "$line" "$UNIT" || fail "the unit lacks $line"
done
echo "ok: systemd-analyze verify accepts the user unit"

# 8. The unit's command line, each ${VAR} filled from an environment file as
#    systemd does (one argument each, empty when unset), serves with the
#    password file and stops on SIGTERM with status 0.
mkdir -p "$SCRATCH/share"
echo "from the package" >"$SCRATCH/share/hello.txt"
install -m 600 /dev/null "$SCRATCH/password"
printf 'pkg-secret\n' >"$SCRATCH/password"
cat >"$SCRATCH/env" <<ENV
QUORVALIS_ROOT=$SCRATCH/share
QUORVALIS_PORT=0
QUORVALIS_USER=alice
QUORVALIS_PASSWORD_FILE=$SCRATCH/password
ENV
EXEC=$(sed -n 's/^ExecStart=//p' "$UNIT")
args=()
for word in $EXEC; do
  if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then
    args+=("$(sed -n "s/^${BASH_REMATCH[1]}=//p" "$SCRATCH/env")")
  else
    args+=("$word")
  fi
done
[ "${args[0]}" = /usr/bin/quorvalis ] || fail "ExecStart runs ${args[0]}"
QUORVALIS_INTERFACE=127.0.0.1 "$BIN" "${args[@]:1}" >"$SCRATCH/server.log" 2>&1 &
SERVER_PID=$!
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's/.*Started HTTP server on port \([0-9]*\).*/\1/p' "$SCRATCH/server.log" | head -n1)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { cat "$SCRATCH/server.log"; fail "the unit's command line did not start a server"; }
BODY=$(curl -sf --digest -u alice:pkg-secret "http://127.0.0.1:$PORT/hello.txt") ||
  fail "no download with the password file's password"
[ "$BODY" = "from the package" ] || fail "downloaded '$BODY'"
kill -TERM "$SERVER_PID"
wait "$SERVER_PID"
STATUS=$?
SERVER_PID=""
[ "$STATUS" -eq 0 ] || fail "exit status $STATUS after SIGTERM"
echo "ok: the unit's command line serves and stops on SIGTERM with status 0"

# 9. Removal.
dpkg --root="$ROOT" --log=/dev/null --purge quorvalis >"$SCRATCH/dpkg.log" 2>&1 ||
  { cat "$SCRATCH/dpkg.log"; fail "dpkg --purge failed"; }
for f in usr/bin/quorvalis usr/share/man/man1/quorvalis.1.gz usr/lib/systemd/user/quorvalis.service; do
  [ ! -e "$ROOT/$f" ] || fail "$f left behind after removal"
done
dpkg --root="$ROOT" -s quorvalis >/dev/null 2>&1 && fail "still known to dpkg after removal"
echo "ok: removed again"

echo "PASS: Debian package"
