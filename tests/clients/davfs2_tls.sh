#!/usr/bin/env bash
# davfs2 over HTTPS, trusting the server's self-signed certificate.
DAVFS2_TLS=1 exec bash "$(dirname "$0")/davfs2.sh" "$@"
