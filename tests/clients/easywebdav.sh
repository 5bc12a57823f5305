#!/usr/bin/env bash
# Debian's python3-easywebdav over HTTPS with Basic credentials: mkdir, upload,
# download, ls, delete and rmdir. The client insists on the status codes of
# RFC 4918 (201 for MKCOL, 204 for DELETE) and raises on any other.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
# Debian's own interpreter, which sees the packages Debian installs.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || skip "$PYTHON is not installed"
"$PYTHON" -c 'import easywebdav' 2>/dev/null || skip "python3-easywebdav is not installed"

make_cert_pair
start_server

LOCAL=$WORK/local
mkdir -p "$LOCAL"
head -c 2500000 /dev/urandom >"$LOCAL/random.bin"
printf 'a small note\n' >"$LOCAL/note.txt"

# requests lets these override the certificate the client is given.
timeout 120 env -u REQUESTS_CA_BUNDLE -u CURL_CA_BUNDLE "$PYTHON" - "$PORT" "$USER_NAME" "$PASSWORD" "$CERT" "$LOCAL" "$ROOT" \
  >"$WORK/easywebdav.out" 2>&1 <<'PY' || fail "easywebdav failed: $(tail -n 20 "$WORK/easywebdav.out")"
import filecmp, os, sys
import easywebdav

port, user, password, cert, local, root = sys.argv[1:]
dav = easywebdav.connect("127.0.0.1", port=int(port), protocol="https", username=user,
                         password=password, verify_ssl=cert)

dav.mkdir("/docs")
assert os.path.isdir(os.path.join(root, "docs")), "mkdir made no folder"
dav.mkdir("/docs/sub")
for name in ("random.bin", "note.txt"):
    dav.upload(os.path.join(local, name), "/docs/" + name)
    assert filecmp.cmp(os.path.join(local, name), os.path.join(root, "docs", name), shallow=False), \
        name + " arrived with other bytes"

for name in ("random.bin", "note.txt"):
    copy = os.path.join(local, name + ".back")
    dav.download("/docs/" + name, copy)
    assert filecmp.cmp(os.path.join(local, name), copy, shallow=False), name + " came back changed"

listing = {os.path.basename(f.name.rstrip("/")): f for f in dav.ls("/docs/")}
assert "random.bin" in listing and "note.txt" in listing and "sub" in listing, sorted(listing)
assert listing["random.bin"].size == 2500000, listing["random.bin"]
assert dav.exists("/docs/note.txt") and not dav.exists("/docs/none.txt")

dav.delete("/docs/note.txt")
assert not os.path.exists(os.path.join(root, "docs", "note.txt")), "delete left the file"
dav.rmdir("/docs/sub")
assert not os.path.exists(os.path.join(root, "docs", "sub")), "rmdir left the folder"
dav.delete("/docs/random.bin")
dav.rmdir("/docs")
assert os.listdir(root) == [], os.listdir(root)
print("easywebdav: every step answered as expected")
PY
check_no_temporary_files
check_server_healthy
cat "$WORK/easywebdav.out"
