#!/usr/bin/env bash
# Dead properties on a file system without user extended attributes: the
# server serves a share on ramfs (mounted in a user and mount namespace this
# script makes, so no privilege is needed), and a PROPPATCH there answers 507
# in its propstat for each property it cannot keep, 424 for the others, and
# changes nothing; listings, copies and removals work as anywhere else.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/webdav-common.bash"
require unshare curl
unshare -Urm true 2>/dev/null || skip "no user and mount namespaces here"

# The server runs in namespaces of its own, with ramfs over the share:
# unshare and sh exec into it, so $SERVER_PID is the server's.
REAL_BIN=$BIN
BIN=$WORK/server-on-ramfs
cat >"$BIN" <<END
#!/bin/sh
exec unshare -Urm sh -c 'mount -t ramfs none "\$0" && exec "\$@"' "$ROOT" "$REAL_BIN" "\$@"
END
chmod +x "$BIN"
start_server

request() { # method path [curl arguments...]
  local method=$1 path=$2
  shift 2
  curl -sS --digest -u "$USER_NAME:$PASSWORD" -X "$method" "$URL$path" "$@"
}
status_of() { # method path [curl arguments...]
  request "$@" -o /dev/null -w '%{http_code}'
}

[ "$(status_of PUT /file.txt --data-binary content)" = 201 ] || fail "PUT failed"
# The probe only means something where user attributes are refused.
probe=$(request PROPPATCH /file.txt -H 'Content-Type: application/xml' --data-binary \
  '<D:propertyupdate xmlns:D="DAV:" xmlns:O="urn:o"><D:set><D:prop><O:p>1</O:p></D:prop></D:set></D:propertyupdate>')
echo "$probe" | grep -q "507 Insufficient Storage" || fail "a property on ramfs was not refused with 507: $probe"

reply=$(request PROPPATCH /file.txt -H 'Content-Type: application/xml' --data-binary \
  '<D:propertyupdate xmlns:D="DAV:" xmlns:O="urn:o" xmlns:Z="urn:schemas-microsoft-com:"><D:set><D:prop>
     <Z:Win32LastModifiedTime>Wed, 05 Mar 2014 09:07:02 GMT</Z:Win32LastModifiedTime>
     <O:color>red</O:color></D:prop></D:set></D:propertyupdate>')
echo "$reply" | grep -q '<D:prop><P:color xmlns:P="urn:o"/></D:prop><D:status>HTTP/1.1 507 Insufficient Storage</D:status>' ||
  fail "the property was not refused with 507: $reply"
echo "$reply" | grep -q 'Win32LastModifiedTime xmlns:P="urn:schemas-microsoft-com:"/></D:prop><D:status>HTTP/1.1 424 Failed Dependency' ||
  fail "the time was not answered 424: $reply"
listing=$(request PROPFIND /file.txt -H 'Depth: 0')
echo "$listing" | grep -q "<D:getlastmodified>Wed, 05 Mar 2014" && fail "the time was set although the update failed"
echo "$listing" | grep -q "<D:getcontentlength>7</D:getcontentlength>" || fail "the listing is wrong: $listing"

# Removing a property nothing can hold succeeds: the item lacks it.
reply=$(request PROPPATCH /file.txt -H 'Content-Type: application/xml' --data-binary \
  '<D:propertyupdate xmlns:D="DAV:" xmlns:O="urn:o"><D:remove><D:prop><O:color/></D:prop></D:remove></D:propertyupdate>')
echo "$reply" | grep -q "HTTP/1.1 200 OK" || fail "removing was refused: $reply"
[ "$(status_of COPY /file.txt -H "Destination: $URL/copy.txt")" = 201 ] || fail "COPY failed"
[ "$(request GET /copy.txt)" = content ] || fail "the copy holds the wrong bytes"
check_server_healthy
echo "dead properties without extended attributes: every check passed"
