"""Drives the server with Debian's python3-webdavclient (module webdav3):
mkdir, upload, list, download, copy, move and delete, each checked on disk
and through the client. The client asks whether folders exist with HEAD, so
every step past the first depends on a folder answering HEAD with 200.

usage: python-webdavclient.py URL USER PASSWORD ROOT AUTH
AUTH: "basic" (the client's own default, over HTTPS) or "digest".
"""
import os
import sys
import tempfile

import requests
from webdav3.client import Client

url, user, password, root, auth = sys.argv[1:6]
client = Client({"webdav_hostname": url, "webdav_login": user, "webdav_password": password})
if auth == "digest":
    client.session.auth = requests.auth.HTTPDigestAuth(user, password)
else:
    client.verify = False  # the test's own self-signed certificate

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def disk(*parts):
    return os.path.join(root, *parts)


def read(path):
    with open(path, "rb") as f:
        return f.read()


payload = os.urandom(200_000) + b"end"
with tempfile.TemporaryDirectory() as local:
    source = os.path.join(local, "upload.bin")
    with open(source, "wb") as f:
        f.write(payload)

    check(client.check("/"), "HEAD of the root answers that it exists")
    client.mkdir("/py dir")
    check(os.path.isdir(disk("py dir")), "mkdir made the folder")
    check(client.check("/py dir/"), "the new folder exists (HEAD)")
    client.mkdir("/py dir/sub")
    check(os.path.isdir(disk("py dir", "sub")), "mkdir in a folder made the folder")

    client.upload_sync(remote_path="/py dir/data.bin", local_path=source)
    check(read(disk("py dir", "data.bin")) == payload, "upload stored the bytes")
    client.upload_to(b"small text", "/py dir/sub/note.txt")
    check(read(disk("py dir", "sub", "note.txt")) == b"small text", "upload_to stored the bytes")

    names = sorted(client.list("/py dir/"))
    check(names == ["data.bin", "sub/"], "list shows the folder's items: %r" % names)
    info = client.info("/py dir/data.bin")
    check(int(info["size"]) == len(payload), "info gives the size: %r" % info)
    check(client.is_dir("/py dir/sub/") and not client.is_dir("/py dir/data.bin"), "is_dir")

    target = os.path.join(local, "download.bin")
    client.download_sync(remote_path="/py dir/data.bin", local_path=target)
    check(read(target) == payload, "download gave the bytes back")
    fetched = os.path.join(local, "fetched")
    client.download_sync(remote_path="/py dir/sub/", local_path=fetched)
    check(read(os.path.join(fetched, "note.txt")) == b"small text", "download of a folder")

    client.copy("/py dir/data.bin", "/py dir/copy.bin")
    check(read(disk("py dir", "copy.bin")) == payload, "copy made a second file")
    # The client's default Depth for a copy is 1, which RFC 4918 does not
    # allow on a folder (0 or infinity): the server refuses it, so the whole
    # tree is asked for.
    client.copy("/py dir/sub/", "/py dir/sub copy/", depth="infinity")
    check(read(disk("py dir", "sub copy", "note.txt")) == b"small text", "copy of a folder")

    client.move("/py dir/copy.bin", "/py dir/sub/moved.bin")
    check(not os.path.exists(disk("py dir", "copy.bin")), "move took the file away")
    check(read(disk("py dir", "sub", "moved.bin")) == payload, "move put it in place")

    client.clean("/py dir/sub/moved.bin")
    check(not os.path.exists(disk("py dir", "sub", "moved.bin")), "delete removed the file")
    client.clean("/py dir/sub copy/")
    check(not os.path.exists(disk("py dir", "sub copy")), "delete removed the folder")
    check(not client.check("/py dir/sub copy/"), "a deleted folder no longer exists (HEAD)")

if failures:
    sys.exit("python3-webdavclient: %d checks failed" % len(failures))
print("python3-webdavclient (%s): every check passed" % auth)
