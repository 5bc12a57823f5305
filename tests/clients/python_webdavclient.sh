#!/usr/bin/env bash
# Drives the real server with Debian's python3-webdavclient over Digest on
# plain HTTP and with its default Basic credentials over HTTPS
# (python-webdavclient.py holds the checks).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
# Debian's own interpreter: the package installs the module for it.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || skip "$PYTHON is not installed"
"$PYTHON" -c 'import webdav3.client' 2>/dev/null || skip "python3-webdavclient is not installed"

start_server
"$PYTHON" "$HERE/python-webdavclient.py" "$URL" "$USER_NAME" "$PASSWORD" "$ROOT" digest ||
  fail "python3-webdavclient over Digest"
check_server_healthy
stop_server
rm -rf "${ROOT:?}"/*

make_cert_pair
start_server
PYTHONWARNINGS=ignore "$PYTHON" "$HERE/python-webdavclient.py" "$URL" "$USER_NAME" "$PASSWORD" \
  "$ROOT" basic || fail "python3-webdavclient over HTTPS with Basic"
check_no_temporary_files
check_server_healthy
echo "python3-webdavclient: every check passed"
