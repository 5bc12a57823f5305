#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server; options pass through:
#   scripts/run.sh -root ~/Public -port 8080 -user alice -pwd secret
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/install-deps.sh"
"$here/build.sh" release quorvalis >&2
exec "$here/../build/release/quorvalis" "$@"
