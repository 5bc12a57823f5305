#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server; options pass through:
#   scripts/run.sh -root ~/Public -port 8080 -user alice -pwd secret
#
# HTTPS: give a PEM certificate (chain) and its unencrypted key with -cert and
# -key. A self-signed pair for a first try (clients must then be told to trust
# cert.pem, or to skip verification):
#   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
#     -days 365 -subj "/CN=$(hostname)" \
#     -addext "subjectAltName=DNS:$(hostname).local,DNS:localhost,IP:127.0.0.1" \
#     -keyout key.pem -out cert.pem
#   scripts/run.sh -root ~/Public -user alice -pwd secret -cert cert.pem -key key.pem
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/install-deps.sh"
"$here/build.sh" release quorvalis >&2
exec "$here/../build/release/quorvalis" "$@"
